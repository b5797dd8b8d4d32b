// Turns configuration entries into model-account credentials for the account rotator: API keys
// (sealed `_enc` values first), the `claude` configuration directory of an OAuth profile, and
// the login `claude auth status` reports. Nothing here writes, and nothing fails: a missing or
// unusable credential is "nothing found" and the caller decides what that means.
#pragma once

#include "agent/account_rotator.hpp"
#include "core/tree.hpp"

#include <chrono>
#include <filesystem>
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

// The login `claude auth status` reports, as the account "oauth-default"; none when `claude` is
// missing, fails, prints no JSON or is not logged in. Blocking.
std::optional<Account> detect_default_oauth_session(const ClaudeLocator& locate);

}  // namespace vellomar::agent
