// `vellomar status`: a short summary of the installation (home, configuration, agents, Docker).
#pragma once

#include "cli/dispatch.hpp"

namespace vellomar::cli::commands {

// Only reads; always succeeds.
CommandResult status(const Cli& cli);

}  // namespace vellomar::cli::commands
