// The cost, feedback, evolution-switch, audit-trail and reliability tools, driven through
// `vellomar mcp-server` over a pipe as `claude` drives them, on a seeded temporary home.
#include "agent_team.hpp"
#include "fixture.hpp"

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "mcp/context.hpp"
#include "mcp/tools/reports.hpp"
#include "stores/cost_telemetry.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <sys/stat.h>

namespace vellomar::mcp::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One tool reply. `text` is the first content item, `error` is the `isError` flag (false when
// absent), and `result` keeps the whole object for tools that also return structured fields such
// as `audit_result`.
struct Answer {
    std::string text;
    bool error = false;
    json result;
};

// One server process answering every call in order, so the process-wide state (the cost
// telemetry) is shared between them as in a real session.
std::vector<Answer> serve(const vellomar::test::TempHome& home, const std::vector<std::pair<std::string, json>>& calls,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    // The whole session is written up front, one JSON-RPC request per line. Ids start at 1, so
    // call 0 has id 1.
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i)
        input += json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}, {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}
                     .dump() +
                 "\n";
    // Points the event log into the temporary home, where the audit tests write their own event
    // files.
    env.emplace_back("EVOLUTION_EVENTS_DIR", (home.path() / "evolution" / "events").string());
    // The caller is `orlia` unless the test names another; an entry passed in by the test is kept
    // and no second one is added.
    if (std::ranges::none_of(env, [](const auto& e) { return e.first == "VELLOMAR_AGENT_ID"; })) env.emplace_back("VELLOMAR_AGENT_ID", "orlia");
    auto run = run_vellomar({"mcp-server"}, input, env);
    EXPECT_EQ(run.code, 0) << run.err;
    // Sized by the calls rather than by the output, so a request that got no answer leaves an
    // empty Answer at its index.
    std::vector<Answer> out(calls.size());
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // Parsing throws on a line that is not JSON, so log output mixed into stdout would fail
        // the test.
        auto answer = json::parse(line);
        // Answers are placed by id, not by arrival: id 3 fills index 2.
        auto i = answer["id"].get<std::size_t>() - 1;
        // A tool that refuses still returns a `result` with `isError` set; a protocol-level
        // `error` object has no `result` and is a failure here.
        EXPECT_TRUE(answer.contains("result")) << line;
        out[i].result = answer["result"];
        out[i].text = answer["result"]["content"][0]["text"].get<std::string>();
        out[i].error = answer["result"].value("isError", false);
    }
    return out;
}

// Starts a separate server process for its single call, so only what is on disk in `home` carries
// over between two uses.
Answer serve_one(const vellomar::test::TempHome& home, std::string tool, json args = json::object()) {
    return serve(home, {{std::move(tool), std::move(args)}})[0];
}

// A timestamp relative to now, so the seeded rows keep their place in the time windows whenever
// the test runs.
std::string ago(std::chrono::seconds s) { return core::to_rfc3339(core::now_utc() - s); }

// ---- cost -------------------------------------------------------------------------------------

struct CostRow {
    std::string agent;
    // Signed, so that a row with a negative token count can be seeded.
    std::int64_t input, cache_read, output;
    // Written to both `cache_efficiency` and `cache_hit_rate`, so the health checks do not depend
    // on which of the two is read.
    double efficiency;
    std::int64_t cost;
    std::string created_at;
};

// Opening the store first creates the `token_usage` table; the rows then go in through a plain
// connection, which lets a test choose `created_at` and store values such as a negative count. The
// return type must stay void, because the ASSERT macros return from this function. They do not
// stop the calling test.
void seed_costs(const fs::path& home, const std::vector<CostRow>& rows) {
    ASSERT_TRUE(stores::CostTelemetry::open(home / "cost_telemetry.db"));
    auto db = core::Db::open(home / "cost_telemetry.db");
    ASSERT_TRUE(db);
    for (const auto& r : rows)
        ASSERT_TRUE(db->exec(fmt::format("INSERT INTO token_usage (agent_id, request_type, model, input_tokens, cache_read_tokens, "
                                         "cache_creation_tokens, output_tokens, cache_efficiency, cost_millicents, cache_hit_rate, "
                                         "cache_savings_millicents, created_at) VALUES ('{}', 'chat', 'm', {}, {}, 0, {}, {}, {}, {}, 0, '{}')",
                                         r.agent, r.input, r.cache_read, r.output, r.efficiency, r.cost, r.efficiency, r.created_at)));
}

TEST(CostTools, FreshHomeCreatesTheStoreAndReportsNothing) {
    vellomar::test::TempHome home;
    auto a = serve(home, {{"cost_recent", {}}, {"cost_summary", {}}, {"cost_agents", {}}});
    EXPECT_EQ(a[0].text, "No cost records yet.");
    EXPECT_FALSE(a[0].error);
    auto summary = json::parse(a[1].text);
    EXPECT_EQ(summary["period"], "last_24h");
    EXPECT_EQ(summary["total_requests"], 0);
    EXPECT_EQ(a[2].text, "No cost data in the selected time window.");
    // Calls that merely report still create the database file.
    EXPECT_TRUE(fs::exists(home / "cost_telemetry.db"));
}

