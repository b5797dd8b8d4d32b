// `vellomar status`: a short summary of the installation (home, configuration, agents, Docker).
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

// Only reads; always succeeds.
CommandResult status(const Cli& cli);

}  // namespace vellomar::cli::commands
