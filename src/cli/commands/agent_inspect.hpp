// `vellomar agent inspect <AGENT>`: one agent's settings and loaded files, found by its
// [agent] name exactly as typed.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult agent_inspect(const Cli& cli);

}  // namespace vellomar::cli::commands
