// The channel settings tools: read, set and list the per-channel, per-scope settings the chat
// bots steer by, in the channel_settings table of <home>/sessions.db. Only the main agent changes
// who a bot serves (allowed_channels) and which agent answers (agent_override).
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult channel_config(ToolContext& ctx, const ToolArgs& args);
ToolResult channel_config_list(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