TEST(CostTools, WindowsAgentsHealthAndRecords) {
    vellomar::test::TempHome home;
    // Four rows fall within the last 24 hours: their output is 10 + 20 + 1 + 5 = 36 tokens and
    // their cost 500 + 700 + 300 + 100 = 1600. The 48-hour row is seeded last although its
    // timestamp is the oldest, which separates insertion order from time order in the
    // `cost_recent` check.
    seed_costs(home.path(), {
                                {"alpha", 100, 50, 10, 0.8, 500, ago(2h)},
                                {"alpha", 200, 0, 20, 0.6, 700, ago(1h)},
                                {"beta", 10, 0, 1, 0.5, 300, ago(3h)},
                                {"gamma", -40, 0, 5, 0.3, 100, ago(30min)},
                                {"alpha", 1000, 0, 100, 0.9, 9000, ago(48h)},
                            });
    // The checks below address the answers by position, so a call added in the middle shifts every
    // later index.
    auto a = serve(home, {{"cost_summary", {}},
                          {"cost_summary", {{"hours", 100000}}},
                          {"cost_summary", {{"hours", 0}}},
                          {"cost_summary", {{"hours", "12"}}},
                          {"cost_summary", {{"hours", -5}}},
                          {"cost_summary", {{"hours", 1.5}}},
                          {"cost_summary", {{"agent_id", ""}}},
                          {"cost_summary", {{"agent_id", 7}}},
                          {"cost_summary", {{"agent_id", "alpha"}}},
                          {"cost_agents", {}},
                          {"cost_recent", {{"limit", 2}}},
                          {"cost_recent", {{"limit", 0}}},
                          {"cost_recent", {{"limit", "5"}}}});
    // Arguments of the wrong type or out of range are not reported as errors by these tools; the
    // checks below show what is used in their place.
    for (const auto& x : a) EXPECT_FALSE(x.error) << x.text;

    auto day = json::parse(a[0].text);
    EXPECT_EQ(day["total_requests"], 4);
    EXPECT_EQ(day["total_output_tokens"], 36);
    EXPECT_EQ(day["total_cost_millicents"], 1600);
    // The large window is taken as given, not cut to a maximum, and brings in the 48-hour row: 4 +
    // 1 = 5 requests.
    auto year = json::parse(a[1].text);
    EXPECT_EQ(year["period"], "last_100000h");
    EXPECT_EQ(year["total_requests"], 5);
    // Zero is honoured as an empty window instead of being replaced by the default.
    EXPECT_EQ(json::parse(a[2].text)["total_requests"], 0);
    // Text, a negative number and a fraction each fall back to 24 hours, giving the same four
    // requests as the first call.
    for (int i : {3, 4, 5}) {
        EXPECT_EQ(json::parse(a[i].text)["period"], "last_24h");
        EXPECT_EQ(json::parse(a[i].text)["total_requests"], 4);
    }
    // An empty string is a real filter that matches no agent, and a summary without requests
    // counts as `degraded`. A number, in contrast, is ignored, so call 7 returns the plain summary
    // without an `agent_id`.
    auto nobody = json::parse(a[6].text);
    EXPECT_EQ(nobody["agent_id"], "");
    EXPECT_EQ(nobody["summary"]["total_requests"], 0);
    EXPECT_EQ(nobody["cache_health"], "degraded");
    EXPECT_FALSE(json::parse(a[7].text).contains("agent_id"));
    EXPECT_EQ(json::parse(a[8].text)["summary"]["total_requests"], 2);

    // Highest cost first; 0.7 healthy, exactly 0.5 normal, exactly 0.3 degraded.
    auto agents = json::parse(a[9].text);
    // Within 24 hours the costs are alpha 500 + 700 = 1200, beta 300 and gamma 100, which fixes
    // the order. Alpha's efficiencies 0.8 and 0.6 average to 0.7; its 0.9 row lies outside the
    // window and must not raise that.
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0]["agent_id"], "alpha");
    EXPECT_EQ(agents[0]["cache_health"], "healthy");
    EXPECT_EQ(agents[1]["agent_id"], "beta");
    EXPECT_EQ(agents[1]["cache_health"], "normal");
    EXPECT_EQ(agents[2]["cache_health"], "degraded");
    EXPECT_EQ(agents[2]["summary"]["period"], "last_24h");

    // Newest first, fields in record order, indented, whole floats with ".0".
    EXPECT_EQ(a[10].text.substr(0, a[10].text.find("\"created_at\"")),
              "[\n  {\n    \"agent_id\": \"alpha\",\n    \"request_type\": \"chat\",\n    \"model\": \"m\",\n"
              "    \"input_tokens\": 1000,\n    \"cache_read_tokens\": 0,\n    \"cache_creation_tokens\": 0,\n"
              "    \"output_tokens\": 100,\n    \"cache_efficiency\": 0.9,\n    \"cost_millicents\": 9000,\n"
              "    \"cache_hit_rate\": 0.9,\n    \"cache_savings_millicents\": 0,\n    ");
    auto recent = json::parse(a[10].text);
    ASSERT_EQ(recent.size(), 2u);
    // Gamma was inserted just before the last row, so it is second, although its timestamp is the
    // most recent of the five.
    EXPECT_EQ(recent[1]["agent_id"], "gamma");
    // The stored count of -40 is read back as 0.
    EXPECT_EQ(recent[1]["input_tokens"], 0);
    // A limit of zero yields no rows and therefore the same text as an empty store.
    EXPECT_EQ(a[11].text, "No cost records yet.");
    EXPECT_EQ(json::parse(a[12].text).size(), 5u);
}

