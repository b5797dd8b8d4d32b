// `vellomar mcp-server` and the `vellomar mcp` refresh-token commands.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult mcp_server(const Cli& cli);
CommandResult mcp_issue_refresh_token(const Cli& cli);
CommandResult mcp_revoke_token(const Cli& cli);
CommandResult mcp_list_tokens(const Cli& cli);

}  // namespace vellomar::cli::commands
