// The engine over real rule and board files with a hand-moved monotonic clock: matching, the
// circuit breaker's trips and probes, the history and feed rows, and lag reports.
#include "core/sqlite.hpp"
#include "stores/autopilot_store.hpp"
#include "stores/task_store.hpp"
#include "gateway/scheduling/autopilot_engine.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::scheduling {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the engine with real rule and task stores in a temporary home, an action callback that
// records its calls and fails on request, and a clock that the test moves by hand. Each test
// inserts rules, sends events with fire and then reads the rule history, the activity feed or the
// recorded actions. The callbacks read now and fail at call time, so changing either affects the
// next event without rebuilding the engine.
class EngineTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<stores::AutopilotStore> rules = stores::AutopilotStore::open(home.path()).value();
    std::shared_ptr<stores::TaskStore> tasks = stores::TaskStore::open(home.path()).value();
    std::chrono::steady_clock::time_point now{};
    std::vector<json> actions;
    bool fail = false;
    AutopilotEngine engine{rules, tasks,
                           [this](const std::string&, const std::string&, const json& action, const json& fields)
                               -> std::expected<void, std::string> {
                               // Recorded before the failure check, so the size of actions counts
                               // attempts, failed ones included.
                               actions.push_back({{"action", action}, {"fields", fields}});
                               if (fail) return std::unexpected("boom");
                               return {};
                           },
                           [this] { return now; }};

    // Conditions are passed to the store as raw text, which lets a test insert a rule whose
    // conditions are not valid JSON.
    void rule(std::string id, std::string trigger, std::string conditions, bool enabled = true) {
        ASSERT_TRUE(rules->insert_rule({id, "rule " + id, enabled, std::move(trigger), std::move(conditions),
                                        R"({"type":"notify"})", "2026-01-01T00:00:00+00:00", std::nullopt, 0}));
    }
    std::vector<std::string> results(const std::string& id) {
        std::vector<std::string> out;
        // The store lists the newest row first. Walking it backwards gives oldest first, so front
        // is the first firing and back the latest.
        auto rows = rules->list_history(id, 1000).value();
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(it->result);
        return out;
    }
    // The clock moves after each event, so "apart" is the gap before whatever comes next,
    // including the first event of a later call.
    void fire(int times, std::chrono::seconds apart = 1s) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(engine.process_event(AutopilotEvent::task_created(json{{"title", "t"}})));
            now += apart;
        }
    }
};

TEST_F(EngineTest, MatchesKindEnabledAndConditionsAndRecordsFirings) {
    rule("a", "task_created", "{}");
    rule("b", "task_created", R"({"field":"task.title","value":"other"})");
    rule("c", "task_updated", "null");
    rule("d", "task_created", "null", false);
    rule("e", "task_created", "not json");
    fire(1);
    // Rules a and e run. b fails its condition, c waits for another kind of event and d is
    // disabled. e runs although its conditions are not JSON: unparsable text does not hold a rule
    // back.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["fields"]["task"]["title"], "t");
    EXPECT_EQ(results("a"), std::vector<std::string>{"success"});
    EXPECT_EQ(rules->list_history("a", 1).value()[0].details, "Triggered by task_created");
    EXPECT_TRUE(results("b").empty());
    EXPECT_EQ(results("e"), std::vector<std::string>{"success"});

    fail = true;
    fire(1);
    EXPECT_EQ(rules->list_history("a", 1).value()[0].details, "boom");
    auto feed = tasks->list_activity("autopilot", "autopilot_triggered", 10, 0).value();
    // Two events times two firing rules gives four feed rows, failures included.
    ASSERT_EQ(feed.total, 4);
    // The newest row may belong to a or e, so only the shared start of the summary is checked.
    EXPECT_EQ(feed.activities[0].summary.rfind("Autopilot rule 'rule ", 0), 0u);
    EXPECT_NE(feed.activities[0].summary.find("failed on task_created: boom"), std::string::npos);
    bool saw_success = false;
    auto all = tasks->list_activity("autopilot", std::nullopt, 10, 0).value();
    for (const auto& a : all.activities)
        if (a.summary == "Autopilot rule 'rule a' fired on task_created") {
            saw_success = true;
            EXPECT_EQ(a.metadata, R"({"rule_id":"a","success":true})");
        }
    EXPECT_TRUE(saw_success);
}

