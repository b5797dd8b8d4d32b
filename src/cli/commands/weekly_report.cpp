/*
 * Gathers one report over a home's agents and delivers it to stdout or a file. The command calls
 * the collector, which opens whichever stores exist, scans the agents and joins cost, task
 * activity and reliability into one row per agent before sorting the rows. A failing cost or
 * activity query ends the whole report, while a failing reliability query only leaves that agent's
 * scores out. The finished data then goes to one of two renderers, which read nothing but that
 * data.
 */
#include "cli/commands/weekly_report.hpp"

#include "agent/agent_registry.hpp"
#include "cli/home.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "stores/evolution_logger.hpp"
#include "stores/evolution_query.hpp"
#include "stores/cost_telemetry.hpp"
#include "stores/task_store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;
namespace ct = stores;
namespace ev = stores::evolution;
using ordered = nlohmann::ordered_json;

constexpr std::string_view WEEKLY_REPORT_TARGET = "vellomar_cli::weekly_report";
// Largest window in days. cost_of asks for twice the window, so 365 makes it reach back 730 days.
constexpr std::uint32_t MAX_DAYS = 365;

bool store_exists(const fs::path& path) {
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as absent, and
    // so does a directory of that name.
    return fs::is_regular_file(path, ec);
}

// The three stores the report reads; each is null when the home has no such file.
struct Stores {
    std::shared_ptr<ct::CostTelemetry> cost;
    std::shared_ptr<stores::TaskStore> tasks;
    std::optional<ev::AuditEventIndex> audit;
};

// Each store is opened only after its file is found, so a missing one stays null and the later
// steps treat it as empty. A file that exists but does not open is an error, since a report with
// silent zeros would look like an idle agent.
std::expected<Stores, core::Error> open_stores(const fs::path& home, const Clock& clock) {
    Stores s;
    if (const auto path = home / "cost_telemetry.db"; store_exists(path)) {
        auto opened = ct::CostTelemetry::open(path, clock);
        if (!opened) return std::unexpected(core::Error::gateway(opened.error()));
        s.cost = std::move(*opened);
    }
    if (store_exists(home / "tasks.db")) {
        auto opened = stores::TaskStore::open(home);
        if (!opened) return std::unexpected(core::Error::gateway(opened.error()));
        s.tasks = std::move(*opened);
    }
    if (store_exists(home / ev::AUDIT_INDEX_FILE)) {
        auto opened = ev::AuditEventIndex::open(home, ev::resolve_default_dir(), clock);
        if (!opened) return std::unexpected(core::Error::gateway(opened.error()));
        // Brings the index up to date with the event files before it is queried. A failure here is
        // only logged, and the index is still used as it stands.
        if (auto synced = opened->sync_from_files(); !synced)
            log::emit(log::Level::Warn, WEEKLY_REPORT_TARGET, "weekly-report: audit index sync failed (continuing with empty index)",
                      {{"error", synced.error()}});
        s.audit.emplace(std::move(*opened));
    }
    return s;
}

// Unsigned subtraction that stops at zero instead of wrapping: (150, 100) gives 50 and (90, 100)
// gives 0.
std::uint64_t minus_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The telemetry is asked only for windows that end now, so the previous window is found by
// subtraction: the double window less the current one. With days = 7, 100 requests in 168 hours
// and 150 in 336 hours give 50 for the week before. Without telemetry the defaults of
// AgentCostMetrics are returned, cache health "degraded" included.
std::expected<AgentCostMetrics, core::Error> cost_of(ct::CostTelemetry* telemetry, std::string_view agent, std::uint32_t days) {
    AgentCostMetrics m;
    if (!telemetry) return m;
    const auto hours = static_cast<std::int64_t>(days) * 24;
    auto current = telemetry->summary_by_agent(agent, hours);
    if (!current) return std::unexpected(core::Error::gateway(current.error()));
    auto both = telemetry->summary_by_agent(agent, hours * 2);
    if (!both) return std::unexpected(core::Error::gateway(both.error()));
    const auto& c = current->summary;
    m.requests_current = c.total_requests;
    // The two sums come from separate queries, so the subtraction is floored in case the second
    // one reports less than the first.
    m.requests_previous = minus_floor0(both->summary.total_requests, c.total_requests);
    m.input_tokens = c.total_input_tokens;
    m.output_tokens = c.total_output_tokens;
    m.cache_read_tokens = c.total_cache_read_tokens;
    m.cache_creation_tokens = c.total_cache_creation_tokens;
    m.cost_millicents = c.total_cost_millicents;
    m.cost_millicents_previous = minus_floor0(both->summary.total_cost_millicents, c.total_cost_millicents);
    m.cache_efficiency = c.avg_cache_efficiency;
    m.cache_health = current->cache_health;
    return m;
}

