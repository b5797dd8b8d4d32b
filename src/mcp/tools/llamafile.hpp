// The llamafile tools: start a llamafile of the llamafile directory as the local model server,
// stop it, and list the llamafiles there. Start and stop share the one manager the MCP server
// process keeps, so a started server runs until llamafile_stop or the end of the process.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult handle_llamafile_start(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_llamafile_stop(ToolContext& ctx, const ToolArgs& args);
ToolResult handle_llamafile_list(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
