// identity_resolve: a chat-channel identity to the person on the shared wiki's person pages.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult identity_resolve(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