// ---- feedback ---------------------------------------------------------------------------------

TEST(FeedbackTool, AppendsOneOrderedLinePerCall) {
    vellomar::test::TempHome home;
    // Two calls are valid and three are refused. The refused ones cover a wrong letter case, a
    // missing detail and a detail that is not text.
    auto a = serve(home, {{"submit_feedback", {{"signal_type", "positive"}, {"detail", "nice \"answer\""}}},
                          {"submit_feedback", {{"signal_type", "correction"}, {"detail", "x"}, {"agent_id", ""}}},
                          {"submit_feedback", {{"signal_type", "Positive"}, {"detail", "x"}}},
                          {"submit_feedback", {{"signal_type", "weird"}}},
                          {"submit_feedback", {{"signal_type", "negative"}, {"detail", 3}}}},
                   {{"VELLOMAR_AGENT_ID", "orlia"}});
    EXPECT_EQ(a[0].text, "Feedback recorded: [positive] for agent 'orlia'. This will be included in the next evolution reflection.");
    // An empty `agent_id` is kept as given; the caller's id is filled in when the argument is
    // absent, as in the first call.
    EXPECT_EQ(a[1].text, "Feedback recorded: [correction] for agent ''. This will be included in the next evolution reflection.");
    EXPECT_EQ(a[2].text, "Error: signal_type must be positive, negative, or correction");
    // The type `weird` is not valid either, but the missing detail is reported, so presence is
    // checked before the value.
    EXPECT_EQ(a[3].text, "Error: signal_type and detail are required");
    EXPECT_EQ(a[4].text, "Error: signal_type and detail are required");
    EXPECT_TRUE(a[2].error && a[3].error && a[4].error);

    std::istringstream lines(home.read("feedback.jsonl"));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // The refused calls must leave no line behind.
    ASSERT_EQ(got.size(), 2u);
    const auto first = json::parse(got[0]);
    // The time cannot be predicted, so it is taken from the line and put back into the expected
    // text. That allows an exact comparison covering key order, spacing and the escaped quotes.
    const auto stamp = first["timestamp"].get<std::string>();
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    EXPECT_EQ(got[0], R"({"agent_id":"orlia","channel":"mcp","detail":"nice \"answer\"","timestamp":")" + stamp + R"(","type":"positive"})");
    EXPECT_EQ(json::parse(got[1])["agent_id"], "");
}

TEST(FeedbackTool, AFailedAppendIsReportedAsAnError) {
    vellomar::test::TempHome home;
    fs::create_directories(home / "feedback.jsonl");  // cannot be opened for appending, even by root
    auto a = serve_one(home, "submit_feedback", {{"signal_type", "negative"}, {"detail", "slow"}});
    EXPECT_TRUE(a.error);
    EXPECT_TRUE(a.text.starts_with("Error submitting feedback: ")) << a.text;
}

// ---- evolution switches -----------------------------------------------------------------------

// A hand-written agent.toml: comments, an unusual key order and a table another subsystem owns.
constexpr std::string_view HAND_WRITTEN = R"(# orlia — written by hand
[agent]
name = "orlia"   # the id
reports_to = "none"
display_name = "Orlia"
role = "main"
status = "active"
trigger = "@orlia"
icon = "*"

[model]
preferred = "claude-sonnet-4-6"
fallback = "claude-haiku-4-5"
account_pool = ["main"]

[container]
timeout_ms = 1800000
max_concurrent = 2
readonly_project = true
additional_mounts = []

[heartbeat]
cron = ""
enabled = false
interval_seconds = 3600
max_concurrent_runs = 1

[budget]
monthly_limit_cents = 2000
warn_threshold_percent = 80
hard_stop = true

[permissions]
allowed_channels = []
can_create_agents = true
can_send_cross_agent = true
can_schedule_tasks = false
can_modify_own_skills = true
can_modify_own_soul = false

[evolution]
# keep skills manual for now
skill_security_scan = true
skill_auto_activate = false
gvu_enabled = true   # self-play on

[odoo]
url = "http://127.0.0.1:8069"
)";

// Cuts from `[evolution]` up to `[odoo]`, so the sample must keep these two tables next to each
// other and in this order.
std::string without_evolution() {
    std::string t(HAND_WRITTEN);
    const auto from = t.find("[evolution]");
    return t.substr(0, from) + t.substr(t.find("[odoo]"));
}