// What an index without events gives: the scores of an agent that did nothing.
ev::ReliabilitySummary no_events(std::string_view agent, std::uint32_t days, core::Timestamp now) {
    ev::ReliabilitySummary s;
    s.agent_id = agent;
    s.window_days = days;
    s.generated_at = core::to_rfc3339(now);
    return s;
}

std::string json_time(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::AutoSi, true); }

ordered cost_json(const AgentCostMetrics& c) {
    // JSON has no NaN or infinity, so a cache efficiency that is not finite is written as null.
    return ordered{{"requests_current", c.requests_current},
                   {"requests_previous", c.requests_previous},
                   {"input_tokens", c.input_tokens},
                   {"output_tokens", c.output_tokens},
                   {"cache_read_tokens", c.cache_read_tokens},
                   {"cache_creation_tokens", c.cache_creation_tokens},
                   {"cost_millicents", c.cost_millicents},
                   {"cost_millicents_previous", c.cost_millicents_previous},
                   {"cache_efficiency", std::isfinite(c.cache_efficiency) ? ordered(c.cache_efficiency) : ordered(nullptr)},
                   {"cache_health", c.cache_health}};
}

ordered activity_json(const ActivityMetrics& a) {
    // Starts as an object so that an agent without activity gives {} rather than null. The source
    // map is sorted, so the event types come out in key order.
    ordered by_type = ordered::object();
    for (const auto& [type, count] : a.by_event_type) by_type[type] = count;
    return ordered{{"by_event_type", std::move(by_type)}, {"total", a.total}, {"truncated", a.truncated}};
}

}  // namespace

std::expected<ActivityMetrics, std::string> collect_activity(stores::TaskStore& store, std::string_view agent,
                                                             core::Timestamp window_start) {
    // One page from offset 0 and no further paging, so an agent with more rows than the limit is
    // counted from its newest rows only.
    auto page = store.list_activity(std::string(agent), std::nullopt, ACTIVITY_ROW_LIMIT, 0);
    if (!page) return std::unexpected(page.error());
    ActivityMetrics m;
    for (const auto& row : page->activities) {
        auto at = core::parse_rfc3339(row.timestamp);
        // An unreadable time only drops its own row; the scan goes on with the next one.
        if (!at) continue;
        // Stopping here relies on the rows coming newest first. A row exactly at the window's
        // start still counts.
        if (*at < window_start) break;
        ++m.by_event_type[row.event_type];
        ++m.total;
    }
    // Judged by the rows returned, not by the rows counted, so skipped rows and those past the
    // window's start are included.
    m.truncated = std::ssize(page->activities) >= ACTIVITY_ROW_LIMIT;
    return m;
}

