// `vellomar doctor`: four diagnostic checks (configuration, agents, the `claude` program and its
// login, Docker), one verdict line each and a summary.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "core/types.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace vellomar::cli::commands {

// How long `claude auth status` may take before the check gives up on it.
inline constexpr std::chrono::milliseconds CLAUDE_AUTH_TIME_LIMIT{10000};

// The "Claude Code" check for the program found at `claude` (none: not installed). The child
// runs without CLAUDECODE and is killed after `limit`, which is then a warning.
core::CheckResult check_claude_code(const std::optional<std::string>& claude,
                                    std::chrono::milliseconds limit = CLAUDE_AUTH_TIME_LIMIT);

// Only reads; always succeeds, whatever the checks find.
CommandResult doctor(const Cli& cli);

}  // namespace vellomar::cli::commands
