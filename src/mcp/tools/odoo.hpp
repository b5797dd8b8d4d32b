// The fifteen Odoo tools, one handler per catalogue row: odoo_connect (settings, the agent's
// access override, a fresh pooled connection), odoo_status, and the thirteen data tools, each
// carrying the action and model its calls are checked against and run in one frame (permission
// gate, connection look-up, the tool's own step, audit record). odoo_unknown answers the other
// names beginning "odoo_".
#pragma once

#include "mcp/tool.hpp"

namespace vellomar::mcp::tools {

ToolResult odoo_connect(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_status(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_crm_leads(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_crm_create_lead(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_crm_update_stage(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_sale_orders(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_sale_create_quotation(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_sale_confirm(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_inventory_products(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_inventory_check(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_invoice_list(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_payment_status(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_search(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_execute(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_report(ToolContext& ctx, const ToolArgs& args);
ToolResult odoo_unknown(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
