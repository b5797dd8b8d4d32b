#include "mcp/tools/reports.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "stores/evolution_query.hpp"
#include "stores/evolution_reliability.hpp"
#include "mcp/keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace vellomar::mcp::tools {

namespace {

namespace ev = stores::evolution;
using nlohmann::json;

constexpr std::string_view AUDIT_TOOLS_TARGET = "vellomar_mcp::tools::audit";
constexpr std::size_t MAX_AGENT_ID_CHARS = 128;

std::string heading_rule() {
    std::string out;
    for (int i = 0; i < 25; ++i) out += "\u2500";
    return out;
}

// Only the client id names the caller in the log: never its key or token.
log::Field caller_field(const ToolContext& ctx) { return {"caller_client_id", ctx.principal.client_id}; }

std::optional<std::int64_t> signed_int(const ToolArgs& args, std::string_view name) {
    const auto* v = args.get(name);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
}

json event_json(const ev::AuditEvent& e) {
    auto metadata = json::parse(e.metadata_json, nullptr, false);
    if (metadata.is_discarded()) metadata = json::object();
    auto optional_text = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
    return json{{"agent_id", e.agent_id},
                {"event_type", ev::as_str(e.event_type)},
                {"generation", e.generation ? json(*e.generation) : json(nullptr)},
                {"metadata", std::move(metadata)},
                {"outcome", ev::as_str(e.outcome)},
                {"skill_id", optional_text(e.skill_id)},
                {"timestamp", e.timestamp},
                {"trigger_signal", optional_text(e.trigger_signal)}};
}

std::string audit_pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

ToolResult with_structured(ToolResult result, std::string_view name, json value) {
    result.structured_name = name;
    result.structured = std::make_shared<const json>(std::move(value));
    return result;
}

// Opens the index in the home and brings it up to date; a failed sync leaves the last indexed
// state to read, which is logged rather than failed.
std::expected<ev::AuditEventIndex, ToolResult> synced_index(const ToolContext& ctx, std::string_view tool) {
    auto index = ev::AuditEventIndex::open(ctx.home());
    if (!index) return std::unexpected(tool_error(fmt::format("Error: cannot open audit index: {}", index.error())));
    if (auto synced = index->sync_from_files(); !synced)
        log::emit(log::Level::Warn, AUDIT_TOOLS_TARGET, fmt::format("{}: sync warning (stale index): {}", tool, synced.error()),
                  {caller_field(ctx)});
    return std::move(*index);
}

}  // namespace

ToolResult audit_trail_query(ToolContext& ctx, const ToolArgs& args) {
    if (!ctx.principal.is_admin()) {
        log::emit(log::Level::Warn, AUDIT_TOOLS_TARGET, "audit_trail_query: access denied \u2014 caller lacks Admin scope",
                  {caller_field(ctx)});
        return tool_error("Error: audit_trail_query requires Admin scope");
    }
    log::emit(log::Level::Info, AUDIT_TOOLS_TARGET, "audit_trail_query invoked", {caller_field(ctx)});
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        if (auto t = args.text(name)) return std::string(*t);
        return std::nullopt;
    };
    const ev::AuditQueryFilter filter{.agent_id = text("agent_id"),
                                      .event_type = text("event_type"),
                                      .outcome = text("outcome"),
                                      .skill_id = text("skill_id"),
                                      .since = text("since"),
                                      .until = text("until"),
                                      .limit = signed_int(args, "limit"),
                                      .offset = signed_int(args, "offset")};
    auto index = synced_index(ctx, "audit_trail_query");
    if (!index) return std::move(index.error());
    auto page = index->query(filter);
    if (!page) return tool_error(fmt::format("Error: audit query failed: {}", page.error()));
    json events = json::array();
    for (const auto& e : page->events) events.push_back(event_json(e));
    auto result = tool_text(fmt::format("Audit Trail Query Results\n{}\nTotal matching events: {}\nShowing: {} events (offset {}, limit {})\n\n{}",
                                        heading_rule(), page->total, page->events.size(), page->offset, page->limit, audit_pretty(events)));
    return with_structured(std::move(result), "audit_result",
                           json{{"events", std::move(events)}, {"limit", page->limit}, {"offset", page->offset}, {"total", page->total}});
}

ToolResult reliability_summary(ToolContext& ctx, const ToolArgs& args) {
    if (!ctx.principal.is_admin()) {
        log::emit(log::Level::Warn, AUDIT_TOOLS_TARGET, "reliability_summary: access denied \u2014 caller lacks Admin scope",
                  {caller_field(ctx)});
        return tool_error("Error: reliability_summary requires Admin scope");
    }
    auto agent = args.require("agent_id", "Error: reliability_summary requires agent_id", ToolArgs::Want::NotBlank);
    if (!agent) return std::move(agent.error());
    if (core::utf8::count_chars(*agent) > MAX_AGENT_ID_CHARS)
        return tool_error(fmt::format("Error: agent_id must not exceed {} characters", MAX_AGENT_ID_CHARS));
    std::optional<std::int64_t> requested;
    if (auto days = args.non_negative_int("window_days")) requested = static_cast<std::int64_t>(std::min<std::uint64_t>(*days, ev::MAX_WINDOW_DAYS));
    const auto window = ev::effective_window_days(requested);
    log::emit(log::Level::Info, AUDIT_TOOLS_TARGET, "reliability_summary invoked",
              {caller_field(ctx), {"agent_id", std::string(*agent)}, {"window_days", std::to_string(window)}});
    auto index = synced_index(ctx, "reliability_summary");
    if (!index) return std::move(index.error());
    auto s = ev::compute_reliability_summary(*index, *agent, window);
    if (!s) return tool_error(fmt::format("Error: reliability computation failed: {}", s.error()));
    auto result = tool_text(fmt::format("Agent Reliability Summary\n{}\n"
                                        "Agent:                  {}\n"
                                        "Window:                 {} days\n"
                                        "Total events:           {}\n\n"
                                        "Consistency Score:      {:.4f}  (per-task-type avg success rate)\n"
                                        "Task Success Rate:      {:.4f}  (outcome=success / total)\n"
                                        "Skill Adoption Rate:    {:.4f}  (skill_activate / total)\n"
                                        "Fallback Trigger Rate:  {:.4f}  (llm_fallback_triggered / total)\n\n"
                                        "Generated:              {}",
                                        heading_rule(), s->agent_id, s->window_days, s->total_events, s->consistency_score,
                                        s->task_success_rate, s->skill_adoption_rate, s->fallback_trigger_rate, s->generated_at));
    return with_structured(std::move(result), "reliability_summary", json::parse(ev::to_json(*s)));
}

}  // namespace vellomar::mcp::tools
