/*
 * Finds the handler row for a tool name through a hash index built over a constant table.
 * find_route tries the exact name first and the Odoo prefix second, and gives a pointer to a row
 * or null. Tools with no handler of their own share not_built, which answers with an error result,
 * so a caller can tell a listed tool that is not built from an unknown name. Nothing changes once
 * the index is built, so lookups need no lock.
 */
#include "mcp/routing_table.hpp"

#include "mcp/tools/identity.hpp"
#include "mcp/tools/memory.hpp"
#include "mcp/tools/wiki.hpp"

#include <unordered_map>

namespace vellomar::mcp {

namespace {

// In catalogue order, one row per tool.
constexpr ToolRoute ROUTES[] = {
    {"send_message", not_built},
    {"send_photo", not_built},
    {"send_sticker", not_built},
    {"web_search", not_built},
    {"send_to_agent", not_built},
    {"log_mood", tools::log_mood},
    {"schedule_task", not_built},
    {"list_cron_tasks", not_built},
    {"update_cron_task", not_built},
    {"delete_cron_task", not_built},
    {"pause_cron_task", not_built},
    {"create_reminder", not_built},
    {"list_reminders", not_built},
    {"cancel_reminder", not_built},
    {"memory_search", tools::memory_search},
    {"memory_store", tools::memory_store},
    {"memory_read", tools::memory_read},
    {"memory_search_by_layer", tools::memory_search_by_layer},
    {"memory_successful_conversations", tools::memory_successful_conversations},
    {"memory_episodic_pressure", tools::memory_episodic_pressure},
    {"memory_consolidation_status", tools::memory_consolidation_status},
    {"create_agent", not_built},
    {"list_agents", not_built},
    {"create_task", not_built},
    {"check_responses", not_built},
    {"task_status", not_built},
    {"agent_status", not_built},
    {"spawn_agent", not_built},
    {"agent_update", not_built},
    {"agent_remove", not_built},
    {"agent_update_soul", not_built},
    {"skill_search", not_built},
    {"skill_list", not_built},
    {"skill_security_scan", not_built},
    {"skill_graduate", not_built},
    {"skill_synthesis_status", not_built},
    {"skill_synthesis_run", not_built},
    {"submit_feedback", not_built},
    {"evolution_toggle", not_built},
    {"evolution_status", not_built},
    {"audit_trail_query", not_built},
    {"reliability_summary", not_built},
    {"channel_config", not_built},
    {"channel_config_list", not_built},
    {"inference_status", not_built},
    {"model_list", not_built},
    {"model_load", not_built},
    {"model_unload", not_built},
    {"hardware_info", not_built},
    {"route_query", not_built},
    {"inference_mode", not_built},
    {"llamafile_start", not_built},
    {"llamafile_stop", not_built},
    {"llamafile_list", not_built},
    {"compress_text", not_built},
    {"decompress_text", not_built},
    {"model_search", not_built},
    {"model_download", not_built},
    {"model_recommend", not_built},
    {"odoo_connect", not_built},
    {"odoo_status", not_built},
    {"odoo_crm_leads", not_built},
    {"odoo_crm_create_lead", not_built},
    {"odoo_crm_update_stage", not_built},
    {"odoo_sale_orders", not_built},
    {"odoo_sale_create_quotation", not_built},
    {"odoo_sale_confirm", not_built},
    {"odoo_inventory_products", not_built},
    {"odoo_inventory_check", not_built},
    {"odoo_invoice_list", not_built},
    {"odoo_payment_status", not_built},
    {"odoo_search", not_built},
    {"odoo_execute", not_built},
    {"odoo_report", not_built},
    {"cost_summary", not_built},
    {"cost_agents", not_built},
    {"cost_recent", not_built},
    {"transcribe_audio", not_built},
    {"synthesize_speech", not_built},
    {"wiki_ls", tools::wiki_ls},
    {"wiki_read", tools::wiki_read},
    {"wiki_write", tools::wiki_write},
    {"wiki_search", tools::wiki_search},
    {"wiki_lint", tools::wiki_lint},
    {"wiki_stats", tools::wiki_stats},
    {"wiki_export", tools::wiki_export},
    {"wiki_dedup", tools::wiki_dedup},
    {"wiki_graph", tools::wiki_graph},
    {"wiki_rebuild_fts", tools::wiki_rebuild_fts},
    {"wiki_trust_audit", not_built},
    {"wiki_trust_history", not_built},
    {"shared_wiki_ls", not_built},
    {"shared_wiki_read", not_built},
    {"shared_wiki_write", not_built},
    {"shared_wiki_search", not_built},
    {"shared_wiki_delete", not_built},
    {"shared_wiki_stats", not_built},
    {"shared_wiki_lint", not_built},
    {"wiki_namespace_status", not_built},
    {"identity_resolve", tools::identity_resolve},
    {"wiki_share", not_built},
    {"skill_extract", not_built},
    {"execute_program", not_built},
    {"skill_bank_search", not_built},
    {"skill_bank_feedback", not_built},
    {"computer_screenshot", not_built, true},
    {"computer_click", not_built, true},
    {"computer_type", not_built, true},
    {"computer_key", not_built, true},
    {"computer_scroll", not_built, true},
    {"computer_session_start", not_built, true},
    {"computer_session_stop", not_built, true},
    {"session_restore_context", tools::session_restore_context},
    {"tasks_list", not_built},
    {"tasks_create", not_built},
    {"tasks_update", not_built},
    {"tasks_claim", not_built},
    {"tasks_complete", not_built},
    {"tasks_block", not_built},
    {"activity_post", not_built},
    {"activity_list", not_built},
    {"autopilot_list", not_built},
    {"shared_skill_list", not_built},
    {"shared_skill_share", not_built},
    {"shared_skill_adopt", not_built},
};

// Stops the build when a row is added or dropped without this number changing too. It counts rows
// and does not compare names: a row pasted over another leaves the count at 125 while one tool
// disappears and another is listed twice.
static_assert(std::size(ROUTES) == 125);

// Unlisted "odoo_" names reach the Odoo family, which answers them itself.
constexpr ToolRoute ODOO_ROUTE = {"odoo_", not_built};

}  // namespace

// The row returned has static storage, so the pointer stays valid for the whole run and the caller
// must not free it. Names are compared byte for byte: "wiki_ls" is found, "Wiki_ls" gives null.
const ToolRoute* find_route(std::string_view tool) {
    // Built on the first call and kept. C++ initialises a local static once, even when several
    // threads arrive here together.
    static const auto index = [] {
        std::unordered_map<std::string_view, const ToolRoute*> map;
        // The loop must bind by reference: the map stores the row's address, and a copy would
        // leave it pointing at a loop variable that is gone. The keys are views of string
        // literals, so they last as well. For a name listed twice, emplace keeps the first row.
        for (const auto& route : ROUTES) map.emplace(route.name, &route);
        return map;
    }();
    if (auto it = index.find(tool); it != index.end()) return it->second;
    // Comes after the exact lookup so that a listed Odoo tool keeps its own row: "odoo_status"
    // gets that row, "odoo_example" gets ODOO_ROUTE, and "odoo" without the underscore gets null.
    // Once an Odoo row has a real handler, this order is what keeps the family row from hiding it.
    if (tool.starts_with("odoo_")) return &ODOO_ROUTE;
    return nullptr;
}

// Takes the name from the context because one function serves many rows, and ODOO_ROUTE's own name
// is only the prefix. The context's tool_name must therefore be set before the handler is called.
// The arguments are ignored, so a malformed call gets the same answer as a good one.
ToolResult not_built(ToolContext& ctx, const ToolArgs&) {
    return tool_error(fmt::format("tool '{}' is not available in this build yet", ctx.tool_name));
}

}  // namespace vellomar::mcp
