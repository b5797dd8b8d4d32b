// The seven computer-use tools, one handler per catalogue row. They restate the requested action with whether a session runs
// in this process; only computer_session_stop acts, by raising a running session's stop flag.
// Sessions are started by the gateway from a chat request, never here, and
// computer_session_start says so instead of handing out an id that names nothing.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult computer_screenshot(ToolContext& ctx, const ToolArgs& args);
ToolResult computer_click(ToolContext& ctx, const ToolArgs& args);
ToolResult computer_type(ToolContext& ctx, const ToolArgs& args);
ToolResult computer_key(ToolContext& ctx, const ToolArgs& args);
ToolResult computer_scroll(ToolContext& ctx, const ToolArgs& args);
ToolResult computer_session_start(ToolContext& ctx, const ToolArgs& args);
ToolResult computer_session_stop(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
