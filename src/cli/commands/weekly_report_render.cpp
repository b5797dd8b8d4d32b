/*
 * Turns collected report data into the Markdown document, with the number formats it needs. The
 * document is built by appending to one string in reading order: header, totals, ranking, one
 * section per agent, then the sources and a warning if a scan hit its limit. Agents are shown in
 * the order they arrive, so the ranking depends on the collector having sorted them.
 */
#include "cli/commands/weekly_report.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::cli::commands {

namespace {

// Cost units are 1/100,000 of a dollar.
std::string dollars(std::uint64_t units) { return fmt::format("${:.2f}", static_cast<double>(units) / 100000.0); }

// Takes a fraction, not a percentage, and leaves the sign to the caller: 0.875 gives "87.5".
std::string percent(double fraction) { return fmt::format("{:.1f}", fraction * 100.0); }

// Sums over the agents in the report. When the report was filtered to one agent, these are that
// agent's figures alone.
struct Totals {
    std::uint64_t requests = 0, requests_previous = 0, cost = 0, cost_previous = 0, input = 0, output = 0, activity = 0;
};

Totals totals_of(const std::vector<AgentReport>& agents) {
    Totals t;
    for (const auto& a : agents) {
        t.requests += a.cost.requests_current;
        t.requests_previous += a.cost.requests_previous;
        t.cost += a.cost.cost_millicents;
        t.cost_previous += a.cost.cost_millicents_previous;
        t.input += a.cost.input_tokens;
        t.output += a.cost.output_tokens;
        t.activity += a.activity.total;
    }
    return t;
}

// Appends one agent's section to the string, ending with a blank line so that the next heading
// starts a new block.
void render_agent(std::string& out, const AgentReport& a) {
    const auto& c = a.cost;
    out += fmt::format("### {} ({})\n\n", a.name, a.display_name);
    out += fmt::format("- **角色 / 狀態**：{} / {}\n", a.role, a.status);
    out += fmt::format("- **API 呼叫**：{} 次（上週 {}，{}）\n", fmt_num(c.requests_current), fmt_num(c.requests_previous),
                       fmt_delta(c.requests_current, c.requests_previous));
    out += fmt::format("- **Token**：input {} / output {} / cache_read {} / cache_creation {}\n", fmt_num(c.input_tokens),
                       fmt_num(c.output_tokens), fmt_num(c.cache_read_tokens), fmt_num(c.cache_creation_tokens));
    out += fmt::format("- **快取效率**：{}%（{}）\n", percent(c.cache_efficiency), c.cache_health);
    out += fmt::format("- **估算成本**：{}（上週 {}，{}）\n", dollars(c.cost_millicents), dollars(c.cost_millicents_previous),
                       fmt_delta(c.cost_millicents, c.cost_millicents_previous));
    // A total above zero means that at least one event type was counted, so the brackets are not
    // empty. The pairs follow the map's key order, such as "a=2, b=1".
    if (a.activity.total != 0) {
        std::string pairs;
        for (const auto& [type, count] : a.activity.by_event_type) {
            if (!pairs.empty()) pairs += ", ";
            pairs += fmt::format("{}={}", type, count);
        }
        out += fmt::format("- **任務活動**：總計 {} 件（{}）\n", fmt_num(a.activity.total), pairs);
    } else {
        out += "- **任務活動**：（無）\n";
    }
    // A summary with zero events still prints its scores; the other line is for an agent whose
    // summary is absent altogether.
    if (const auto& r = a.reliability)
        out += fmt::format("- **可靠性**：success={}% / consistency={}% / skill_adoption={}% / fallback={}% （{} 事件）\n",
                           percent(r->task_success_rate), percent(r->consistency_score), percent(r->skill_adoption_rate),
                           percent(r->fallback_trigger_rate), r->total_events);
    else
        out += "- **可靠性**：（無 audit 資料）\n";
    out += "\n";
}

}  // namespace

