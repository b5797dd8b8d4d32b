// The audit trails: a page of the evolution audit index, an agent's reliability summary, and one
// log merged from the security, evolution and redaction trails, newest first, read from the
// files' ends so a page costs the page and not the files.
#include "core/time.hpp"
#include "gateway/evolution/query.hpp"
#include "gateway/evolution/reliability.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"
#include "redaction/manager.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace audit_family {

using json = nlohmann::json;
namespace evo = gateway::evolution;

Reply evolution_query(MethodCall& call) {
    const auto& params = call.params.json();
    evo::AuditQueryFilter filter;
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"agent_id", &filter.agent_id}, {"event_type", &filter.event_type}, {"outcome", &filter.outcome},
        {"skill_id", &filter.skill_id}, {"since", &filter.since},           {"until", &filter.until},
    };
    for (const auto& [key, slot] : texts) {
        auto v = admin::opt_text(params, key);
        if (!v) return Reply::error(std::move(v.error()));
        *slot = std::move(*v);
    }
    auto page = admin::read_page(params, 100);
    if (!page) return Reply::error(std::move(page.error()));
    filter.limit = static_cast<std::int64_t>(page->limit);
    filter.offset = static_cast<std::int64_t>(std::min<std::uint64_t>(page->offset, 1'000'000));

    auto index = evo::AuditEventIndex::open(call.app.home, admin::evolution_events_dir(call.app.home));
    if (!index) return Reply::error(fmt::format("Failed to open the audit index: {}", index.error()));
    (void)index->sync_from_files();  // a failed sync leaves the index as it was: still worth answering
    auto found = index->query(filter);
    if (!found) return Reply::error(fmt::format("Audit query failed: {}", found.error()));
    json events = json::array();
    for (const auto& e : found->events)
        if (auto line = evo::to_json_line(e)) events.push_back(json::parse(*line));
    return Reply::ok(json{{"events", std::move(events)}, {"limit", found->limit}, {"offset", found->offset}, {"total", found->total}});
}

Reply reliability_summary(MethodCall& call) {
    const auto& params = call.params.json();
    auto agent = admin::opt_text(params, "agent_id");
    if (!agent) return Reply::error(std::move(agent.error()));
    if (!*agent || (*agent)->empty()) return Reply::error(std::string(MISSING_AGENT_ID));
    if (!is_valid_agent_id(**agent)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    std::optional<std::int64_t> days;
    if (params.is_object() && params.contains("window_days") && !params["window_days"].is_null()) {
        if (!params["window_days"].is_number_integer()) return Reply::error(admin::wrong_kind("window_days", "an integer"));
        days = params["window_days"].get<std::int64_t>();
    }
    auto summary = evo::reliability_summary_for(call.app.home, admin::evolution_events_dir(call.app.home), **agent,
                                                evo::effective_window_days(days));
    if (!summary) return Reply::error(std::move(summary.error()));
    return Reply::ok(json::parse(evo::to_json(*summary)));
}

// ---- the merged log ------------------------------------------------------------------------

struct Source {
    std::string_view name;
    std::string_view time_key;
    admin::ReverseLog log;
    std::optional<json> head;  // the newest record not handed out yet
    std::optional<core::Timestamp> head_time;
};

void advance(Source& s) {
    s.head.reset();
    s.head_time.reset();
    while (auto line = s.log.next()) {
        auto j = json::parse(*line, nullptr, false);
        if (!j.is_object()) continue;
        auto t = j.find(s.time_key);
        if (t == j.end() || !t->is_string()) continue;
        s.head_time = core::parse_rfc3339(t->get_ref<const std::string&>());
        if (!s.head_time) continue;
        s.head = std::move(j);
        return;
    }
}

std::vector<std::filesystem::path> redaction_files(const server::AppState& app) {
    std::filesystem::path current = app.home / "redaction" / "audit.jsonl";
    if (app.redaction && app.redaction->paths().audit_log) current = *app.redaction->paths().audit_log;
    auto rotated = current;
    rotated += ".1";
    return {rotated, current};
}

constexpr std::string_view SOURCES[] = {"security", "evolution", "redaction"};

Reply unified_log(MethodCall& call) {
    const auto& params = call.params.json();
    auto page = admin::read_page(params, 100);
    if (!page) return Reply::error(std::move(page.error()));
    auto only = admin::opt_text(params, "source");
    if (!only) return Reply::error(std::move(only.error()));
    if (*only && std::find(std::begin(SOURCES), std::end(SOURCES), **only) == std::end(SOURCES))
        return Reply::error(fmt::format("Invalid 'source' parameter: use security, evolution or redaction"));

    const auto& home = call.app.home;
    std::vector<Source> sources;
    auto wanted = [&](std::string_view name) { return !*only || **only == name; };
    if (wanted("security")) sources.push_back({"security", "timestamp", admin::ReverseLog({home / security::audit::SECURITY_AUDIT_FILE}), {}, {}});
    if (wanted("evolution"))
        sources.push_back({"evolution", "timestamp", admin::ReverseLog(admin::evolution_event_files(admin::evolution_events_dir(home))), {}, {}});
    if (wanted("redaction")) sources.push_back({"redaction", "ts", admin::ReverseLog(redaction_files(call.app)), {}, {}});
    for (auto& s : sources) advance(s);

    json entries = json::array();
    std::uint64_t skipped = 0;
    bool more = false;
    while (true) {
        Source* newest = nullptr;
        for (auto& s : sources)
            if (s.head && (!newest || *s.head_time > *newest->head_time)) newest = &s;
        if (!newest) break;
        if (skipped < page->offset) {
            ++skipped;
            advance(*newest);
            continue;
        }
        if (entries.size() == page->limit) {
            more = true;
            break;
        }
        json record = std::move(*newest->head);
        // Redaction records name tokens, never the values behind them.
        if (newest->name != "redaction") admin::mask_secrets(record);
        const auto pick = [&](std::string_view key) {
            auto it = record.find(key);
            return it != record.end() && it->is_string() ? *it : json(nullptr);
        };
        json row{{"agent_id", pick("agent_id")},
                 {"event", newest->name == "redaction" ? pick("event") : pick("event_type")},
                 {"source", newest->name},
                 {"timestamp", pick(newest->time_key)}};
        row["record"] = std::move(record);
        entries.push_back(std::move(row));
        advance(*newest);
    }
    return Reply::ok(json{{"entries", std::move(entries)}, {"limit", page->limit}, {"more", more}, {"offset", page->offset}});
}

constexpr MethodDef ROWS[] = {
    {"audit.evolution_query", Gate::admin(), Receives::Params, blocking(evolution_query)},
    {"audit.reliability_summary", Gate::admin(), Receives::Params, blocking(reliability_summary)},
    {"audit.unified_log", Gate::admin(), Receives::Params, blocking(unified_log)},
};

}  // namespace audit_family

std::span<const MethodDef> audit_methods() { return audit_family::ROWS; }

}  // namespace vellomar::gateway::handlers
