// Keeps one marked PreToolUse entry in every agent's .claude/settings.json that makes `claude`
// ask `vellomar hook agent-file-guard` before Write, Edit, MultiEdit, NotebookEdit and Bash, and
// tells what in the settings the program reads for a turn would switch that guard off. Everything else in
// the file belongs to the user or to `claude` and is kept; a file we cannot understand is never
// overwritten, and the install then fails, so that no turn runs without the guard.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vellomar::agent {

inline constexpr std::string_view HOOK_MARKER = "agent-file-guard";
inline constexpr std::string_view HOOK_MATCHER = "Write|Edit|MultiEdit|NotebookEdit|Bash";
// The program's setting that runs no hook at all, the guard's included.
inline constexpr std::string_view DISABLE_ALL_HOOKS = "disableAllHooks";

// What the entry runs for the `vellomar` at `bin`: the thin `vellomar-hook` beside it when it is
// there (it starts several times faster, and `claude` runs it before every tool call), else `bin`
// itself. Both take the same command line.
std::filesystem::path hook_program(const std::filesystem::path& bin);

// "\"<bin>\" hook agent-file-guard". A path that double quotes cannot carry literally (one with
// a quote, backslash, dollar sign or backtick, which the shell would interpret) is single-quoted
// instead, so the command always names exactly that file.
std::string hook_command(const std::filesystem::path& bin);

// Puts the marked entry into hooks.PreToolUse (appended, or replacing the first marked entry in
// place); true when the document changed. `settings` must be an object.
bool merge_agent_file_guard_hook(nlohmann::json& settings, const std::filesystem::path& bin);

// The folder the program reads the user's own settings.json from, for a child whose variables are
// the gateway's with `child_env` over them (an empty value there removes one): CLAUDE_CONFIG_DIR,
// else $HOME/.claude. None when neither is set.
std::optional<std::filesystem::path> user_settings_dir(const std::map<std::string, std::string>& child_env);

// What would run a turn in `agent_dir` without its guard, naming the file: "disableAllHooks" set
// in the agent's .claude/settings.json or .claude/settings.local.json or in the user's own
// settings.json in `user_dir`; or one of these files that cannot be read as a JSON object (what
// the check cannot read it cannot vouch for). None when the guard holds. Reads only, without
// blocking on a FIFO.
std::optional<std::string> guard_switched_off(const std::filesystem::path& agent_dir, const std::optional<std::filesystem::path>& user_dir);

// Either of the two below, for a turn of a child under `child_env` (its user's settings those of
// user_settings_dir), in the words of a refused turn.
std::optional<std::string> guard_problem(const std::filesystem::path& agent_dir, const std::map<std::string, std::string>& child_env);

// What keeps the guard out of the agent's settings file, naming the file: one that is not a
// regular file (a folder, a symbolic link, a FIFO), cannot be read, is not UTF-8 text, or is not
// a JSON object; or a `.claude` that is not a folder. None when the install can go ahead. Reads
// only, without blocking on a FIFO.
std::optional<std::string> agent_settings_problem(const std::filesystem::path& agent_dir);

// Blocking; the error is the failed step's text. A file agent_settings_problem objects to is left
// untouched and is an error, as a file that cannot be written is.
std::expected<void, std::string> ensure_agent_hook_settings_blocking(const std::filesystem::path& agent_dir,
                                                                     const std::filesystem::path& bin);
boost::asio::awaitable<std::expected<void, std::string>> ensure_agent_hook_settings(std::filesystem::path agent_dir,
                                                                                    std::filesystem::path bin);

// Start-up: every directory under <home>/agents whose name is not empty and does not begin
// with "_"; failures are logged and skipped. Gives the number of directories handled.
std::size_t install_hooks_for_all_agents(const std::filesystem::path& home, const std::filesystem::path& bin);

}  // namespace vellomar::agent