std::string fmt_num(std::uint64_t n) {
    const auto digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left); i > 0 keeps 123456 from
        // starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string fmt_delta(std::uint64_t current, std::uint64_t previous) {
    // Handled first because the division below needs a previous value other than zero.
    if (previous == 0) return current > 0 ? "new" : "\u2014";
    // Both counts become doubles before the subtraction, since an unsigned difference would wrap
    // on a fall: 30 against 40 is -10 / 40, so -25.0%.
    const double change = (static_cast<double>(current) - static_cast<double>(previous)) / static_cast<double>(previous) * 100.0;
    // Only the plus sign is added by hand; a negative number brings its own minus.
    return fmt::format("{}{:.1f}%", change >= 0 ? "+" : "", change);
}

std::string format_date(core::Timestamp t) { return core::utc_date(t); }

std::string render_markdown(const ReportData& r) {
    std::string out = "# Vellomar Agent 週報\n\n";
    out += fmt::format("- **統計區間**：{} ~ {}（過去 {} 天）\n", format_date(r.window_start), format_date(r.window_end), r.days);
    out += fmt::format("- **產出時間**：{}\n", core::to_rfc3339(r.generated_at));
    out += fmt::format("- **註冊 Agent 數**：{}（本期有活動：{}）\n\n", r.total_agents_registered, r.total_agents_active);

    // The changes in this table are worked out from the sums, not averaged over agents: 100 to 150
    // and 0 to 50 together make 200 against 100, so +100.0%.
    const auto t = totals_of(r.agents);
    out += "## 總覽\n\n";
    out += "| 指標 | 數值 | 上週 | 變化 |\n";
    out += "|---|---:|---:|---:|\n";
    out += fmt::format("| API 呼叫總次數 | {} | {} | {} |\n", fmt_num(t.requests), fmt_num(t.requests_previous),
                       fmt_delta(t.requests, t.requests_previous));
    out += fmt::format("| 估算成本 (USD) | {} | {} | {} |\n", dollars(t.cost), dollars(t.cost_previous), fmt_delta(t.cost, t.cost_previous));
    out += fmt::format("| Input Token | {} | \u2014 | \u2014 |\n", fmt_num(t.input));
    out += fmt::format("| Output Token | {} | \u2014 | \u2014 |\n", fmt_num(t.output));
    out += fmt::format("| 任務活動事件總數 | {} | \u2014 | \u2014 |\n\n", fmt_num(t.activity));

    constexpr std::size_t TOP = 5;
    // The heading names the number of rows up to five: 3 agents give 3 and 12 give 5. The lower
    // bound keeps it at 1 for an empty report.
    out += fmt::format("## Top {} 高頻使用 Agent\n\n", std::clamp<std::size_t>(r.agents.size(), 1, TOP));
    if (r.agents.empty()) {
        out += "_（區間內無 Agent 資料）_\n\n";
    } else {
        out += "| 排名 | Agent | 呼叫次數 | Token (in/out) | 成本 (USD) | WoW |\n";
        out += "|---:|---|---:|---|---:|---:|\n";
        // Bounded by the list as well as by TOP, so fewer than five agents are not read past the
        // end.
        for (std::size_t i = 0; i < std::min(TOP, r.agents.size()); ++i) {
            const auto& a = r.agents[i];
            out += fmt::format("| {} | {} | {} | {} / {} | {} | {} |\n", i + 1, a.name, fmt_num(a.cost.requests_current),
                               fmt_num(a.cost.input_tokens), fmt_num(a.cost.output_tokens), dollars(a.cost.cost_millicents),
                               fmt_delta(a.cost.requests_current, a.cost.requests_previous));
        }
        out += "\n";
    }

    out += "## 各 Agent 詳細報告\n\n";
    if (r.agents.empty()) out += "_（無資料）_\n\n";
    for (const auto& a : r.agents) render_agent(out, a);

    out += "---\n\n";
    out += "**資料來源**：\n";
    out += "- `~/.vellomar/cost_telemetry.db`（CostTelemetry）\n";
    out += "- `~/.vellomar/tasks.db`（TaskStore activity）\n";
    out += "- `~/.vellomar/audit_index.db`（Evolution Events reliability）\n";
    if (r.activity_truncated)
        out += fmt::format("\n> \u26a0\ufe0f  部分 Agent 的活動掃描達到 {} 列上限，週初的事件可能未完全納入。\n", ACTIVITY_ROW_LIMIT);
    return out;
}

}  // namespace vellomar::cli::commands
