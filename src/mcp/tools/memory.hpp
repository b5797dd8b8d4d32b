// The memory tool family: store, search and read in the caller's namespace (with the daily
// quota), the layer analyses of the server's own agent, the mood log and the session-context
// stand-in.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult memory_store(ToolContext& ctx, const ToolArgs& args);
ToolResult memory_search(ToolContext& ctx, const ToolArgs& args);
ToolResult memory_read(ToolContext& ctx, const ToolArgs& args);
ToolResult memory_search_by_layer(ToolContext& ctx, const ToolArgs& args);
ToolResult memory_successful_conversations(ToolContext& ctx, const ToolArgs& args);
ToolResult memory_episodic_pressure(ToolContext& ctx, const ToolArgs& args);
ToolResult memory_consolidation_status(ToolContext& ctx, const ToolArgs& args);
ToolResult log_mood(ToolContext& ctx, const ToolArgs& args);
ToolResult session_restore_context(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
