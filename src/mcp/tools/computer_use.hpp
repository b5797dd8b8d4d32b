// The seven computer-use tools. They restate the requested action with whether a session runs
// in this process; only computer_session_stop acts, by raising a running session's stop flag.
// Sessions are started by the gateway from a chat request, never here, and
// computer_session_start says so instead of handing out an id that names nothing.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult handle_computer_use_tool(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
