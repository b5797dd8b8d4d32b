// `vellomar agent` and `vellomar agent run <NAME>`: a terminal chat with the main agent or the
// named one, one model turn per line typed.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult agent_interactive(const Cli& cli);

}  // namespace vellomar::cli::commands
