// `vellomar hook agent-file-guard`: the PreToolUse hook `claude` runs before an agent's tool
// call. Reads the hook envelope on standard input; exit 2 with a reason blocks the call, and
// anything it cannot read is allowed. The command's work is in cli/commands/hook_guard.hpp, which
// the thin `vellomar-hook` executable shares.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult hook_agent_file_guard(const Cli& cli);

}  // namespace vellomar::cli::commands
