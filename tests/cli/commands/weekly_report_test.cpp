// `vellomar weekly-report`: the number forms, the Markdown document for fixed data, the collector
// on a seeded home under a fixed clock, and the command's options as a built program.
#include "cli/commands/command_runner.hpp"
#include "cli/commands/weekly_report.hpp"
#include "core/sqlite.hpp"
#include "stores/cost_telemetry.hpp"
#include "stores/evolution_query.hpp"
#include "stores/task_store.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::test {
namespace {

namespace fs = std::filesystem;
namespace wr = cli::commands;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so the text must be valid RFC 3339.
core::Timestamp utc_at(std::string_view text) { return *core::parse_rfc3339(text); }
// Stands in for the clock in each collect call below, so windows and expected dates stay the same
// whatever day the tests run. With 7 days the current window starts at 2026-05-03T12:00:00Z and
// the previous one at 2026-04-26T12:00:00Z.
const core::Timestamp NOW = utc_at("2026-05-10T12:00:00Z");
// Row times are offsets from NOW, so moving NOW moves the seeded rows with it; only times written
// out as literals would then need editing.
std::string before_now(std::chrono::seconds s) { return core::to_rfc3339(NOW - s); }

// The template uses numbered arguments because the name appears twice, as the name and in the
// trigger. It contains no literal braces; one added later would have to be doubled for fmt.
std::string report_agent_toml(std::string_view name, std::string_view display, std::string_view role, std::string_view status = "active") {
    return fmt::format(
        "[agent]\ndisplay_name = \"{1}\"\nicon = \"*\"\nname = \"{0}\"\nreports_to = \"\"\nrole = \"{2}\"\nstatus = \"{3}\"\n"
        "trigger = \"@{0}\"\n\n[budget]\nhard_stop = true\nmonthly_limit_cents = 2000\nwarn_threshold_percent = 80\n\n"
        "[container]\nadditional_mounts = []\nmax_concurrent = 2\nreadonly_project = true\ntimeout_ms = 1800000\n\n"
        "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n\n"
        "[heartbeat]\ncron = \"\"\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\n\n"
        "[model]\naccount_pool = [\"main\"]\nfallback = \"claude-haiku-4-5\"\npreferred = \"claude-sonnet-4-6\"\n\n"
        "[permissions]\nallowed_channels = []\ncan_create_agents = false\ncan_modify_own_skills = true\ncan_modify_own_soul = false\n"
        "can_schedule_tasks = false\ncan_send_cross_agent = true\n",
        name, display, role, status);
}

// Runs the statements in one transaction, so even ten thousand inserts cost a single commit. The
// tables must already exist, which is why callers open the matching store first. A failed ASSERT
// leaves only this helper, not the calling test, and it does so before COMMIT, so none of the rows
// are kept.
void exec_all(const fs::path& db_path, const std::vector<std::string>& statements) {
    auto db = core::Db::open(db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("BEGIN"));
    for (const auto& s : statements) ASSERT_TRUE(db->exec(s)) << s;
    ASSERT_TRUE(db->exec("COMMIT"));
}

// Each row carries 10 cache-read and 5 cache-creation tokens, so two rows in a window add up to
// the 20 and 10 expected in the report. The one eff value fills both cache_efficiency and
// cache_hit_rate.
std::string cost_row(std::string_view agent, std::int64_t input, std::int64_t output, double eff, std::int64_t cost, std::string_view when) {
    return fmt::format("INSERT INTO token_usage (agent_id, request_type, model, input_tokens, cache_read_tokens, cache_creation_tokens, "
                       "output_tokens, cache_efficiency, cost_millicents, cache_hit_rate, cache_savings_millicents, created_at) "
                       "VALUES ('{}', 'chat', 'm', {}, 10, 5, {}, {}, {}, {}, 0, '{}')",
                       agent, input, output, eff, cost, eff, when);
}

std::string activity_row(int id, std::string_view agent, std::string_view type, std::string_view when) {
    return fmt::format("INSERT INTO activity (id, event_type, agent_id, summary, timestamp) VALUES ('a{}', '{}', '{}', 's', '{}')", id, type,
                       agent, when);
}

// Doubled braces are fmt escapes for single ones, so metadata comes out as an empty object. The
// trailing newline lets calls be concatenated into a JSONL file.
std::string audit_line(std::string_view ts, std::string_view type, std::string_view agent, std::string_view outcome) {
    return fmt::format(R"({{"timestamp":"{}","event_type":"{}","agent_id":"{}","outcome":"{}","metadata":{{}}}})", ts, type, agent,
                       outcome) +
           "\n";
}

// Three agents: alpha busy in both windows, beta busy only before, gamma idle; their activity
// includes a row whose time does not read and a row listed after the first old one.
void seed_report_home(const TempHome& home) {
    // The three role spellings cover how the report names them: main becomes Main, team-leader
    // becomes TeamLeader and qa becomes Qa.
    home.write("agents/alpha/agent.toml", report_agent_toml("alpha", "Alpha", "main"));
    home.write("agents/beta/agent.toml", report_agent_toml("beta", "Beta", "team-leader", "paused"));
    home.write("agents/gamma/agent.toml", report_agent_toml("gamma", "Gamma", "qa"));

    // Opening the store creates the database and its schema; the temporary is gone by the end of
    // the statement, before exec_all opens the same file.
    ASSERT_TRUE(stores::CostTelemetry::open(home / "cost_telemetry.db"));
    // The first two rows fall in the current 7 days, the last two in the 7 before. Alpha's 30000 +
    // 60000 millicents print as $0.90 against $0.50, or +80.0%. The previous total is 50000 +
    // 1234567 = 1284567, printed as $12.85. Alpha's efficiency is the plain mean of 0.8 and 0.6,
    // 70.0%; weighting by input tokens would give 66.7%.
    exec_all(home / "cost_telemetry.db", {
                                             cost_row("alpha", 1000, 200, 0.8, 30000, before_now(24h)),
                                             cost_row("alpha", 2000, 300, 0.6, 60000, before_now(48h)),
                                             cost_row("alpha", 1500, 100, 0.7, 50000, before_now(24h * 8)),
                                             cost_row("beta", 700, 70, 0.2, 1234567, before_now(24h * 10)),
                                         });
    ASSERT_TRUE(stores::TaskStore::open(home.path()));
    // Only rows 1 to 3 are counted, giving comment=1 and task_created=2. Row 4 is skipped without
    // ending the scan. Row 5 falls before the 12:00Z window start and ends it, so row 6 is left
    // out although 11:00 at offset -12:00 is 23:00Z, inside the window.
    exec_all(home / "tasks.db", {
                                    activity_row(1, "alpha", "task_created", before_now(1h)),
                                    activity_row(2, "alpha", "comment", before_now(2h)),
                                    activity_row(3, "alpha", "task_created", before_now(24h * 3)),
                                    activity_row(4, "alpha", "task_created", "yesterday-ish"),
                                    activity_row(5, "alpha", "task_created", "2026-05-03T11:30:00+00:00"),  // 30 minutes too old
                                    activity_row(6, "alpha", "comment", "2026-05-03T11:00:00-12:00"),       // inside, but listed after
                                    activity_row(7, "beta", "comment", before_now(24h * 9)),
                                });
    ASSERT_TRUE(stores::evolution::AuditEventIndex::open(home.path()));
    // These lines are written after the index was opened, so the expected count of 3 events also
    // shows that collecting brings new JSONL lines into the index. Two successes in three give
    // 66.7%, and two skill_activate events in three give the same adoption rate. The 75.0%
    // consistency equals the mean of the per-type success rates, 0.5 and 1.0.
    home.write("evolution/events/2026-05-09.jsonl", audit_line(before_now(24h), "skill_activate", "alpha", "success") +
                                                        audit_line(before_now(23h), "skill_activate", "alpha", "failure") +
                                                        audit_line(before_now(22h), "security_scan", "alpha", "success"));
}

TEST(WeeklyReportFormats, NumbersChangesAndDates) {
    // 999 and 1000 sit on either side of the first separator; 1234567 needs two.
    const std::pair<std::uint64_t, std::string_view> nums[] = {{0, "0"}, {100, "100"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
    for (const auto& [n, want] : nums) EXPECT_EQ(wr::fmt_num(n), want);
    // Each entry is current, previous, expected text. A previous value of 0 has no percentage, so
    // it gives "new" when there is something now and a dash when both are 0. An unchanged value
    // still carries a plus sign.
    const std::tuple<std::uint64_t, std::uint64_t, std::string_view> deltas[] = {
        {150, 100, "+50.0%"}, {50, 100, "-50.0%"}, {100, 100, "+0.0%"}, {5, 0, "new"}, {0, 0, "\u2014"}, {225, 200, "+12.5%"}, {97, 100, "-3.0%"}};
    for (const auto& [cur, prev, want] : deltas) EXPECT_EQ(wr::fmt_delta(cur, prev), want) << cur << " vs " << prev;
    // The last second of a day must keep its own date rather than round up to the next.
    EXPECT_EQ(wr::format_date(utc_at("2025-03-07T23:59:59Z")), "2025-03-07");
}

const std::string FOOTER = "---\n\n**資料來源**：\n- `~/.vellomar/cost_telemetry.db`（CostTelemetry）\n- `~/.vellomar/tasks.db`（TaskStore "
                           "activity）\n- `~/.vellomar/audit_index.db`（Evolution Events reliability）\n";

TEST(WeeklyReportMarkdown, EmptyHome) {
    TempHome home;
    auto r = wr::collect(home.path(), 7, std::nullopt, [] { return NOW; });
    ASSERT_TRUE(r) << r.error().to_string();
    // A directory iterator on an empty directory equals the end iterator, so this holds only if
    // collect left the home untouched.
    EXPECT_EQ(fs::directory_iterator(home.path()), fs::directory_iterator());  // nothing created
    // With no agents the heading still says Top 1, so the count in it does not drop to 0. The cost
    // and call rows show a dash because both windows are 0.
    EXPECT_EQ(wr::render_markdown(*r),
              "# Vellomar Agent 週報\n\n- **統計區間**：2026-05-03 ~ 2026-05-10（過去 7 天）\n- **產出時間**：2026-05-10T12:00:00+00:00\n"
              "- **註冊 Agent 數**：0（本期有活動：0）\n\n## 總覽\n\n| 指標 | 數值 | 上週 | 變化 |\n|---|---:|---:|---:|\n"
              "| API 呼叫總次數 | 0 | 0 | — |\n| 估算成本 (USD) | $0.00 | $0.00 | — |\n| Input Token | 0 | — | — |\n"
              "| Output Token | 0 | — | — |\n| 任務活動事件總數 | 0 | — | — |\n\n## Top 1 高頻使用 Agent\n\n_（區間內無 Agent 資料）_\n\n"
              "## 各 Agent 詳細報告\n\n_（無資料）_\n\n" +
                  FOOTER);
}

TEST(WeeklyReportMarkdown, TopFiveOfSevenAndTheTruncationNotice) {
    // The 123 ms checks that a fractional second is printed when present; the whole-second times
    // elsewhere print none.
    wr::ReportData r{.generated_at = NOW + 123ms, .window_start = NOW - 24h, .window_end = NOW, .days = 1, .activity_truncated = true};
    // Calls run from 10 down to 4, so the agents are already in rank order. Reliability is left
    // unset, which selects the no-audit-data line checked below.
    for (int i = 0; i < 7; ++i)
        r.agents.push_back({.name = fmt::format("a{}", i), .display_name = "A", .role = "Worker", .status = "Active",
                            .cost = {.requests_current = 10u - i, .requests_previous = 8}});
    const auto md = wr::render_markdown(r);
    EXPECT_NE(md.find("- **產出時間**：2026-05-10T12:00:00.123+00:00\n"), std::string::npos);
    EXPECT_NE(md.find("## Top 5 高頻使用 Agent\n"), std::string::npos);
    // Fifth place is a4 with 10 - 4 = 6 calls against 8, or -25.0%. Matching on into the next
    // heading proves the table ends at this row.
    EXPECT_NE(md.find("| 5 | a4 | 6 | 0 / 0 | $0.00 | -25.0% |\n\n## 各 Agent"), std::string::npos) << md;
    EXPECT_EQ(md.find("| 6 | a5"), std::string::npos);
    // The limit of five applies to the ranking only; the seventh agent still gets its detail
    // section.
    EXPECT_NE(md.find("### a6 (A)\n"), std::string::npos);
    EXPECT_NE(md.find("- **可靠性**：（無 audit 資料）\n"), std::string::npos);
    // The truncation notice comes after the footer, as the very last text of the document.
    EXPECT_TRUE(md.ends_with(FOOTER + "\n> \u26a0\ufe0f  部分 Agent 的活動掃描達到 10000 列上限，週初的事件可能未完全納入。\n"));
}

TEST(WeeklyReportCollect, SeededHomeAsMarkdownAndJson) {
    TempHome home;
    seed_report_home(home);
    auto report = wr::collect(home.path(), 7, std::nullopt, [] { return NOW; });
    ASSERT_TRUE(report) << report.error().to_string();
    // Total calls are 2 against 2, hence +0.0%, although alpha doubled and beta fell to nothing.
    // Only alpha counts as active, and with three agents the heading says Top 3. Beta and gamma
    // have no audit events, which yields 100.0% success and consistency but 0.0% adoption.
    EXPECT_EQ(wr::render_markdown(*report),
              "# Vellomar Agent 週報\n\n- **統計區間**：2026-05-03 ~ 2026-05-10（過去 7 天）\n- **產出時間**：2026-05-10T12:00:00+00:00\n"
              "- **註冊 Agent 數**：3（本期有活動：1）\n\n## 總覽\n\n| 指標 | 數值 | 上週 | 變化 |\n|---|---:|---:|---:|\n"
              "| API 呼叫總次數 | 2 | 2 | +0.0% |\n| 估算成本 (USD) | $0.90 | $12.85 | -93.0% |\n| Input Token | 3,000 | — | — |\n"
              "| Output Token | 500 | — | — |\n| 任務活動事件總數 | 3 | — | — |\n\n## Top 3 高頻使用 Agent\n\n"
              "| 排名 | Agent | 呼叫次數 | Token (in/out) | 成本 (USD) | WoW |\n|---:|---|---:|---|---:|---:|\n"
              "| 1 | alpha | 2 | 3,000 / 500 | $0.90 | +100.0% |\n| 2 | beta | 0 | 0 / 0 | $0.00 | -100.0% |\n"
              "| 3 | gamma | 0 | 0 / 0 | $0.00 | — |\n\n## 各 Agent 詳細報告\n\n"
              "### alpha (Alpha)\n\n- **角色 / 狀態**：Main / Active\n- **API 呼叫**：2 次（上週 1，+100.0%）\n"
              "- **Token**：input 3,000 / output 500 / cache_read 20 / cache_creation 10\n- **快取效率**：70.0%（healthy）\n"
              "- **估算成本**：$0.90（上週 $0.50，+80.0%）\n- **任務活動**：總計 3 件（comment=1, task_created=2）\n"
              "- **可靠性**：success=66.7% / consistency=75.0% / skill_adoption=66.7% / fallback=0.0% （3 事件）\n\n"
              "### beta (Beta)\n\n- **角色 / 狀態**：TeamLeader / Paused\n- **API 呼叫**：0 次（上週 1，-100.0%）\n"
              "- **Token**：input 0 / output 0 / cache_read 0 / cache_creation 0\n- **快取效率**：0.0%（degraded）\n"
              "- **估算成本**：$0.00（上週 $12.35，-100.0%）\n- **任務活動**：（無）\n"
              "- **可靠性**：success=100.0% / consistency=100.0% / skill_adoption=0.0% / fallback=0.0% （0 事件）\n\n"
              "### gamma (Gamma)\n\n- **角色 / 狀態**：Qa / Active\n- **API 呼叫**：0 次（上週 0，—）\n"
              "- **Token**：input 0 / output 0 / cache_read 0 / cache_creation 0\n- **快取效率**：0.0%（degraded）\n"
              "- **估算成本**：$0.00（上週 $0.00，—）\n- **任務活動**：（無）\n"
              "- **可靠性**：success=100.0% / consistency=100.0% / skill_adoption=0.0% / fallback=0.0% （0 事件）\n\n" +
                  FOOTER);

    // The filter narrows the agent list, while the registered count still covers the whole home: 3
    // registered, 0 active.
    auto only = wr::collect(home.path(), 7, "gamma", [] { return NOW; });
    ASSERT_TRUE(only);
    // The comparison is on exact text, so key order and indentation are fixed too. The report's
    // own times end in Z, while generated_at inside reliability uses +00:00.
    EXPECT_EQ(wr::to_json(*only),
              "{\n  \"generated_at\": \"2026-05-10T12:00:00Z\",\n  \"window_start\": \"2026-05-03T12:00:00Z\",\n"
              "  \"window_end\": \"2026-05-10T12:00:00Z\",\n  \"days\": 7,\n  \"total_agents_registered\": 3,\n  \"total_agents_active\": 0,\n"
              "  \"agents\": [\n    {\n      \"name\": \"gamma\",\n      \"display_name\": \"Gamma\",\n      \"role\": \"Qa\",\n"
              "      \"status\": \"Active\",\n      \"cost\": {\n        \"requests_current\": 0,\n        \"requests_previous\": 0,\n"
              "        \"input_tokens\": 0,\n        \"output_tokens\": 0,\n        \"cache_read_tokens\": 0,\n"
              "        \"cache_creation_tokens\": 0,\n        \"cost_millicents\": 0,\n        \"cost_millicents_previous\": 0,\n"
              "        \"cache_efficiency\": 0.0,\n        \"cache_health\": \"degraded\"\n      },\n      \"activity\": {\n"
              "        \"by_event_type\": {},\n        \"total\": 0,\n        \"truncated\": false\n      },\n      \"reliability\": {\n"
              "        \"agent_id\": \"gamma\",\n        \"window_days\": 7,\n        \"consistency_score\": 1.0,\n"
              "        \"task_success_rate\": 1.0,\n        \"skill_adoption_rate\": 0.0,\n        \"fallback_trigger_rate\": 0.0,\n"
              "        \"total_events\": 0,\n        \"generated_at\": \"2026-05-10T12:00:00+00:00\"\n      }\n    }\n  ],\n"
              "  \"activity_truncated\": false\n}");

    // An unknown agent name is not an error; it gives a report with an empty list.
    auto none = wr::collect(home.path(), 7, "nobody", [] { return NOW; });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->agents.empty());
    EXPECT_EQ(none->total_agents_registered, 3u);
}

TEST(WeeklyReportCollect, ActivityCapIsReported) {
    TempHome home;
    home.write("agents/alpha/agent.toml", report_agent_toml("alpha", "Alpha", "main"));
    ASSERT_TRUE(stores::TaskStore::open(home.path()));
    std::vector<std::string> rows;
    // One row more than the cap of 10000, spaced a second apart. The oldest is 10000 seconds old,
    // under three hours, so all lie inside the one-day window and only the cap can drop one.
    for (int i = 0; i < 10001; ++i) rows.push_back(activity_row(i, "alpha", "comment", before_now(std::chrono::seconds(i))));
    exec_all(home / "tasks.db", rows);
    auto report = wr::collect(home.path(), 1, std::nullopt, [] { return NOW; });
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->activity_truncated);
    EXPECT_TRUE(report->agents[0].activity.truncated);
    EXPECT_EQ(report->agents[0].activity.total, 10000u);
    EXPECT_NE(wr::render_markdown(*report).find("達到 10000 列上限"), std::string::npos);
}

TEST(WeeklyReportCommand, WindowRefusedBeforeAnyStoreIsOpened) {
    TempHome home;
    // Opening this file as a database fails, which makes it a tripwire: a config error instead of
    // a gateway error shows that the range was checked first.
    home.write("cost_telemetry.db", "not a database");
    // The values just outside each end of the accepted range.
    for (const auto* days : {"0", "366"}) {
        auto run = run_vellomar({"weekly-report", "--days", days});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "Error: config error: weekly-report --days must be in [1, 365]\n");
        EXPECT_EQ(run.out, "");
    }
    // 365 is the largest accepted value, so this run passes the range check and fails on the
    // broken store instead.
    auto bad_store = run_vellomar({"weekly-report", "--days", "365"});
    EXPECT_EQ(bad_store.code, 1);
    EXPECT_TRUE(bad_store.err.starts_with("Error: gateway error: ")) << bad_store.err;
}

