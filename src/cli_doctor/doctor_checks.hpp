// The installation's health checks (configuration, agents, contracts, the `claude` program and
// its login, Docker) and what to do about each that does not pass. `vellomar doctor` prints them;
// the dashboard's system methods answer them. Only reads.
#pragma once

#include "core/types.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellomar::cli_doctor {

// How long `claude auth status` may take before the check gives up on it.
inline constexpr std::chrono::milliseconds CLAUDE_AUTH_TIME_LIMIT{10000};

// The "Claude Code" check for the program found at `claude` (none: not installed). The child
// runs without CLAUDECODE and is killed after `limit`, which is then a warning. Not logged in is
// a failure unless config.toml's `[api]` holds a key, which the agent turns then use.
core::CheckResult check_claude_code(const std::optional<std::string>& claude,
                                    std::chrono::milliseconds limit = CLAUDE_AUTH_TIME_LIMIT, bool config_has_api_key = false);

// Every check of the home, in the order the doctor prints them ("File guard" only when an agent's
// settings file cannot carry the guard, "Contracts" only when an agent's contract is there but not
// in force, "Root" only as root without IS_SANDBOX=1, "Child guard" only when the home's gateway
// runs without one).
std::vector<core::CheckResult> doctor_checks(const std::filesystem::path& home);

// The API-key accounts of config.toml (`[[accounts]]` of type "api_key", which the Accounts page
// writes) and an ANTHROPIC_API_KEY in the environment: either one runs turns without a login.
std::size_t api_key_accounts(const std::filesystem::path& home);

// What of the home this user cannot use: each file or folder it cannot read or write (a folder
// also enter), with its owner, and the command that gives them back; none when all can be used
// (always as root). Folders that cannot be entered are not looked into, links are not followed,
// and the walk stops after a bound of entries. For the doctor's Home check and the start.
std::optional<std::string> home_access_problem(const std::filesystem::path& home);
// The same judgement of the home folder and of what a gateway's start writes or reads before it
// serves its sign-in (the logs folder, config.toml, its lock, users.db with its WAL, the token
// key): the start looks at these before anything and walks the rest beside the sign-in.
std::optional<std::string> start_files_problem(const std::filesystem::path& home);

// What a person does about a check that warned or failed (none for a pass).
std::optional<std::string> repair_hint(const core::CheckResult& check);

// Whether `vellomar onboard` mends this failure: a home without its config.toml or agents folder.
bool onboard_fixes(const core::CheckResult& check);

// The doctor's closing: core::doctor_closing where no check failed or onboard mends every failure;
// else a line saying so, and with `fixes` one more line per failed check with what fixes it
// (the command line's, printed under the checks; the dashboard shows each check's hint beside it
// and the closing over the checks).
std::string doctor_closing(std::span<const core::CheckResult> checks, bool fixes);

}  // namespace vellomar::cli_doctor
