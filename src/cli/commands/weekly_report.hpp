// `vellomar weekly-report`: each agent's model calls and cost against the window before, its task
// activity by kind and its reliability scores, gathered from the home's cost telemetry, task
// board and audit index and written as zh-TW Markdown or as JSON. The collector only reads: a
// store the home does not have counts as empty and is not created.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "core/time.hpp"
#include "stores/evolution_reliability.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::stores {
class TaskStore;
}

namespace vellomar::cli::commands {

// One activity query per agent reads at most this many rows.
inline constexpr std::int64_t ACTIVITY_ROW_LIMIT = 10000;

struct AgentCostMetrics {
    std::uint64_t requests_current = 0;
    std::uint64_t requests_previous = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cost_millicents = 0;  // 1/100,000 of a dollar
    std::uint64_t cost_millicents_previous = 0;
    double cache_efficiency = 0.0;
    std::string cache_health = "degraded";
};

struct ActivityMetrics {
    std::map<std::string, std::uint64_t> by_event_type;
    std::uint64_t total = 0;
    bool truncated = false;  // the query returned its whole row limit
};

struct AgentReport {
    std::string name;
    std::string display_name;
    std::string role;    // "Main", "TeamLeader", ...
    std::string status;  // "Active", "Paused", "Terminated"
    AgentCostMetrics cost;
    ActivityMetrics activity;
    std::optional<stores::evolution::ReliabilitySummary> reliability;  // none when it could not be computed
};

struct ReportData {
    core::Timestamp generated_at{};
    core::Timestamp window_start{};
    core::Timestamp window_end{};
    std::uint32_t days = 7;
    std::uint64_t total_agents_registered = 0;
    std::uint64_t total_agents_active = 0;
    std::vector<AgentReport> agents;  // most current requests first, then by name
    bool activity_truncated = false;
};

using Clock = std::function<core::Timestamp()>;

// Refuses a window outside 1..365 before any store is opened. `agent` keeps only the agent whose
// [agent] name is exactly that text.
std::expected<ReportData, core::Error> collect(const std::filesystem::path& home, std::uint32_t days,
                                               const std::optional<std::string>& agent, Clock clock = core::now_utc);

// The agent's activity rows, newest first, counted until the first one older than the window;
// rows whose time does not read are skipped.
std::expected<ActivityMetrics, std::string> collect_activity(stores::TaskStore& store, std::string_view agent,
                                                             core::Timestamp window_start);

// Indented JSON, members in declaration order, times as RFC 3339 with "Z".
std::string to_json(const ReportData& report);

// The zh-TW Markdown document; a pure function of the data.
std::string render_markdown(const ReportData& report);

// 1234567 -> "1,234,567".
std::string fmt_num(std::uint64_t n);
// "+50.0%", "-25.0%", "+0.0%"; against 0: "new" when current > 0, else an em dash.
std::string fmt_delta(std::uint64_t current, std::uint64_t previous);
// "%Y-%m-%d" in UTC.
std::string format_date(core::Timestamp t);

}  // namespace vellomar::cli::commands

namespace vellomar::cli::commands {
CommandResult weekly_report_command(const Cli& cli);
}
