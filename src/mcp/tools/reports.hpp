// What the model can see of an agent's spending and evolution, and what it can change of it:
// model costs from the turn runner's telemetry, user feedback into the learning log, the
// [evolution] switches of agent.toml, and, for administrators, the evolution audit trail and an
// agent's reliability scores.
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult cost_summary(ToolContext& ctx, const ToolArgs& args);
ToolResult cost_agents(ToolContext& ctx, const ToolArgs& args);
ToolResult cost_recent(ToolContext& ctx, const ToolArgs& args);

ToolResult submit_feedback(ToolContext& ctx, const ToolArgs& args);

ToolResult evolution_toggle(ToolContext& ctx, const ToolArgs& args);
ToolResult evolution_status(ToolContext& ctx, const ToolArgs& args);

ToolResult audit_trail_query(ToolContext& ctx, const ToolArgs& args);
ToolResult reliability_summary(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
