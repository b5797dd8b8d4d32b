// The fifteen Odoo tools and the frame they run in: odoo_connect (settings, the agent's access
// override, a fresh pooled connection), odoo_status, and for the thirteen data tools the
// permission gate, the connection look-up, the tool's own step and the audit record. One
// handler serves every row whose name begins with "odoo_".
#pragma once

#include "mcp/tool.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::mcp::tools {

// The action word and model a data tool's call is checked against; none for odoo_connect,
// odoo_status, any other name, and the generic tools without their model argument.
std::optional<std::pair<std::string, std::string>> classify_odoo_call(std::string_view tool, const ToolArgs& args);

ToolResult handle_odoo_tool(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
