/*
 * Reports token usage and cost from the telemetry store as indented JSON: a summary for one agent
 * or for all together, a list of summaries per agent, and the latest single records. Each handler
 * first makes sure the telemetry exists, then reads its window or limit, queries, and passes a
 * store error on as a tool error. The results go through small converters that fix the order of
 * the keys.
 */
#include "mcp/tools/reports.hpp"

#include "mcp/context.hpp"
#include "stores/cost_telemetry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <fmt/core.h>

namespace vellomar::mcp::tools {

namespace {

namespace ct = stores;
using ordered = nlohmann::ordered_json;

constexpr std::uint64_t DEFAULT_COST_HOURS = 24;
constexpr std::uint64_t DEFAULT_RECENT = 20;

// Two-space indentation; bytes that are not valid UTF-8 are replaced, since dump would otherwise
// throw.
std::string cost_pretty(const ordered& j) { return j.dump(2, ' ', false, ordered::error_handler_t::replace); }

// The summary arrives as JSON text. Parsing it again lets it nest as an object instead of a quoted
// string, and the ordered type keeps its keys in the order they were written.
ordered summary_json(const ct::CostSummary& s) { return ordered::parse(s.to_json()); }

ordered agent_json(const ct::AgentCostSummary& a) {
    return ordered{{"agent_id", a.agent_id}, {"summary", summary_json(a.summary)}, {"cache_health", a.cache_health}};
}

ordered record_json(const ct::CostRecord& r) {
    return ordered{{"agent_id", r.agent_id},
                   {"request_type", r.request_type},
                   {"model", r.model},
                   {"input_tokens", r.input_tokens},
                   {"cache_read_tokens", r.cache_read_tokens},
                   {"cache_creation_tokens", r.cache_creation_tokens},
                   {"output_tokens", r.output_tokens},
                   {"cache_efficiency", r.cache_efficiency},
                   {"cost_millicents", r.cost_millicents},
                   {"cache_hit_rate", r.cache_hit_rate},
                   {"cache_savings_millicents", r.cache_savings_millicents},
                   {"created_at", r.created_at}};
}

// The window asked for; the query never looks back further than the telemetry's one year,
// while the label keeps the number the caller gave.
struct Hours {
    std::uint64_t requested = DEFAULT_COST_HOURS;
    // The minimum is taken while the number is still unsigned, so the cast cannot turn a huge
    // request negative. Asking for 10000 hours queries one year, yet the label reads last_10000h.
    std::int64_t queried() const { return static_cast<std::int64_t>(std::min<std::uint64_t>(requested, ct::MAX_WINDOW_HOURS)); }
    std::string label() const { return fmt::format("last_{}h", requested); }
};

Hours read_hours(const ToolArgs& args) { return {args.non_negative_int("hours").value_or(DEFAULT_COST_HOURS)}; }

}  // namespace

ToolResult cost_summary(ToolContext& ctx, const ToolArgs& args) {
    auto telemetry = ctx.mcp.cost_telemetry();
    if (!telemetry) return tool_error("Cost telemetry not initialized");
    const auto hours = read_hours(args);
    // With an agent_id the answer wraps the summary together with the agent's id and cache health;
    // without one it is the bare global summary.
    if (auto agent = args.text("agent_id")) {
        auto s = telemetry->summary_by_agent(*agent, hours.queried());
        if (!s) return mcp_error(s.error());
        // Overwrites the period the store filled in, so that the label shows the hours requested
        // and not the capped ones.
        s->summary.period = hours.label();
        return tool_text(cost_pretty(agent_json(*s)));
    }
    auto s = telemetry->summary_global(hours.queried());
    if (!s) return mcp_error(s.error());
    s->period = hours.label();
    return tool_text(cost_pretty(summary_json(*s)));
}

ToolResult cost_agents(ToolContext& ctx, const ToolArgs& args) {
    auto telemetry = ctx.mcp.cost_telemetry();
    if (!telemetry) return tool_error("Cost telemetry not initialized");
    const auto hours = read_hours(args);
    auto agents = telemetry->all_agents_summary(hours.queried());
    if (!agents) return mcp_error(agents.error());
    // An empty window is answered in words and not as an empty array, so callers that parse the
    // result must expect plain text here.
    if (agents->empty()) return tool_text("No cost data in the selected time window.");
    ordered out = ordered::array();
    // Taken by non-const reference because the period is replaced in place before conversion.
    for (auto& a : *agents) {
        a.summary.period = hours.label();
        out.push_back(agent_json(a));
    }
    return tool_text(cost_pretty(out));
}

ToolResult cost_recent(ToolContext& ctx, const ToolArgs& args) {
    auto telemetry = ctx.mcp.cost_telemetry();
    if (!telemetry) return tool_error("Cost telemetry not initialized");
    // The count is a 32-bit one; a larger request means "all of them".
    const auto limit = std::min<std::uint64_t>(args.non_negative_int("limit").value_or(DEFAULT_RECENT),
                                               std::numeric_limits<std::uint32_t>::max());
    // After the cap the limit is at most 4294967295, which fits the signed 64-bit parameter
    // without changing sign.
    auto records = telemetry->recent_records(static_cast<std::int64_t>(limit));
    if (!records) return mcp_error(records.error());
    if (records->empty()) return tool_text("No cost records yet.");
    ordered out = ordered::array();
    for (const auto& r : *records) out.push_back(record_json(r));
    return tool_text(cost_pretty(out));
}

}  // namespace vellomar::mcp::tools
