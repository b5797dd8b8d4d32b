// The audit trails: a page of the evolution audit index, an agent's reliability summary, and one
// log merged from the security, evolution and redaction trails, newest first, read from the
// files' ends so a page costs the page and not the files.
#include "core/time.hpp"
#include "stores/evolution_query.hpp"
#include "stores/evolution_reliability.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/redaction_deps.hpp"
#include "gateway/handlers/state.hpp"
#include "redaction/manager.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>
#include <fmt/core.h>

namespace vellomar::gateway::handlers {

namespace audit_family {

using json = nlohmann::json;
namespace evo = stores::evolution;

Reply evolution_query(MethodCall& call) {
    const auto& params = call.params.json();
    evo::AuditQueryFilter filter;
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"agent_id", &filter.agent_id}, {"event_type", &filter.event_type}, {"outcome", &filter.outcome},
        {"skill_id", &filter.skill_id}, {"since", &filter.since},           {"until", &filter.until},
    };
    for (const auto& [key, slot] : texts) {
        auto v = handlers::opt_text(params, key);
        if (!v) return Reply::error(std::move(v.error()));
        *slot = std::move(*v);
    }
    auto page = handlers::read_page(params, 100);
    if (!page) return Reply::error(std::move(page.error()));
    filter.limit = static_cast<std::int64_t>(page->limit);
    filter.offset = static_cast<std::int64_t>(std::min<std::uint64_t>(page->offset, 1'000'000));

