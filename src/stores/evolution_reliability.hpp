// One agent's audit events of the last N days condensed into four scores between 0 and 1: how
// consistently each kind of task succeeds, how often events succeed overall, how often skills
// get activated and how often the model fallback triggers. Shown by the reliability MCP tool,
// the dashboard, GET /api/reliability/summary and the weekly report.
#pragma once

#include "stores/evolution_query.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::stores::evolution {

struct ReliabilitySummary {
    std::string agent_id;
    std::uint32_t window_days = 7;
    double consistency_score = 1.0;      // mean per-event-type success rate
    double task_success_rate = 1.0;      // successful events over all events
    double skill_adoption_rate = 0.0;    // skill_activate events over all events
    double fallback_trigger_rate = 0.0;  // llm_fallback_triggered events over all events
    std::int64_t total_events = 0;
    std::string generated_at;  // RFC 3339 UTC
};

inline constexpr std::uint32_t DEFAULT_WINDOW_DAYS = 7;
inline constexpr std::uint32_t MAX_WINDOW_DAYS = 365;

// The window a request asks for: 7 when absent or not a non-negative integer, 0 becomes 1, more
// than 365 becomes 365. The text form reads a query-string or argument value.
std::uint32_t effective_window_days(std::optional<std::int64_t> requested);
std::uint32_t effective_window_days(std::optional<std::string_view> requested);

struct ConsistencyRow {
    std::string event_type;
    std::int64_t total = 0;
    std::int64_t success_count = 0;
};

// 1.0 for no rows, else the mean of success_count / max(total, 1); clamped to 0..1.
double consistency_from_rows(std::span<const ConsistencyRow> rows);
// 1.0 for total 0, else successes / total.
double task_success_rate_from_counts(std::int64_t total, std::int64_t successes);
// 0.0 for total 0, else count / total (also the skill adoption rate).
double fallback_trigger_rate_from_counts(std::int64_t total, std::int64_t count);

// On an open (and already synced) index; the window starts window_days x 86400 seconds before
// the index's clock, inclusive. A window reaching past the representable dates is an error.
std::expected<ReliabilitySummary, std::string> compute_reliability_summary(AuditEventIndex& index,
                                                                           std::string_view agent_id,
                                                                           std::uint32_t window_days);

// What a reader of the summary does: opens audit_index.db in `home` over the audit files in
// `events_dir` (resolve_default_dir() in the default layout), syncs it (a failed sync is logged
// and the stale index used), then computes. Blocking (SQLite and file reads): a handler on an
// I/O thread calls it through core::on_blocking_pool. The error text is what the caller
// answers with (open failure, query failure, a window out of range).
//
//     auto days = effective_window_days(request.query("days"));
//     auto s = co_await core::on_blocking_pool([&] {
//         return reliability_summary_for(ctx.home, resolve_default_dir(), agent_id, days);
//     });
//     if (s) body = to_json(*s);
std::expected<ReliabilitySummary, std::string> reliability_summary_for(const std::filesystem::path& home,
                                                                       const std::filesystem::path& events_dir,
                                                                       std::string_view agent_id,
                                                                       std::uint32_t window_days,
                                                                       Clock clock = core::now_utc);

// {"agent_id":..,"window_days":..,"consistency_score":..,"task_success_rate":..,
//  "skill_adoption_rate":..,"fallback_trigger_rate":..,"total_events":..,"generated_at":..}
std::string to_json(const ReliabilitySummary& summary);

}  // namespace vellomar::stores::evolution