TEST(WeeklyReportCommand, OutputFileFormatsAndNothingCreated) {
    TempHome home;
    home.write("agents/alpha/agent.toml", report_agent_toml("alpha", "Alpha", "main"));
    // The built program is given no fixed clock here, so only the date-free start and end of the
    // document are compared.
    auto md = run_vellomar({"weekly-report", "--days", "1"});
    EXPECT_EQ(md.code, 0) << md.err;
    EXPECT_TRUE(md.out.starts_with("# Vellomar Agent 週報\n\n"));
    EXPECT_TRUE(md.out.ends_with(FOOTER));
    // Reading must not bring missing stores into being; their absence still gives a complete
    // report.
    for (const auto* store : {"cost_telemetry.db", "tasks.db", "audit_index.db"}) EXPECT_FALSE(fs::exists(home / store)) << store;

    const auto target = home / "out" / "report.json";
    fs::create_directories(target.parent_path());
    // Existing content must be replaced in full; any leftover of this text would make the JSON
    // parse below fail.
    home.write("out/report.json", "old");
    auto to_file = run_vellomar({"weekly-report", "-o", target.string(), "--format", "json", "--agent", "alpha"});
    EXPECT_EQ(to_file.code, 0) << to_file.err;
    // With -o, standard output stays empty and the confirmation goes to standard error.
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, "Report written to " + target.string() + "\n");
    const auto written = nlohmann::json::parse(read_file(target));
    EXPECT_EQ(written["agents"][0]["name"], "alpha");
    EXPECT_EQ(written["total_agents_active"], 0);
    // Only the report: no temp file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

    // The parent directory does not exist and is not created for the caller, so the write ends in
    // an io error and exit code 1.
    auto unwritable = run_vellomar({"weekly-report", "-o", (home / "missing" / "r.md").string()});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_TRUE(unwritable.err.starts_with("Error: io error: ")) << unwritable.err;
}

}  // namespace
}  // namespace vellomar::test
