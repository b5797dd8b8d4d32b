// The task board and activity feed tools: an agent lists, creates, claims, completes and blocks
// cards on the shared board and posts progress to the feed. Each call opens the board afresh and
// leaves an event on the bus for the gateway's automation.
#pragma once

#include "mcp/tool.hpp"

#include <cstdint>

namespace vellomar::mcp::tools {

// `limit` when it is a JSON integer (negative included), else `fallback`; then kept within
// 1..`max`.
std::int64_t clamp_limit(const ToolArgs& args, std::int64_t fallback, std::int64_t max);

ToolResult tasks_list(ToolContext& ctx, const ToolArgs& args);
ToolResult tasks_create(ToolContext& ctx, const ToolArgs& args);
ToolResult tasks_update(ToolContext& ctx, const ToolArgs& args);
ToolResult tasks_claim(ToolContext& ctx, const ToolArgs& args);
ToolResult tasks_complete(ToolContext& ctx, const ToolArgs& args);
ToolResult tasks_block(ToolContext& ctx, const ToolArgs& args);
ToolResult activity_post(ToolContext& ctx, const ToolArgs& args);
ToolResult activity_list(ToolContext& ctx, const ToolArgs& args);
ToolResult autopilot_list(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