TEST(EvolutionTools, EveryFieldAndItsValueRules) {
    vellomar::test::TempHome home;
    home.write("agents/orlia/agent.toml", std::string(HAND_WRITTEN));
    struct Case {
        std::string field;
        json value;
        std::string outcome;  // the success suffix "= v", or the exact error
        std::string stored;   // a line the file then holds ("" when refused)
    };
    // The order of the cases matters, because the changes add up in one file. The answer echoes
    // the value as sent while the file holds its parsed form: `+4` is echoed as `+4` but stored as
    // 4, and `off` is stored as false. A `stagnation_` field is stored without its prefix. The
    // window's limits 60 and 604800 are accepted and 59 is refused; the threshold accepts 1000 and
    // refuses 0 and 1001.
    const std::vector<Case> cases = {
        {"gvu_enabled", true, "= true", "gvu_enabled = true   # self-play on"},
        {"cognitive_memory", "off", "= off", "cognitive_memory = false"},
        {"skill_auto_activate", "yes", "= yes", "skill_auto_activate = true"},
        {"skill_security_scan", "0", "= 0", "skill_security_scan = false"},
        {"max_silence_hours", "2.5", "= 2.5", "max_silence_hours = 2.5"},
        {"max_gvu_generations", "+4", "= +4", "max_gvu_generations = 4"},
        {"observation_period_hours", 1e3, "= 1000.0", "observation_period_hours = 1000.0"},
        {"skill_token_budget", "3000", "= 3000", "skill_token_budget = 3000"},
        {"max_active_skills", "5.0", "", ""},  // a float the definition cannot hold is refused
        {"max_active_skills", "7", "= 7", "max_active_skills = 7"},
        {"stagnation_enabled", "false", "= false", "enabled = false"},
        {"stagnation_window_seconds", 60, "= 60", "window_seconds = 60"},
        {"stagnation_window_seconds", "604800", "= 604800", "window_seconds = 604800"},
        {"stagnation_trigger_threshold", 1000, "= 1000", "trigger_threshold = 1000"},
        {"stagnation_action", "suppress", "= suppress", "action = \"suppress\""},
        {"gvu_enabled", "TRUE", "Error: invalid boolean value 'TRUE' \u2014 use true/false", ""},
        {"gvu_enabled", "y", "Error: invalid boolean value 'y' \u2014 use true/false", ""},
        {"gvu_enabled", "", "Error: invalid boolean value '' \u2014 use true/false", ""},
        {"max_active_skills", "five", "Error: invalid numeric value 'five'", ""},
        {"stagnation_window_seconds", 59, "Error: stagnation_window_seconds must be 60\u2013604800, got 59", ""},
        {"stagnation_window_seconds", "3600.5", "Error: 'stagnation_window_seconds' requires an integer value, got '3600.5'", ""},
        {"stagnation_trigger_threshold", 0, "Error: stagnation_trigger_threshold must be 1\u20131000, got 0", ""},
        {"stagnation_trigger_threshold", 1001, "Error: stagnation_trigger_threshold must be 1\u20131000, got 1001", ""},
        {"stagnation_action", "LOG_ONLY", "Error: stagnation_action must be 'log_only' or 'suppress', got 'LOG_ONLY'", ""},
        {"Gvu_Enabled", true,
         "Error: unknown field 'Gvu_Enabled'. Valid fields: gvu_enabled, cognitive_memory, skill_auto_activate, skill_security_scan, "
         "max_silence_hours, max_gvu_generations, observation_period_hours, skill_token_budget, max_active_skills, stagnation_enabled, "
         "stagnation_window_seconds, stagnation_trigger_threshold, stagnation_action",
         ""},
    };
    // One at a time, so each case sees the file the earlier ones left.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Taken before each call, so a refusal can be shown to leave the file byte for byte as it
        // was.
        const auto before = home.read("agents/orlia/agent.toml");
        auto a = serve(home, {{"evolution_toggle", {{"agent_id", "orlia"}, {"field", c.field}, {"value", c.value}}}},
                       {{"VELLOMAR_AGENT_ID", "orlia"}})[0];
        const auto after = home.read("agents/orlia/agent.toml");
        if (!c.stored.empty()) {
            EXPECT_FALSE(a.error) << c.field << ": " << a.text;
            // Only the first line of the answer is compared; text after it is not checked here.
            EXPECT_EQ(a.text.substr(0, a.text.find('\n')), fmt::format("Evolution config updated: orlia.evolution.{} {}", c.field, c.outcome));
            // The added newline makes the stored text run to the end of its line, so 60 cannot
            // match the start of a longer number. In the first case it also shows that the
            // trailing comment survived.
            EXPECT_NE(after.find(c.stored + "\n"), std::string::npos) << c.field << "\n" << after;
        } else {
            EXPECT_TRUE(a.error) << c.field;
            // When both texts are empty, the case asks for a refusal without fixing its wording.
            if (!c.outcome.empty()) {
                EXPECT_EQ(a.text, c.outcome);
            }
            EXPECT_EQ(after, before) << c.field;
        }
    }
    // Everything but the changed values stays as written.
    const auto final_text = home.read("agents/orlia/agent.toml");
    // The tables ahead of `[evolution]` must be identical to the original, including their
    // comments and unusual key order.
    EXPECT_TRUE(final_text.starts_with(std::string(HAND_WRITTEN).substr(0, std::string(HAND_WRITTEN).find("[evolution]"))));
    EXPECT_NE(final_text.find("# keep skills manual for now\n"), std::string::npos);
    EXPECT_NE(final_text.find("[odoo]\nurl = \"http://127.0.0.1:8069\"\n"), std::string::npos);
    // The sample has no such table; it is created by the first accepted stagnation setting.
    EXPECT_NE(final_text.find("[evolution.stagnation_detection]"), std::string::npos);

    // A new process reads the file back, so these are the last accepted values for each field. The
    // window of 604800 seconds divided by 3600 gives the 168.0 hours shown.
    auto status = serve_one(home, "evolution_status", {{"agent_id", "orlia"}});
    EXPECT_EQ(status.text,
              "Evolution status for agent 'orlia':\n\nGVU self-play:     true\nCognitive memory:  false\n\n"
              "Skill auto-activate:  true\nSkill security scan:  false\nSkill token budget:   3000\nMax active skills:    7\n\n"
              "Max silence hours:         2.5\nMax GVU generations:       4\nObservation period hours:  1000.0\n\n"
              "Stagnation detection:\nenabled:           false\nwindow_seconds:    604800 (168.0h)\ntrigger_threshold: 1000\n"
              "action:            suppress");
}