    auto index = evo::AuditEventIndex::open(call.home, handlers::evolution_events_dir(call.home));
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
    auto agent = handlers::opt_text(params, "agent_id");
    if (!agent) return Reply::error(std::move(agent.error()));
    if (!*agent || (*agent)->empty()) return Reply::error(std::string(MISSING_AGENT_ID));
    if (!is_valid_agent_id(**agent)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    std::optional<std::int64_t> days;
    if (params.is_object() && params.contains("window_days") && !params["window_days"].is_null()) {
        if (!params["window_days"].is_number_integer()) return Reply::error(handlers::wrong_kind("window_days", "an integer"));
        days = params["window_days"].get<std::int64_t>();
    }
    auto summary = evo::reliability_summary_for(call.home, handlers::evolution_events_dir(call.home), **agent,
                                                evo::effective_window_days(days));
    if (!summary) return Reply::error(std::move(summary.error()));
    return Reply::ok(json::parse(evo::to_json(*summary)));
}

// ---- the merged log ------------------------------------------------------------------------

// A page of the merged log is a hundred lines of thousands: each line is looked at through its
// top-level strings, found in the text (the writers' compact JSON, where a quote inside a value is
// always escaped), and handed out as its own text; only a line that may hold a secret is parsed,
// masked and written again.
struct Source {
    std::string_view name;
    std::string time_needle;   // needle_of the time key
    bool may_hold_secrets;
    handlers::ReverseLog log;
    std::string head;  // the newest line not handed out yet (empty: none left)
    std::string head_stamp;
    core::Timestamp head_time{};
};

// `"key"`, as a member's name appears in the text.
std::string needle_of(std::string_view key) { return fmt::format("\"{}\"", key); }

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// The string value of the first member named by `needle` (`"key"` then ':' and a string; space
// between them allowed), unescaped; none without one.
std::optional<std::string> top_text(std::string_view line, std::string_view needle) {
    for (auto at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
        auto i = skip_space(line, at + needle.size());
        if (i >= line.size() || line[i] != ':') continue;
        i = skip_space(line, i + 1);
        if (i >= line.size() || line[i] != '"') continue;
        const auto start = i + 1;
        bool escaped = false;
        for (auto j = start; j < line.size(); ++j) {
            if (line[j] == '\\') {
                escaped = true;
                ++j;
                continue;
            }
            if (line[j] != '"') continue;
            if (!escaped) return std::string(line.substr(start, j - start));
            auto decoded = json::parse(line.substr(start - 1, j - start + 2), nullptr, false);
            return decoded.is_string() ? std::optional(decoded.get<std::string>()) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Whether any key of the line names a secret (handlers::is_secret_key): one pass over its strings,
// a string followed by ':' being a key. A line without one needs no masking.
bool may_name_secret(std::string_view line) {
    // The closing quote of a string is the next quote after an even run of backslashes.
    const auto closing = [&](std::size_t from) {
        for (auto q = line.find('"', from); q != std::string_view::npos; q = line.find('"', q + 1)) {
            std::size_t slashes = 0;
            while (q - slashes > from && line[q - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return q;
        }
        return std::string_view::npos;
    };
    std::size_t i = 0;
    while ((i = line.find('"', i)) != std::string_view::npos) {
        const auto end = closing(i + 1);
        if (end == std::string_view::npos) return true;  // cut short: let the parser decide
        const auto after = skip_space(line, end + 1);
        if (after < line.size() && line[after] == ':' && handlers::is_secret_key(line.substr(i + 1, end - i - 1))) return true;
        i = end + 1;
    }
    return false;
}

void advance(Source& s) {
    s.head.clear();
    while (auto line = s.log.next()) {
        auto stamp = top_text(*line, s.time_needle);
        if (!stamp) continue;
        auto t = core::parse_rfc3339(*stamp);
        // A whole record at least in outline; the writers append each one with one write, so
        // only damage could cut one short, and its text is shown as it stands.
        if (!t || !line->starts_with('{') || !line->ends_with('}')) continue;
        s.head_time = *t;
        s.head_stamp = std::move(*stamp);
        s.head.assign(*line);
        return;
    }
}

std::vector<std::filesystem::path> redaction_files(const MethodCall& call) {
    std::filesystem::path current = call.home / "redaction" / "audit.jsonl";
    const auto& manager = call.records.get<RedactionDeps>().manager;
    if (manager && manager->paths().audit_log) current = *manager->paths().audit_log;
    auto rotated = current;
    rotated += ".1";
    return {rotated, current};
}

constexpr std::string_view SOURCES[] = {"security", "evolution", "redaction"};

Reply unified_log(MethodCall& call) {
    const auto& params = call.params.json();
    auto page = handlers::read_page(params, 100);
    if (!page) return Reply::error(std::move(page.error()));
    auto only = handlers::opt_text(params, "source");
    if (!only) return Reply::error(std::move(only.error()));
    if (*only && std::find(std::begin(SOURCES), std::end(SOURCES), **only) == std::end(SOURCES))
        return Reply::error(fmt::format("Invalid 'source' parameter: use security, evolution or redaction"));

    const auto& home = call.home;
    std::vector<Source> sources;
    auto wanted = [&](std::string_view name) { return !*only || **only == name; };
    if (wanted("security"))
        sources.push_back({"security", needle_of("timestamp"), true,
                           handlers::ReverseLog({home / security::SECURITY_AUDIT_FILE}), {}, {}, {}});
    if (wanted("evolution")) {
        const auto dir = handlers::evolution_events_dir(home);
        sources.push_back({"evolution", needle_of("timestamp"), true,
                           handlers::ReverseLog(dir, call.records.get<EventLogListing>().names(dir)), {}, {}, {}});
    }
    // Redaction records name tokens, never the values behind them.
    if (wanted("redaction"))
        sources.push_back({"redaction", needle_of("ts"), false, handlers::ReverseLog(redaction_files(call)), {}, {}, {}});
    for (auto& s : sources) advance(s);

    json entries = json::array();
    std::uint64_t skipped = 0;
    bool more = false;
    while (true) {
        Source* newest = nullptr;
        for (auto& s : sources)
            if (!s.head.empty() && (!newest || s.head_time > newest->head_time)) newest = &s;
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
        const auto& line = newest->head;
        // The record's own text: what it says beyond its trail and time is in there.
        json row = json::object();
        auto& fields = row.get_ref<json::object_t&>();
        if (newest->may_hold_secrets && may_name_secret(line)) {
            auto record = json::parse(line);
            handlers::mask_secrets(record);
            fields.emplace("line", record.dump());
        } else {
            fields.emplace("line", std::move(newest->head));
        }
        fields.emplace("source", newest->name);
        fields.emplace("timestamp", std::move(newest->head_stamp));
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

std::span<const MethodDef> audit_methods() { return rows_of<audit_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