TEST_F(EngineTest, BreakerTripsProbesAndRecloses) {
    rule("a", "task_created", "{}");
    fail = true;  // a failing action counts just the same
    // With the clock starting at 0, the events fall at 0 to 10 s. The first ten run the action;
    // the eleventh, at 10 s, trips the breaker and writes circuit_open instead. The clock is left
    // at 11 s.
    fire(11);     // 11 matches within 60 s
    EXPECT_EQ(actions.size(), 10u);
    auto trace = results("a");
    ASSERT_EQ(trace.size(), 11u);
    EXPECT_EQ(trace.back(), "circuit_open");
    EXPECT_EQ(trace.front(), "failure");

    // This event arrives at 11 s, one second after the trip, and is dropped without a history row.
    // The clock then stands at 70 s.
    fire(1, 59s);  // still open: no trace
    EXPECT_EQ(results("a").size(), 11u);
    now += 1s;     // 60 s after tripping: the probe fires
    // The probe runs at 71 s and writes two rows, circuit_half_open and then the action's own
    // result. The clock moves on to 81 s.
    fire(1, 10s);
    EXPECT_EQ(actions.size(), 11u);
    EXPECT_EQ(results("a").back(), "failure");
    EXPECT_EQ(results("a").at(11), "circuit_half_open");
    // At 81 s the match comes too soon after the probe, so the breaker opens again and the action
    // does not run.
    fire(1);       // 10 s after the probe: re-trips
    EXPECT_EQ(results("a").back(), "circuit_open");
    EXPECT_EQ(actions.size(), 11u);

    now += 60s;
    fire(1, 30s);  // probe
    // The probe ran at 142 s and this event comes at 172 s. The breaker closes and the same event
    // runs the action, so it also leaves two rows.
    fire(1);       // 30 s after the probe: closes and fires
    auto last = results("a");
    EXPECT_EQ(std::vector<std::string>(last.end() - 4, last.end()),
              (std::vector<std::string>{"circuit_half_open", "failure", "circuit_closed", "failure"}));
    EXPECT_EQ(actions.size(), 13u);
    // The trigger count follows history rows, not action runs: here it is 18, with 13 runs and
    // five circuit rows.
    EXPECT_EQ(rules->list_rules().value()[0].trigger_count, static_cast<std::int64_t>(last.size()));
}

TEST_F(EngineTest, LaggingReaderIsToldWhatWasDropped) {
    AutopilotChannel channel(4);
    // With room for 4, sending 0 to 23 keeps 20 to 23 and loses the first 20. The reader learns of
    // the loss before it gets the oldest event still held, n = 20.
    for (int i = 0; i < 24; ++i) channel.send(AutopilotEvent::task_created(json{{"n", i}}));
    auto first = channel.try_receive();
    ASSERT_TRUE(first && std::holds_alternative<AutopilotChannel::Lagged>(*first));
    auto dropped = std::get<AutopilotChannel::Lagged>(*first).dropped;
    EXPECT_EQ(dropped, 20u);
    auto next = channel.try_receive();
    ASSERT_TRUE(next && std::holds_alternative<AutopilotEvent>(*next));
    EXPECT_EQ((*std::get<AutopilotEvent>(*next).data)["n"], 20);

    // The channel only hands the count to its reader; passing it to report_lag is what puts it in
    // the activity feed.
    engine.report_lag(dropped);
    auto feed = tasks->list_activity("autopilot", "autopilot_lag", 10, 0).value();
    ASSERT_EQ(feed.activities.size(), 1u);
    EXPECT_EQ(feed.activities[0].summary, "Autopilot dropped 20 events (bus lagged)");
    EXPECT_EQ(feed.activities[0].metadata, R"({"dropped_events":20})");
}

TEST_F(EngineTest, AListingFailureIsReported) {
    auto db = core::Db::open(home.path() / "autopilot.db").value();
    // Dropping the table through a second connection makes the engine's rule listing fail. The
    // error must reach the caller, since an empty result would look the same as having no rules.
    ASSERT_TRUE(db.exec("DROP TABLE autopilot_rules"));
    EXPECT_FALSE(engine.process_event(AutopilotEvent::task_created(json::object())));
}

}  // namespace
}  // namespace vellomar::gateway::scheduling