TEST(EvolutionTools, OneValueChangesAndTheFileIsReplacedWhole) {
    vellomar::test::TempHome home;
    home.write("agents/orlia/agent.toml", std::string(HAND_WRITTEN));
    // The inode and mode from before the change are kept for the comparison at the end.
    struct stat before {};
    ASSERT_EQ(::stat((home / "agents/orlia/agent.toml").c_str(), &before), 0);
    // A temp file a killed writer left behind is no obstacle and never becomes the file.
    home.write("agents/orlia/.agent.toml.999999-deadbeef.tmp", "[agent");
    auto a = serve_one(home, "evolution_toggle", {{"agent_id", "orlia"}, {"field", "gvu_enabled"}, {"value", "false"}});
    ASSERT_FALSE(a.error) << a.text;
    std::string want(HAND_WRITTEN);
    // The 18 characters of `gvu_enabled = true` are replaced and the spaces and comment after them
    // stay, so the expected file is one character longer and otherwise equal.
    want.replace(want.find("gvu_enabled = true"), 18, "gvu_enabled = false");
    EXPECT_EQ(home.read("agents/orlia/agent.toml"), want);
    struct stat after {};
    ASSERT_EQ(::stat((home / "agents/orlia/agent.toml").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // renamed into place, never rewritten in place
    // The replacement is a new file, so the old permission bits have to be carried over to it
    // explicitly.
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
}

TEST(EvolutionTools, MissingOrMisshapenEvolutionTable) {
    vellomar::test::TempHome home;
    // With neither `[evolution]` nor its stagnation table present, one toggle has to create what
    // it needs.
    home.write("agents/orlia/agent.toml", without_evolution());
    auto added = serve_one(home, "evolution_toggle", {{"agent_id", "orlia"}, {"field", "stagnation_action"}, {"value", "suppress"}});
    ASSERT_FALSE(added.error) << added.text;
    auto status = serve_one(home, "evolution_status", {{"agent_id", "orlia"}});
    EXPECT_FALSE(status.error) << status.text;  // the new table still reads as an agent definition
    EXPECT_NE(status.text.find("action:            suppress"), std::string::npos);
    // The removed table had set this to true, so false is the value used when the key is absent.
    EXPECT_NE(status.text.find("Skill security scan:  false"), std::string::npos);

    // The key has to come before the first table header; further down it would belong to whichever
    // table was open there.
    const std::string scalar = "evolution = 3\n" + without_evolution();
    home.write("agents/orlia/agent.toml", scalar);
    auto refused = serve_one(home, "evolution_toggle", {{"agent_id", "orlia"}, {"field", "gvu_enabled"}, {"value", "true"}});
    EXPECT_TRUE(refused.error);
    // A scalar where a table is needed is refused rather than overwritten, and the file stays as
    // it was.
    EXPECT_EQ(home.read("agents/orlia/agent.toml"), scalar);

    std::string inner(HAND_WRITTEN);
    // The text goes in just before `[odoo]`, where `[evolution]` is still the open table. This
    // makes `evolution.stagnation_detection` a string, so the misshapen value sits one level
    // deeper than in the case above.
    inner.insert(inner.find("[odoo]"), "stagnation_detection = \"on\"\n\n");
    home.write("agents/orlia/agent.toml", inner);
    refused = serve_one(home, "evolution_toggle", {{"agent_id", "orlia"}, {"field", "stagnation_action"}, {"value", "suppress"}});
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(home.read("agents/orlia/agent.toml"), inner);
}

TEST(EvolutionTools, ArgumentsAndLookups) {
    vellomar::test::TempHome home;
    home.write("agents/orlia/agent.toml", std::string(HAND_WRITTEN));
    home.write("agents/korrin-pm/agent.toml", agent_toml("korrin-pm"));
    // The table header is never closed, so this file exists but cannot be parsed.
    home.write("agents/broken/agent.toml", "[agent\n");
    // The calls that change something must name their agent, while the status calls may leave it
    // unusable. The `ghost` call also carries an unknown field, which shows which of two faults is
    // reported.
    auto a = serve(home, {{"evolution_toggle", {{"field", "gvu_enabled"}, {"value", true}}},
                          {"evolution_toggle", {{"agent_id", "orlia"}, {"value", true}}},
                          {"evolution_toggle", {{"agent_id", "orlia"}, {"field", "gvu_enabled"}}},
                          {"evolution_toggle", {{"agent_id", "../x"}, {"field", "gvu_enabled"}, {"value", true}}},
                          {"evolution_toggle", {{"agent_id", "ghost"}, {"field", "Gvu_Enabled"}, {"value", true}}},
                          {"evolution_toggle", {{"agent_id", "broken"}, {"field", "gvu_enabled"}, {"value", true}}},
                          {"evolution_status", {{"agent_id", ""}}},
                          {"evolution_status", {{"agent_id", 42}}},
                          {"evolution_status", {{"agent_id", "korrin-pm"}}},
                          {"evolution_status", {{"agent_id", "../x"}}}},
                   {{"VELLOMAR_AGENT_ID", "orlia"}});
    EXPECT_EQ(a[0].text, "Error: agent_id is required");
    EXPECT_EQ(a[1].text, "Error: field is required");
    EXPECT_EQ(a[2].text, "Error: value is required");
    // The id is checked for allowed characters, so a value like `../x` is refused as an id and not
    // looked up as a path.
    EXPECT_EQ(a[3].text, "Error: invalid agent_id (alphanumeric, hyphens, underscores only)");
    // The missing agent is reported although the field is wrong too, so the agent is looked up
    // before the field name is judged.
    EXPECT_TRUE(a[4].text.starts_with("Error: agent 'ghost' not found: ")) << a[4].text;
    // A failed toggle must not leave a directory for an agent that does not exist.
    EXPECT_FALSE(fs::exists(home / "agents/ghost"));
    EXPECT_TRUE(a[5].text.starts_with("Error parsing agent.toml: ")) << a[5].text;
    // For a status request, an empty or non-text `agent_id` falls back to the caller, `orlia`.
    EXPECT_TRUE(a[6].text.starts_with("Evolution status for agent 'orlia':")) << a[6].text;
    EXPECT_TRUE(a[7].text.starts_with("Evolution status for agent 'orlia':"));
    // The defaults of a file that sets only the required keys.
    EXPECT_TRUE(a[8].text.ends_with("Max silence hours:         12.0\nMax GVU generations:       3\nObservation period hours:  24.0\n\n"
                                    "Stagnation detection:\nenabled:           true\nwindow_seconds:    21600 (6.0h)\n"
                                    "trigger_threshold: 3\naction:            log_only"))
        << a[8].text;
    EXPECT_EQ(a[9].text, "Error: invalid agent_id (alphanumeric, hyphens, underscores only)");
}

TEST(EvolutionTools, WhoMaySwitchWhat) {
    AgentTeam team;  // main; lead and ops report to main; dev and qa report to lead
    struct Case {
        std::string caller, target, field, value;
        bool allowed;
    };
    // Authority runs down the reporting line: main reaches qa through lead, while dev cannot
    // change its superior and ops cannot change an agent that reports to lead. The security scan
    // is stricter in one direction: lead may turn dev's scan on but not off. The cases share one
    // team, so an accepted change is still in the files when later cases run.
    const Case cases[] = {
        {"dev", "dev", "gvu_enabled", "false", true},
        {"dev", "dev", "skill_security_scan", "false", true},  // its own
        {"lead", "dev", "gvu_enabled", "false", true},         // a direct report
        {"main", "qa", "gvu_enabled", "false", true},
        {"dev", "lead", "gvu_enabled", "false", false},
        {"ops", "dev", "gvu_enabled", "false", false},
        {"lead", "dev", "skill_security_scan", "off", false},  // only a main agent turns another's scan off
        {"lead", "dev", "skill_security_scan", "on", true},
        {"main", "dev", "skill_security_scan", "off", true},
    };
    for (const auto& c : cases) {
        const auto before = team.home.read("agents/" + c.target + "/agent.toml");
        auto a = team.call(c.caller, "evolution_toggle", {{"agent_id", c.target}, {"field", c.field}, {"value", c.value}});
        // Both sides are checked: an allowed call must succeed and a forbidden one must fail.
        EXPECT_EQ(!a.error, c.allowed) << c.caller << " -> " << c.target << ": " << a.text;
        if (!c.allowed) {
            // The message ends with a reason that is left open here; the caller and the target
            // must be named in this order.
            EXPECT_TRUE(a.text.starts_with(fmt::format("Error: permission denied: agent '{}' may not change the evolution settings of '{}': ",
                                                       c.caller, c.target)))
                << a.text;
            // The permission check has to come before any write.
            EXPECT_EQ(team.home.read("agents/" + c.target + "/agent.toml"), before);
        }
    }
}

// ---- audit trail and reliability --------------------------------------------------------------

std::string event_line(std::string_view ts, std::string_view type, std::string_view agent, std::string_view outcome,
                       std::string_view extra = "") {
    // Doubled braces print as single ones. `extra` is placed directly after `metadata`, so it must
    // be empty or begin with a comma, as in `,"skill_id":"s1"`.
    return fmt::format(R"({{"timestamp":"{}","event_type":"{}","agent_id":"{}","outcome":"{}","metadata":{{}}{}}})", ts, type, agent,
                       outcome, extra) +
           "\n";
}

TEST(AuditTools, AdminScopeIsCheckedBeforeAnythingIsOpened) {
    vellomar::test::TempHome home;
    // The tools are called directly, without a server process, so the principal can be limited to
    // `MemoryRead`.
    McpContext mcp(home.path(), "main");
    const auto who = principal("reader", {Scope::MemoryRead});
    auto ns = resolve(who);
    ASSERT_TRUE(ns);
    ToolContext ctx{mcp, who, *ns, "audit_trail_query", "main"};
    const json args = json::object();  // no agent_id either: the scope comes first
    auto q = tools::audit_trail_query(ctx, ToolArgs(args));
    EXPECT_EQ(q.text, "Error: audit_trail_query requires Admin scope");
    // The same context is reused although it names the other tool; the refusal still has to name
    // `reliability_summary`.
    auto r = tools::reliability_summary(ctx, ToolArgs(args));
    EXPECT_EQ(r.text, "Error: reliability_summary requires Admin scope");
    EXPECT_TRUE(q.is_error && r.is_error);
    // The index file must not be created by a refused call.
    EXPECT_FALSE(fs::exists(home / "audit_index.db"));
}

TEST(AuditTools, QueryFiltersAndPages) {
    vellomar::test::TempHome home;
    // There is one file per day, named by date. Four events are written in total, but `not_a_type`
    // is not a known type and is left out of the results.
    home.write("evolution/events/2026-04-29.jsonl",
               event_line("2026-04-29T10:00:00+00:00", "governance_violation", "orlia", "blocked") +
                   event_line("2026-04-29T10:00:00+00:00", "skill_activate", "orlia", "success", R"(,"skill_id":"s1","generation":2)") +
                   event_line("2026-04-29T11:00:00+00:00", "not_a_type", "orlia", "success"));
    home.write("evolution/events/2026-04-30.jsonl", event_line("2026-04-30T09:00:00+00:00", "durability_circuit_opened", "kelm", "triggered"));
    // As in the cost test, the answers are checked by position.
    auto a = serve(home, {{"audit_trail_query", {}},
                          {"audit_trail_query", {{"agent_id", "orlia"}, {"outcome", "success"}}},
                          {"audit_trail_query", {{"since", "2026-04-29T10:00:00+00:00"}, {"until", "2026-04-30T09:00:00+00:00"}}},
                          {"audit_trail_query", {{"limit", 0}, {"offset", -1}}},
                          {"audit_trail_query", {{"limit", 5000}, {"offset", 2000000}}},
                          {"audit_trail_query", {{"limit", 10.5}, {"offset", "1"}}},
                          {"audit_trail_query", {{"agent_id", ""}}},
                          {"audit_trail_query", {{"agent_id", 5}}}});
    for (const auto& x : a) ASSERT_FALSE(x.error) << x.text;
    const std::string rule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
                             "\u2500\u2500\u2500\u2500\u2500\u2500";
    // Both the total and the page size are 3, and the text names the default offset 0 and limit
    // 100.
    EXPECT_TRUE(a[0].text.starts_with("Audit Trail Query Results\n" + rule + "\nTotal matching events: 3\nShowing: 3 events (offset 0, limit 100)\n\n[\n  {\n    \"agent_id\": \"orlia\",\n"))
        << a[0].text;
    const auto& all = a[0].result["audit_result"];
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["events"][0]["event_type"], "governance_violation");  // same time: indexing order
    EXPECT_EQ(all["events"][1]["skill_id"], "s1");
    EXPECT_EQ(all["events"][1]["generation"], 2);
    // A field missing from the event line is returned as null, so the key is present either way.
    EXPECT_TRUE(all["events"][0]["skill_id"].is_null());
    EXPECT_EQ(all["events"][0]["metadata"], json::object());
    // Orlia has two lines with outcome `success`, but one is the unknown type, so a single event
    // remains.
    EXPECT_EQ(a[1].result["audit_result"]["total"], 1);
    EXPECT_EQ(a[2].result["audit_result"]["total"], 2);  // since inclusive, until exclusive
    // Whole numbers out of range are moved to the nearest allowed value: limit 0 becomes 1 and
    // offset -1 becomes 0. At the upper end, 5000 becomes 1000 and 2000000 becomes 1000000.
    EXPECT_EQ(a[3].result["audit_result"]["limit"], 1);
    EXPECT_EQ(a[3].result["audit_result"]["offset"], 0);
    EXPECT_EQ(a[3].result["audit_result"]["events"].size(), 1u);
    EXPECT_EQ(a[4].result["audit_result"]["limit"], 1000);
    EXPECT_EQ(a[4].result["audit_result"]["offset"], 1000000);
    // The total counts the matches, not the page: an offset past the end shows no events but still
    // reports 3.
    EXPECT_EQ(a[4].result["audit_result"]["total"], 3);
    EXPECT_TRUE(a[4].text.ends_with("Showing: 0 events (offset 1000000, limit 1000)\n\n[]"));
    // A fraction and a text are not moved into range but replaced by the defaults, limit 100 and
    // offset 0.
    EXPECT_EQ(a[5].result["audit_result"]["limit"], 100);
    EXPECT_EQ(a[5].result["audit_result"]["offset"], 0);
    // An empty `agent_id` filters for an empty id and finds nothing, whereas the number in the
    // next call is ignored and leaves the query unfiltered.
    EXPECT_EQ(a[6].result["audit_result"]["total"], 0);
    EXPECT_EQ(a[7].result["audit_result"]["total"], 3);
}

TEST(AuditTools, ReliabilityDefaultsScoresAndWindow) {
    vellomar::test::TempHome home;
    const auto now = core::now_utc();
    // The stamps are measured from one `now`, so the distances between the events are exact.
    auto at = [&](std::chrono::hours back) { return core::to_rfc3339(now - back); };
    // The event from 30 days ago sits in today's file as well, so leaving it out of a 7-day window
    // has to rest on its timestamp, not on the file name.
    home.write("evolution/events/" + core::utc_date(now) + ".jsonl",
               event_line(at(1h), "skill_activate", "orlia", "success") + event_line(at(2h), "skill_activate", "orlia", "failure") +
                   event_line(at(3h), "security_scan", "orlia", "success") + event_line(at(24h * 30), "security_scan", "orlia", "failure"));
    auto a = serve(home, {{"reliability_summary", {{"agent_id", "nobody"}}},
                          {"reliability_summary", {{"agent_id", "orlia"}}},
                          {"reliability_summary", {{"agent_id", "orlia"}, {"window_days", 400}}},
                          {"reliability_summary", {{"agent_id", "orlia"}, {"window_days", 0}}},
                          {"reliability_summary", {{"agent_id", "orlia"}, {"window_days", "30"}}},
                          {"reliability_summary", {{"agent_id", "orlia"}, {"window_days", 2.5}}},
                          {"reliability_summary", {{"agent_id", "   "}}},
                          {"reliability_summary", {{"agent_id", std::string(128, 'a')}}},
                          {"reliability_summary", {{"agent_id", std::string(129, 'a')}}},
                          {"reliability_summary", {{"agent_id", " orlia "}}}});
    const auto& none = a[0];
    ASSERT_FALSE(none.error) << none.text;
    // The title with its newline takes 26 bytes. The rule is 25 box characters of 3 bytes each in
    // UTF-8, hence 75.
    const std::string rule = none.text.substr(26, 75);
    // The comparison ends before `Generated:`, whose time differs on each run. Without events the
    // consistency and success scores are 1, while the two rates that count occurrences are 0.
    EXPECT_EQ(none.text.substr(0, none.text.find("Generated:")),
              "Agent Reliability Summary\n" + rule +
                  "\nAgent:                  nobody\nWindow:                 7 days\nTotal events:           0\n\n"
                  "Consistency Score:      1.0000  (per-task-type avg success rate)\n"
                  "Task Success Rate:      1.0000  (outcome=success / total)\n"
                  "Skill Adoption Rate:    0.0000  (skill_activate / total)\n"
                  "Fallback Trigger Rate:  0.0000  (llm_fallback_triggered / total)\n\n");
    EXPECT_EQ(none.result["reliability_summary"]["total_events"], 0);
    EXPECT_EQ(none.result["reliability_summary"]["consistency_score"], 1.0);

    const auto& s = a[1].result["reliability_summary"];
    // The default window of 7 days takes in the three events of the last hours and leaves out the
    // one from 30 days ago.
    EXPECT_EQ(s["total_events"], 3);
    // Two of the three events succeeded. The adoption rate below is also 2/3, but for another
    // reason: two of the three are `skill_activate`, whatever their outcome.
    EXPECT_NEAR(s["task_success_rate"].get<double>(), 2.0 / 3, 1e-9);
    EXPECT_NEAR(s["consistency_score"].get<double>(), 0.75, 1e-9);  // (1/2 + 1/1) / 2
    EXPECT_NEAR(s["skill_adoption_rate"].get<double>(), 2.0 / 3, 1e-9);
    EXPECT_NE(a[1].text.find("Task Success Rate:      0.6667  "), std::string::npos);
    // A window of 400 days is cut to 365, which now includes the old event and gives 4.
    EXPECT_EQ(a[2].result["reliability_summary"]["window_days"], 365);
    EXPECT_EQ(a[2].result["reliability_summary"]["total_events"], 4);
    // Zero is raised to the minimum of one day, while the text and the fraction in the next two
    // calls fall back to the default 7.
    EXPECT_EQ(a[3].result["reliability_summary"]["window_days"], 1);
    EXPECT_EQ(a[4].result["reliability_summary"]["window_days"], 7);
    EXPECT_EQ(a[5].result["reliability_summary"]["window_days"], 7);
    // An id of nothing but spaces counts as missing.
    EXPECT_EQ(a[6].text, "Error: reliability_summary requires agent_id");
    // The length limit is inclusive: 128 characters pass and 129 are refused.
    EXPECT_FALSE(a[7].error);
    EXPECT_EQ(a[8].text, "Error: agent_id must not exceed 128 characters");
    EXPECT_EQ(a[9].result["reliability_summary"]["total_events"], 0);  // spaces are part of the id
}

}  // namespace
}  // namespace vellomar::mcp::test
