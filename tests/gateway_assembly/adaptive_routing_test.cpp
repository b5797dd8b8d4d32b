/*
 * Runs the adaptive routing pass, and the loop that repeats it, against a real cost database in a
 * temporary home. Tests write usage rows straight into the database, run a pass, then read the
 * outcome from three places: the runner's in-memory override set, the rows left in the table and
 * the captured log lines. The override set lives in the runner and outlasts the rows, so a second
 * pass shows how earlier state affects a decision. The loop test adds the timing: a first delay, a
 * stop request and a store opened late.
 */
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/assembly/loops.hpp"
#include "gateway/runner/runner_context.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace ga = vellomar::gateway::assembly;
namespace ct = vellomar::stores;
namespace cr = vellomar::gateway::runner;
namespace core = vellomar::core;
using namespace std::chrono_literals;

// A home whose cost store is the runner's, starting empty with no overrides.
class AdaptiveRoutingPass : public ::testing::Test {
protected:
    // The store has to be set up first: the helpers below open the same file on their own
    // connections and expect the token_usage table to be there.
    void SetUp() override { ASSERT_TRUE(runner.telemetry.init(home.path())); }

    // `requests` rows of one agent at `efficiency`, made `ago` before now; `cost` orders the
    // summaries (most expensive first).
    void rows(const std::string& agent, int requests, double efficiency, core::Timestamp::duration ago, int cost = 1) {
        auto db = core::Db::open(home / "cost_telemetry.db");
        ASSERT_TRUE(db);
        auto st = db->prepare(
            "INSERT INTO token_usage (agent_id, request_type, cache_efficiency, cost_millicents, created_at) "
            "VALUES (?1, 'chat', ?2, ?3, ?4)");
        ASSERT_TRUE(st);
        // The age becomes one absolute UTC time before the loop, so all rows of a call share the
        // same created_at.
        const auto at = core::to_rfc3339(core::now_utc() - ago, core::SecondsFormat::Micros, true);
        for (int i = 0; i < requests; ++i) ASSERT_TRUE(st->bind_all(agent, efficiency, cost, at).run());
    }
    // Empties the table only. The runner's override set is untouched, which lets a test carry
    // overrides into a pass with fresh usage.
    void clear_rows() {
        auto db = core::Db::open(home / "cost_telemetry.db");
        ASSERT_TRUE(db->exec("DELETE FROM token_usage"));
    }
    std::int64_t count(const std::string& agent) {
        auto db = core::Db::open(home / "cost_telemetry.db");
        auto st = db->prepare("SELECT COUNT(*) FROM token_usage WHERE agent_id = ?1");
        st->bind_all(agent);
        // COUNT(*) yields a row even when nothing matches, so a step without one is a failure, and
        // an agent whose rows were deleted reads as 0.
        EXPECT_TRUE(*st->step());
        return st->column_int(0);
    }
    static std::vector<std::string> lines_with(const vellomar::log::Capture& logs, std::string_view text) {
        std::vector<std::string> out;
        for (auto& l : logs.lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    // Declared before the runner, so it is destroyed after it and the runner's store goes away
    // first.
    vellomar::test::TempHome home;
    vellomar::test::InfoLogs info;
    cr::RunnerContext runner;
};

TEST_F(AdaptiveRoutingPass, ThresholdsMoveAgentsInAndOutOfTheOverrideSet) {
    // Three agents start in the set.
    for (const char* agent : {"stays_on", "leaves", "edge_on"}) rows(agent, 3, 0.1, 10min);
    // Three requests at 0.1 meet both conditions for entry: more than 2 requests and an efficiency
    // below 0.3.
    ga::adaptive_routing_pass(home.path(), runner);
    ASSERT_EQ(runner.adaptive.snapshot(), (std::vector<std::string>{"edge_on", "leaves", "stays_on"}));
    // The first pass's rows are just as recent as the next ones, so left in place they would mix
    // with the new figures of "stays_on", "leaves" and "edge_on".
    clear_rows();

    struct Case {
        std::string agent;
        int requests;
        double efficiency;
        bool in_after;
        std::string change;  // empty: none noted
    };
    // Between 0.3 and 0.7 an agent keeps whatever state it had: "edge" at 0.3 stays out while
    // "edge_on" at 0.7 stays in. Leaving needs no minimum of requests, as "leaves" goes out on a
    // single one.
    const Case cases[] = {
        {"poor", 3, 0.25, true, "poor: cache_eff=25% → prefer_local ON"},
        {"few", 2, 0.1, false, ""},  // more than 2 requests needed
        {"edge", 10, 0.3, false, ""},  // 0.3 is not below 0.3
        {"stays_on", 3, 0.25, true, ""},  // already in: nothing new
        {"leaves", 1, 0.8, false, "leaves: cache_eff=80% → prefer_local OFF (cache healthy)"},
        {"edge_on", 1, 0.7, true, ""},  // 0.7 is not above 0.7
        {"healthy", 5, 0.9, false, ""},  // not in the set: nothing to remove
    };
    // Costs fall from 100 by one per case, so the summaries come in table order and "poor" is
    // listed before "leaves" in the logged changes.
    int cost = 100;
    for (const auto& c : cases) rows(c.agent, c.requests, c.efficiency, 10min, cost--);

    // Capturing starts after the first pass, so the update that put the three agents in is not
    // counted below.
    vellomar::log::Capture logs;
    ga::adaptive_routing_pass(home.path(), runner);
    for (const auto& c : cases) EXPECT_EQ(runner.adaptive.should_prefer_local(c.agent), c.in_after) << c.agent;
    // Both changes share one log line, so two changed agents still give a single update.
    const auto updates = lines_with(logs, "Adaptive routing update");
    ASSERT_EQ(updates.size(), 1u) << ::testing::PrintToString(logs.lines());
    // The changes in summary order, then the size of the set after the pass.
    const std::string want =
        "changes=[\"poor: cache_eff=25% → prefer_local ON\", "
        "\"leaves: cache_eff=80% → prefer_local OFF (cache healthy)\"] active_overrides=3";
    // The set held 3, "poor" joined and "leaves" left, so 3 remain active. Only part of the line
    // is matched, since a log line may carry more than this text.
    EXPECT_NE(updates[0].find(want), std::string::npos) << updates[0];

    // The same hour again changes nothing and logs no update.
    vellomar::log::Capture again;
    ga::adaptive_routing_pass(home.path(), runner);
    EXPECT_TRUE(lines_with(again, "Adaptive routing update").empty()) << ::testing::PrintToString(again.lines());
    EXPECT_EQ(runner.adaptive.snapshot(), (std::vector<std::string>{"edge_on", "poor", "stays_on"}));
}

TEST_F(AdaptiveRoutingPass, UsageOlderThanThirtyDaysIsDeletedAndOnlyADeletionIsLogged) {
    // The pass reads the clock later than this helper does, so rows only grow older. One second
    // past the limit is therefore enough for "expired", while "kept" needs its spare minute to
    // stay inside 30 days on a slow run.
    rows("expired", 2, 0.5, 30 * 24h + 1s);
    rows("kept", 1, 0.5, 30 * 24h - 1min);
    rows("fresh", 1, 0.5, 1min);
    {
        vellomar::log::Capture logs;
        ga::adaptive_routing_pass(home.path(), runner);
        EXPECT_EQ(count("expired"), 0);
        EXPECT_EQ(count("kept"), 1);
        EXPECT_EQ(count("fresh"), 1);
        const auto cleaned = lines_with(logs, "Cleaned up old cost telemetry records");
        ASSERT_EQ(cleaned.size(), 1u);
        EXPECT_NE(cleaned[0].find("deleted=2 days=30"), std::string::npos) << cleaned[0];
    }
    // Nothing is past the limit any more, so this pass deletes no rows and must stay silent about
    // it.
    vellomar::log::Capture logs;
    ga::adaptive_routing_pass(home.path(), runner);
    EXPECT_TRUE(lines_with(logs, "Cleaned up old cost telemetry records").empty());
}

// The loop waits its first delay, sets the runner's store up itself when start-up could not,
// and the runner's set follows.
TEST(AdaptiveRoutingLoop, FirstPassAfterTheDelayOpensTheStoreWhenStartUpCouldNot) {
    vellomar::test::TempHome home;
    auto runner = std::make_shared<cr::RunnerContext>();
    core::Runtime rt(2);
    {
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        // The stop comes after 100ms, far inside the 10s delay, so the loop has to return from its
        // wait without running a pass.
        rt.block_on(ga::adaptive_routing_loop(home.path(), runner, {10s, 10s}, stop.get_token()));
        stopper.join();
        // The runner was never initialised here, so an empty telemetry handle and a missing file
        // both show that the loop had not yet touched the store.
        EXPECT_FALSE(runner->telemetry.get()) << "no pass before the first delay";
        EXPECT_FALSE(std::filesystem::exists(home / "cost_telemetry.db"));
    }
    {
        // Usage of an agent with a poor cache, written by another process meanwhile.
        auto other = ct::CostTelemetry::open(home / "cost_telemetry.db");
        ASSERT_TRUE(other);
        // Three records, because an agent needs more than 2 requests to enter the set. They go
        // through a separate handle, so the runner's own store is still unopened when the loop
        // starts.
        for (int i = 0; i < 3; ++i) (*other)->record("poor", ct::RequestType::Chat, "m", {900, 100, 0, 10});
    }
    std::stop_source stop;
    // Polls until the override appears and then stops the loop, so the test takes no longer than
    // it must. If it never appears, the 20s limit ends the loop and the check below fails instead
    // of hanging.
    std::thread stopper([&] {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!runner->adaptive.should_prefer_local("poor") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    rt.block_on(ga::adaptive_routing_loop(home.path(), runner, {5ms, 20ms}, stop.get_token()));
    stopper.join();
    EXPECT_TRUE(runner->adaptive.should_prefer_local("poor"));
    // The test never called init on this runner, so the open store is the loop's own doing.
    EXPECT_TRUE(runner->telemetry.get());
}

}  // namespace
