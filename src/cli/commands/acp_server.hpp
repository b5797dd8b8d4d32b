// `vellomar acp-server`: the agent-to-agent server on standard input and output. Opens no store,
// so it starts as fast as `mcp-server`.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult acp_server(const Cli& cli);

}  // namespace vellomar::cli::commands