std::expected<ReportData, core::Error> collect(const fs::path& home, std::uint32_t days, const std::optional<std::string>& agent,
                                               Clock clock) {
    if (days < 1 || days > MAX_DAYS) return std::unexpected(core::Error::config("weekly-report --days must be in [1, 365]"));
    auto stores = open_stores(home, clock);
    if (!stores) return std::unexpected(stores.error());

    // Must outlive the loop below, because the agents vector holds plain pointers handed out by
    // this registry.
    agent::AgentRegistry registry(home / "agents");
    std::vector<const agent::LoadedAgent*> agents;
    std::error_code ec;
    // A home without an agents directory gives a report with no agents rather than an error.
    if (fs::exists(home / "agents", ec)) {
        if (auto scanned = registry.scan(); !scanned)
            return std::unexpected(core::Error::agent(fmt::format("load agents: {}", scanned.error().to_string())));
        agents = registry.list();
    }

    ReportData report;
    report.days = days;
    // Taken before the name filter, so a report on one agent still states how many are registered.
    report.total_agents_registered = agents.size();
    // The clock is read once here, so the end of the window and the generation time are equal and
    // the start is measured from the same instant: 7 days is 604800 seconds earlier.
    report.generated_at = clock();
    report.window_end = report.generated_at;
    report.window_start = report.generated_at - std::chrono::seconds(std::int64_t{days} * 86400);

    for (const auto* a : agents) {
        const auto& info = a->config.agent;
        if (agent && info.name != *agent) continue;
        AgentReport r{.name = info.name,
                      .display_name = info.display_name,
                      .role = std::string(core::debug_name(info.role)),
                      .status = std::string(core::debug_name(info.status))};
        auto cost = cost_of(stores->cost.get(), info.name, days);
        if (!cost) return std::unexpected(cost.error());
        r.cost = std::move(*cost);
        if (stores->tasks) {
            auto activity = collect_activity(*stores->tasks, info.name, report.window_start);
            if (!activity) return std::unexpected(core::Error::gateway(activity.error()));
            r.activity = std::move(*activity);
        }
        // Two different gaps: a home without an audit index gets a summary with zero events, while
        // a summary that failed to compute leaves the optional empty, which becomes null in the
        // JSON.
        if (stores->audit) {
            auto summary = ev::compute_reliability_summary(*stores->audit, info.name, days);
            if (summary) r.reliability = std::move(*summary);
            else
                log::emit(log::Level::Warn, WEEKLY_REPORT_TARGET, "reliability summary failed",
                          {{"agent", info.name}, {"error", summary.error()}});
        } else {
            r.reliability = no_events(info.name, days, report.generated_at);
        }
        // One sign of life from any of the three sources is enough: 0 requests and 3 task events
        // still make the agent active.
        const bool active = r.cost.requests_current > 0 || r.activity.total > 0 || (r.reliability && r.reliability->total_events > 0);
        if (active) ++report.total_agents_active;
        if (r.activity.truncated) report.activity_truncated = true;
        report.agents.push_back(std::move(r));
    }
    // The Markdown ranking takes the first rows as they stand, so this order decides who appears
    // in it. Equal request counts fall back to the name.
    std::ranges::stable_sort(report.agents, [](const AgentReport& x, const AgentReport& y) {
        if (x.cost.requests_current != y.cost.requests_current) return x.cost.requests_current > y.cost.requests_current;
        return x.name < y.name;
    });
    return report;
}

std::string to_json(const ReportData& report) {
    ordered agents = ordered::array();
    for (const auto& a : report.agents)
        agents.push_back(ordered{{"name", a.name},
                                 {"display_name", a.display_name},
                                 {"role", a.role},
                                 {"status", a.status},
                                 {"cost", cost_json(a.cost)},
                                 {"activity", activity_json(a.activity)},
                                 {"reliability", a.reliability ? ordered::parse(ev::to_json(*a.reliability)) : ordered(nullptr)}});
    ordered out{{"generated_at", json_time(report.generated_at)},
                {"window_start", json_time(report.window_start)},
                {"window_end", json_time(report.window_end)},
                {"days", report.days},
                {"total_agents_registered", report.total_agents_registered},
                {"total_agents_active", report.total_agents_active},
                {"agents", std::move(agents)},
                {"activity_truncated", report.activity_truncated}};
    return out.dump(2, ' ', false, ordered::error_handler_t::replace);
}

}  // namespace vellomar::cli::commands

namespace vellomar::cli::commands {

CommandResult weekly_report_command(const Cli& cli) {
    const auto& args = std::get<WeeklyReport>(cli.command);
    auto report = commands::collect(vellomar_home(), args.days, args.agent);
    if (!report) return std::unexpected(CommandError(report.error()));
    // Only the exact text "json" selects JSON; every other format value gives Markdown.
    const auto text = args.format == "json" ? commands::to_json(*report) : commands::render_markdown(*report);
    if (args.output) {
        // Temp file and rename: a reader never sees half a report, and a failed write keeps the old one.
        if (auto written = core::atomic_write(*args.output, text, {.mode = 0644}); !written)
            return std::unexpected(CommandError(core::Error::io(written.error().detail())));
        // Goes to stderr, so stdout carries nothing but a report.
        fmt::print(stderr, "Report written to {}\n", args.output->string());
        return {};
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace vellomar::cli::commands
