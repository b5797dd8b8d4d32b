/*
 * Scores one agent's recent audit events with two SQL aggregates over the audit index.
 * reliability_summary_for opens the index, syncs it and passes it to compute_reliability_summary,
 * which works out the window start, fetches the overall counts and the counts per event type, and
 * hands them to the small ratio functions. Those functions touch no database, so the values chosen
 * for an agent without events are decided there and not in SQL. Window requests from callers go
 * through effective_window_days first, which bounds them.
 */
#include "stores/evolution_reliability.hpp"

#include "core/log.hpp"
#include "core/time.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace vellomar::stores::evolution {

namespace {

constexpr std::string_view RELIABILITY_TARGET = "vellomar_gateway::evolution_events::reliability";

// The window has a lower bound only, compared as text. Without GROUP BY the query gives one row
// even when no event matches; COUNT is then 0 but each SUM is NULL, which int_or_zero turns into
// 0.
constexpr std::string_view AGGREGATE_SQL =
    "SELECT COUNT(*), SUM(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END), SUM(CASE WHEN event_type = "
    "'skill_activate' THEN 1 ELSE 0 END), SUM(CASE WHEN event_type = 'llm_fallback_triggered' THEN 1 ELSE 0 END) "
    "FROM audit_index WHERE agent_id = ?1 AND timestamp >= ?2";
// Gives one row per event type seen in the window, so a type without events is absent and does not
// pull the mean down.
constexpr std::string_view CONSISTENCY_SQL =
    "SELECT event_type, COUNT(*) AS total, SUM(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END) AS success_count "
    "FROM audit_index WHERE agent_id = ?1 AND timestamp >= ?2 GROUP BY event_type HAVING COUNT(*) > 0";

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Reads a NULL sum, or a value of another type, as 0.
std::int64_t int_or_zero(const core::Statement& st, int column) {
    return st.column_type(column) == core::Statement::ColumnType::Integer ? st.column_int(column) : 0;
}

}  // namespace

std::uint32_t effective_window_days(std::optional<std::int64_t> requested) {
    // Negative values must be caught before the clamp, which would turn -3 into 1 instead of the
    // default 7.
    if (!requested || *requested < 0) return DEFAULT_WINDOW_DAYS;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*requested, 1, MAX_WINDOW_DAYS));
}

std::uint32_t effective_window_days(std::optional<std::string_view> requested) {
    if (!requested) return DEFAULT_WINDOW_DAYS;
    // Parsing as unsigned refuses a minus sign, so "-3" falls back to 7 here, as it does in the
    // integer form. Empty text and "5x" get 7 as well.
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(requested->data(), requested->data() + requested->size(), v);
    // On overflow from_chars still moves past all the digits, so reaching the end means the text
    // was one huge number: "99999999999999999999" gives 365, while the same digits followed by a
    // letter give 7.
    if (ec == std::errc::result_out_of_range && end == requested->data() + requested->size()) return MAX_WINDOW_DAYS;
    if (ec != std::errc() || end != requested->data() + requested->size()) return DEFAULT_WINDOW_DAYS;
    // The cap at 366 comes before the signed cast. Without it 9223372036854775808 would turn
    // negative and get the default 7 rather than the maximum 365.
    return effective_window_days(std::optional<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(v, MAX_WINDOW_DAYS + 1))));
}

double consistency_from_rows(std::span<const ConsistencyRow> rows) {
    if (rows.empty()) return 1.0;
    double sum = 0;
    // Each type weighs the same however many events it has. With 9 of 10 and 0 of 1 the score is
    // (0.9 + 0) / 2 = 0.45, while the task success rate of the same events is 9 / 11, about 0.82.
    for (const auto& r : rows) sum += static_cast<double>(r.success_count) / static_cast<double>(std::max<std::int64_t>(r.total, 1));
    return clamp01(sum / static_cast<double>(rows.size()));
}

double task_success_rate_from_counts(std::int64_t total, std::int64_t successes) {
    return total == 0 ? 1.0 : clamp01(static_cast<double>(successes) / static_cast<double>(total));
}

double fallback_trigger_rate_from_counts(std::int64_t total, std::int64_t count) {
    return total == 0 ? 0.0 : clamp01(static_cast<double>(count) / static_cast<double>(total));
}

