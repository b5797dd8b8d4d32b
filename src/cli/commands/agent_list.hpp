// `vellomar agent list`: a table of the agents the registry loads from <home>/agents.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

// Always succeeds: an unreadable agents directory is a note on standard error.
CommandResult agent_list(const Cli& cli);

}  // namespace vellomar::cli::commands
