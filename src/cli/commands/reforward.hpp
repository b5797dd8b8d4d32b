// `vellomar reforward <id> [--dry-run]`: sends a delegated answer that is stuck in the message
// queue to its chat again, or shows where it would go. The dispatcher's re-forward does the work
// (and takes the callback row in one transaction, so it and the gateway's retry never both send).
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult reforward(const Cli& cli);

}  // namespace vellomar::cli::commands