std::expected<ReliabilitySummary, std::string> compute_reliability_summary(AuditEventIndex& index,
                                                                           std::string_view agent_id,
                                                                           std::uint32_t window_days) {
    const auto now = index.clock()();
    // Timestamps hold nanoseconds since 1970 in 64 bits: about 292 years either way.
    const auto now_secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    const std::int64_t earliest = std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1;
    // This check must precede the subtraction below, which would otherwise overflow the nanosecond
    // count. With now_secs at 1700000000 and earliest at -9223372035, the quotient is 126427, so a
    // window of 126428 days is refused.
    if (static_cast<std::int64_t>(window_days) > (now_secs - earliest) / core::SECONDS_PER_DAY) {
        return std::unexpected(fmt::format("reliability window of {} days reaches before the earliest supported date",
                                           window_days));
    }
    ReliabilitySummary s;
    s.agent_id = std::string(agent_id);
    s.window_days = window_days;
    const auto since = core::to_rfc3339(now - std::chrono::seconds(std::int64_t{window_days} * core::SECONDS_PER_DAY));
    s.generated_at = core::to_rfc3339(index.clock()());

    return index.store().with([&](core::SqliteStore::Conn& conn) -> std::expected<ReliabilitySummary, std::string> {
        auto agg = conn.statement(AGGREGATE_SQL);
        if (!agg) return std::unexpected(fmt::format("reliability aggregate query: {}", agg.error().to_string()));
        (*agg)->bind_all(s.agent_id, since);
        // A false step would leave the four counts at 0, which scores like an agent without
        // events.
        auto row = (*agg)->step();
        if (!row) return std::unexpected(fmt::format("reliability aggregate query: {}", row.error().to_string()));
        std::int64_t total = 0, successes = 0, activations = 0, fallbacks = 0;
        if (*row) {
            total = int_or_zero(**agg, 0);
            successes = int_or_zero(**agg, 1);
            activations = int_or_zero(**agg, 2);
            fallbacks = int_or_zero(**agg, 3);
        }

        auto cons = conn.statement(CONSISTENCY_SQL);
        if (!cons) return std::unexpected(fmt::format("consistency query prepare: {}", cons.error().to_string()));
        (*cons)->bind_all(s.agent_id, since);
        std::vector<ConsistencyRow> rows;
        for (;;) {
            auto more = (*cons)->step();
            if (!more) return std::unexpected(fmt::format("consistency query execute: {}", more.error().to_string()));
            if (!*more) break;
            const auto& st = **cons;
            // A row of unexpected types is logged and left out of the mean; the remaining types
            // still count, and total, taken from the first query, is unaffected.
            if (st.column_type(0) != core::Statement::ColumnType::Text ||
                st.column_type(1) != core::Statement::ColumnType::Integer) {
                log::warn(RELIABILITY_TARGET, "consistency row error: {}", "unexpected column type");
                continue;
            }
            rows.push_back({st.column_text(0), st.column_int(1), int_or_zero(st, 2)});
        }
        s.consistency_score = consistency_from_rows(rows);
        s.task_success_rate = task_success_rate_from_counts(total, successes);
        // With no events this and the fallback rate are 0.0, while the two scores above are 1.0.
        s.skill_adoption_rate = fallback_trigger_rate_from_counts(total, activations);
        s.fallback_trigger_rate = fallback_trigger_rate_from_counts(total, fallbacks);
        s.total_events = total;
        return s;
    });
}

std::expected<ReliabilitySummary, std::string> reliability_summary_for(const std::filesystem::path& home,
                                                                       const std::filesystem::path& events_dir,
                                                                       std::string_view agent_id,
                                                                       std::uint32_t window_days, Clock clock) {
    auto index = AuditEventIndex::open(home, events_dir, std::move(clock));
    if (!index) return std::unexpected(std::move(index.error()));
    // Syncing before computing brings newly appended lines into the counts. After a failure the
    // summary may miss recent events, and only the log tells.
    if (auto synced = index->sync_from_files(); !synced) {
        log::warn(RELIABILITY_TARGET, "audit index sync failed (continuing with the stale index): {}", synced.error());
    }
    return compute_reliability_summary(*index, agent_id, window_days);
}

std::string to_json(const ReliabilitySummary& s) {
    nlohmann::ordered_json j;
    j["agent_id"] = s.agent_id;
    j["window_days"] = s.window_days;
    j["consistency_score"] = s.consistency_score;
    j["task_success_rate"] = s.task_success_rate;
    j["skill_adoption_rate"] = s.skill_adoption_rate;
    j["fallback_trigger_rate"] = s.fallback_trigger_rate;
    j["total_events"] = s.total_events;
    j["generated_at"] = s.generated_at;
    // The replace handler writes U+FFFD for bytes that are not UTF-8, so an odd agent_id cannot
    // make dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellomar::stores::evolution
