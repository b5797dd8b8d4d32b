// Turns configuration entries into model-account credentials for the account rotator: API keys
// (sealed `_enc` values first), the `claude` configuration directory of an OAuth profile, and
// the login `claude auth status` reports. Nothing here writes, and nothing fails: a missing or
// unusable credential is "nothing found" and the caller decides what that means.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/claude_login.hpp"
#include "core/tree.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

// `claude auth status` only reads a local file; longer means it hangs, and its process group is
// killed.
inline constexpr std::chrono::seconds AUTH_STATUS_TIME_LIMIT{10};

// anthropic_api_key_enc, api_key_enc (opened with the key file), then anthropic_api_key, api_key
// (with a warning about the plain text); the first usable one wins. Empty when none is usable.
std::string resolve_api_key(const std::filesystem::path& home, const core::tree::Node& table);

// Opens one sealed value with <home>/.keyfile; none on any problem, silently.
std::optional<std::string> decrypt_with_keyfile(const std::filesystem::path& home, std::string_view sealed);

// A profile name becomes one directory below <user home>/.claude/profiles, so it must be one path
// component of [A-Za-z0-9._-], and not "." or "..".
bool is_valid_profile_name(std::string_view profile);

// <user home>/.claude for "" and "default", else <user home>/.claude/profiles/<profile>; given
// only when that entry exists. An invalid profile name gives none with a warning.
std::optional<std::filesystem::path> resolve_oauth_credentials(std::string_view profile);

// Runs `claude <args>` with the inherited environment (CLAUDECODE removed), standard input
// closed, both outputs captured and a time limit; gives standard output (invalid UTF-8
// replaced) when it exits with status 0, else none.
std::optional<std::string> run_claude_auth_status(const ClaudeLocator& locate, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds time_limit = AUTH_STATUS_TIME_LIMIT);

// Reads the program's answer: a JSON object with a boolean `loggedIn`, whatever the exit status
// (not logged in exits 1); anything else is Unknown.
ClaudeLogin parse_claude_login(std::string_view stdout_text);

// Runs `claude auth status --json` as run_claude_auth_status does and reads its answer; Unknown
// when `claude` is missing, cannot run, times out or prints no such object. Blocking.
ClaudeLogin read_claude_login(const ClaudeLocator& locate, std::chrono::milliseconds time_limit = AUTH_STATUS_TIME_LIMIT);

inline constexpr std::string_view NOT_LOGGED_IN_FIX =
    "Run `claude auth login`, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml).";
// NOT_LOGGED_IN_FIX for the `claude` at `claude`: named by its path where `claude` typed at a
// terminal would run another program, or none (the one `make run` installs is off PATH).
std::string not_logged_in_fix(const std::optional<std::string>& claude);

// True when config.toml's `[api]` table holds a usable key (the account "main").
bool config_has_api_key(const std::filesystem::path& home);

// True when config.toml holds an account the rotator can use: a key in `[api]`, or an
// `[[accounts]]` entry (the dashboard's Accounts page writes them) with a key or a sealed OAuth
// token that opens.
bool config_has_account(const std::filesystem::path& home);

// "claude is not logged in: …" with NOT_LOGGED_IN_FIX, when no key is exported, config.toml holds
// no account (config_has_account) and `claude` says it is not logged in, so agent turns have no
// account; none otherwise (`claude` is asked only when no key is at hand). Blocking.
std::optional<std::string> not_logged_in_warning(const std::filesystem::path& home, const ClaudeLocator& locate);

// The same with the login read by `read_login` (called only when no key is at hand) of the
// `claude` at `claude`, which the warning names as not_logged_in_fix does.
std::optional<std::string> not_logged_in_warning_reading(const std::filesystem::path& home,
                                                         const std::function<ClaudeLogin()>& read_login,
                                                         const std::optional<std::string>& claude);

// The login `claude auth status` reports, as the account "oauth-default": an OAuth login, or an
// API key the program keeps itself; none when `claude` is missing, fails, prints no JSON, is not
// logged in or runs on the exported ANTHROPIC_API_KEY (that key is an API-key account, whose
// children keep it). Blocking, unless `known` is the program's answer already, which is then read
// instead of running it again.
std::optional<Account> detect_default_oauth_session(const ClaudeLocator& locate, std::optional<ClaudeLogin> known = {});

}  // namespace vellomar::agent
