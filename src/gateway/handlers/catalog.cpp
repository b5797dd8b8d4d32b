// tools.catalog: the fixed list of methods the dashboard shows, each with one line. It is not the
// table: listing a name grants nothing, and many served methods are not listed.
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace vellomar::gateway::handlers {

namespace catalog {

// Answers tools.catalog from a constant table of method names and descriptions, and lends the same
// table to other code through catalog_entries. The handler walks the table in order and turns each
// pair into a JSON object, so the order written here is the order a client receives. Nothing ties
// an entry to a served method: a method is registered through a ROWS table, as autopilot.create is
// without being listed here. Renaming a method therefore means changing its entry by hand as well.
constexpr std::pair<std::string_view, std::string_view> ENTRIES[] = {
    {"agents.list", "List all registered agents"},
    {"agents.status", "Agent status"},
    {"agents.create", "Create a new agent"},
    {"agents.delegate", "Delegate a prompt to an agent"},
    {"agents.pause", "Pause an agent"},
    {"agents.resume", "Resume a paused agent"},
    {"agents.update", "Update agent config fields"},
    {"agents.remove", "Remove an agent (to trash)"},
    {"agents.inspect", "Inspect an agent's configuration and files"},
    {"channels.status", "Channel connection status"},
    {"channels.add", "Add a chat channel"},
    {"channels.test", "Test a channel connection"},
    {"channels.remove", "Remove a chat channel"},
    {"accounts.list", "List model accounts"},
    {"accounts.budget_summary", "Budget overview"},
    {"accounts.rotate", "Rotate account key"},
    {"accounts.health", "Account health"},
    {"memory.search", "Search agent memories"},
    {"memory.browse", "Browse agent memories"},
    {"memory.key_facts", "List extracted key insights (P2 Key-Fact Accumulator)"},
    {"wiki.pages", "List agent wiki pages"},
    {"wiki.read", "Read an agent wiki page"},
    {"wiki.search", "Search an agent wiki"},
    {"wiki.lint", "Wiki health check"},
    {"wiki.stats", "Agent wiki statistics"},
    {"shared_wiki.pages", "List shared wiki pages"},
    {"shared_wiki.read", "Read a shared wiki page"},
    {"shared_wiki.search", "Search the shared wiki"},
    {"shared_wiki.stats", "Shared wiki statistics"},
    {"skills.list", "List installed skills"},
    {"skills.content", "Read a skill's content"},
    {"cron.list", "List scheduled tasks"},
    {"cron.add", "Add a scheduled task"},
    {"cron.pause", "Pause a scheduled task"},
    {"cron.remove", "Remove a scheduled task"},
    {"system.status", "System status"},
    {"system.doctor", "Health checks"},
    {"system.doctor_repair", "Health checks with repair hints"},
    {"models.list", "List available cloud and local models"},
    {"system.config", "Show system config"},
    {"system.update_config", "Update system config (log_level, rotation)"},
    {"accounts.add", "Add a model account"},
    {"accounts.update_budget", "Update account monthly budget"},
    {"system.version", "Current version"},
    {"system.check_update", "Check for updates"},
    {"system.apply_update", "Download and apply update"},
    {"heartbeat.status", "Per-agent heartbeat status"},
    {"heartbeat.trigger", "Manually trigger heartbeat for an agent"},
    {"mcp.list", "List MCP servers for all agents + catalog"},
    {"mcp.update", "Add or remove an MCP server for an agent"},
    {"mcp.oauth.providers", "List available OAuth providers and their auth status"},
    {"mcp.oauth.start", "Start an OAuth connection"},
    {"mcp.oauth.status", "OAuth connection status"},
    {"mcp.oauth.revoke", "Revoke an OAuth connection"},
    {"logs.subscribe", "Stream gateway logs"},
    {"logs.unsubscribe", "Stop streaming gateway logs"},
    {"security.status", "Security settings overview"},
    {"analytics.summary", "Analytics summary for a period"},
    {"analytics.conversations", "Daily conversation counts"},
    {"analytics.cost_savings", "Monthly cost savings"},
};

// The call is not looked at, so every caller gets the same reply. The pair {"cron.add", "Add a
// scheduled task"} becomes {"description": "Add a scheduled task", "name": "cron.add"}.
Reply tools(MethodCall&) {
    // Starting from an explicit array keeps "tools" a JSON array even if the table had no entries;
    // a default json value would be sent as null.
    auto list = nlohmann::json::array();
    for (const auto& [name, description] : ENTRIES) list.push_back({{"description", description}, {"name", name}});
    return Reply::ok(nlohmann::json{{"tools", std::move(list)}});
}

// No gate: anyone who can make the call reads the whole table, so an entry's text must be fit for
// callers without admin rights. The handler touches constant data only and waits for no file or
// store, hence direct and not the blocking wrapper the audit methods use.
constexpr MethodDef ROWS[] = {
    {"tools.catalog", Gate::none(), Receives::Params, direct(tools)},
};

}  // namespace catalog

// A view of the table itself, not a copy. The table is constant and lives as long as the program,
// so the span may be kept.
std::span<const std::pair<std::string_view, std::string_view>> catalog_entries() { return catalog::ENTRIES; }
std::span<const MethodDef> catalog_methods() { return rows_of<catalog::ROWS>(); }

}  // namespace vellomar::gateway::handlers
