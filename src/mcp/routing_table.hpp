// The routing table: each tool name of the catalogue to the handler that serves it. A family
// adds its handlers in src/mcp/tools/<family>.cpp and replaces its `not_built` rows here.
#pragma once

#include "mcp/tool.hpp"

#include <string_view>

namespace vellomar::mcp {

struct ToolRoute {
    std::string_view name;
    ToolHandler handler;
    // The computer-use tools pass the agent's capability gate first.
    bool computer_use = false;
};

// The row for the whole name, case-sensitive; any other name beginning "odoo_" is the Odoo
// handler's to answer. Null for every other name.
const ToolRoute* find_route(std::string_view tool);

// "tool '<name>' is not available in this build yet", for families not built yet.
ToolResult not_built(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp
