// Usage rows and their cost, window summaries, cost-pressure marks, price signals and the hourly
// adaptive routing pass.
#include "stores/cost_telemetry.hpp"

#include "agent/claude_fake.hpp"
#include "core/async.hpp"
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace vellomar;
using namespace std::chrono_literals;
namespace ct = stores;

namespace {

// Gives each test its own directory and a hand-moved clock. The order of the fields matters: home
// and clock are declared before t, so they exist when the constructor body opens the store, and
// they are destroyed after the fixture's reference to it is gone.
class Telemetry : public ::testing::Test {
protected:
    Telemetry() {
        // The store takes its time from the manual clock, so clock.advance moves created_at, the
        // summary windows and the age of a mark together, with no real waiting.
        auto opened = ct::CostTelemetry::open(home / "cost_telemetry.db", clock.fn());
        EXPECT_TRUE(opened) << opened.error();
        t = *opened;
    }
    // n calls of `agent` whose cache efficiency is cache_read / (cache_read + input).
    void calls(const std::string& agent, int n, std::uint64_t input, std::uint64_t cache_read) {
        // The fixed 10 output tokens also enter the cost. With 1,000,000 input tokens a call costs
        // 600,000 + 22.5 millicents, booked as 600,023.
        for (int i = 0; i < n; ++i) t->record(agent, ct::RequestType::Chat, "m", {input, cache_read, 0, 10});
    }

    test::TempHome home;
    test::ManualClock clock;
    std::shared_ptr<ct::CostTelemetry> t;
    // Starts empty in each test and carries the prefer_local state from one adaptive_routing_check
    // to the next.
    ct::AdaptiveOverrides overrides;
};

TEST(TokenUsage, FromJson) {
    using J = nlohmann::json;
    // input_tokens is the one required count. A record with output alone is refused, and so are a
    // negative and a fractional count, rather than being clamped or rounded.
    EXPECT_FALSE(ct::TokenUsage::from_json(J{{"output_tokens", 3}}));
    EXPECT_FALSE(ct::TokenUsage::from_json(J{{"input_tokens", -1}}));
    EXPECT_FALSE(ct::TokenUsage::from_json(J{{"input_tokens", 1.5}}));
    EXPECT_EQ(ct::TokenUsage::from_json(J{{"input_tokens", 5}}), (ct::TokenUsage{5, 0, 0, 0}));
    // Brace order in TokenUsage is input, cache read, cache creation, output. The JSON names the
    // fields, so the four different numbers would expose two swapped classes.
    EXPECT_EQ(ct::TokenUsage::from_json(J{{"input_tokens", 5}, {"cache_read_input_tokens", 2}, {"cache_creation_input_tokens", 3},
                                          {"output_tokens", 4}}),
              (ct::TokenUsage{5, 2, 3, 4}));
}

TEST(TokenUsage, CostPerClassAndPriceStep) {
    struct Case {
        ct::TokenUsage usage;
        std::uint64_t want;
    };
    // 200,001 input tokens at 0.6 give 120,000.6, rounded to 120,001, so the higher rate covers
    // the whole prompt and not just the one token above the step. The row with 100,000 input and
    // 100,000 cache read lands on the step and still pays the lower rates. A million cache
    // creation tokens alone stay at 0.375.
    const Case cases[] = {
        // Millicents at the list price: $15 per million output tokens is 1.5 millicents a token.
        {{0, 0, 0, 333}, 500},                  // 499.5 rounds half up
        {{0, 0, 0, 1}, 2},
        {{200'000, 0, 0, 0}, 60'000},           // exactly the step: the lower rate, $0.60
        {{200'001, 0, 0, 0}, 120'001},          // above: twice the input rate
        {{200'001, 0, 0, 1'000'000}, 120'001 + 2'250'000},
        {{100'000, 100'000, 0, 1'000'000}, 30'000 + 3'000 + 1'500'000},
        {{0, 0, 1'000'000, 0}, 375'000},
        // Two turns of 20k input and 1k output tokens are about $0.15.
        {{20'000, 0, 0, 1'000}, 7'500},
    };
    for (const auto& c : cases) EXPECT_EQ(stores::estimated_cost_millicents(c.usage), c.want) << c.usage.input_tokens;
}

// Writes two calls at the same clock time and reads them back newest first, so index 1 is the
// dispatch row recorded first. The order has to hold although both rows carry an equal created_at.
TEST_F(Telemetry, RecordsOneRowPerCall) {
    t->record("ops", ct::RequestType::Dispatch, "claude-x", {1000, 3000, 500, 200});
    t->record("ops", ct::RequestType::Cron, "claude-x", {0, 0, 0, 0});
    auto rows = t->recent_records(10);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].request_type, "dispatch");
    EXPECT_EQ((*rows)[0].request_type, "cron");
    const auto& r = (*rows)[1];
    EXPECT_EQ(r.agent_id, "ops");
    EXPECT_EQ(r.model, "claude-x");
    EXPECT_EQ(r.input_tokens, 1000u);
    EXPECT_EQ(r.cache_read_tokens, 3000u);
    EXPECT_EQ(r.cache_creation_tokens, 500u);
    EXPECT_EQ(r.output_tokens, 200u);
    // Cache creation counts in the denominator: 3000 / (1000 + 3000 + 500), about 0.667.
    EXPECT_DOUBLE_EQ(r.cache_efficiency, 3000.0 / 4500.0);
    EXPECT_DOUBLE_EQ(r.cache_hit_rate, r.cache_efficiency);
    // The terms are input, cache read, cache creation and output. Creation is 500 x 0.375 = 187.5,
    // which rounds up to 188, for 878 in total.
    EXPECT_EQ(r.cost_millicents, 300u + 90 + 188 + 300);
    // The saving per cached token is the input rate less the cache read rate, 0.3 - 0.03.
    EXPECT_EQ(r.cache_savings_millicents, 810u);  // 3000 x 0.27
    EXPECT_EQ(r.account_id, "");
    EXPECT_EQ(r.created_at, clock.at(0s).substr(0, 19) + ".000000Z");
    // An empty usage has a zero denominator; it must store 0.0, not NaN.
    EXPECT_DOUBLE_EQ((*rows)[0].cache_efficiency, 0.0);
}

// Puts two cheap calls of agent a two hours before one dear call of agent b, so a one-hour window
// sees b alone and a three-hour window sees both.
TEST_F(Telemetry, SummariesOverAWindow) {
    calls("a", 2, 100, 300);
    clock.advance(2h);
    calls("b", 1, 1'000'000, 0);
    auto global = t->summary_global(1);
    ASSERT_TRUE(global) << global.error();
    EXPECT_EQ(global->period, "last_1h");
    EXPECT_EQ(global->total_requests, 1u);
    EXPECT_EQ(global->total_cost_millicents, 600'023u);  // a million input tokens: above the step
    auto all = t->all_agents_summary(3);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].agent_id, "b") << "most expensive first";
    EXPECT_EQ((*all)[1].summary.total_requests, 2u);
    // Agent a read 300 of 400 prompt tokens from the cache in each call, an efficiency of 0.75.
    EXPECT_EQ((*all)[1].cache_health, "healthy");
    // An agent without rows is a result with zero requests, not an error, and its health reads as
    // degraded.
    auto none = t->summary_by_agent("nobody", 24);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->summary.total_requests, 0u);
    EXPECT_EQ(none->cache_health, "degraded");
    EXPECT_EQ(nlohmann::json::parse(none->to_json())["summary"]["period"], "last_24h");
    // A window beyond a year reads a year back; the period names what was asked.
    EXPECT_EQ(t->cutoff_time(100'000), t->cutoff_time(8760));
    EXPECT_EQ(t->summary_global(100'000)->period, "last_100000h");
}

// Agent a has one call before the month boundary and two after it. Only the later two count, 2 x
// 600,023 = 1,200,046; with the February call it would be 1,800,069.
TEST_F(Telemetry, MonthCostByAgentCountsFromTheFirstOfTheMonth) {
    clock.advance(-13h);  // the last hour of February
    calls("a", 1, 1'000'000, 0);
    clock.advance(13h);
    calls("a", 2, 1'000'000, 0);
    calls("b", 1, 1'000'000, 0);
    auto month = t->month_cost_by_agent();
    ASSERT_TRUE(month) << month.error();
    EXPECT_EQ(*month, (std::map<std::string, std::uint64_t, std::less<>>{{"a", 1'200'046}, {"b", 600'023}}));
}

// Covers the three ways a RunCost can be filled: usage with a reported dollar figure, usage alone,
// and a dollar figure alone with no account. The rows come back newest first, so the first run is
// at index 2.
TEST_F(Telemetry, ARunIsBookedAtItsOwnCostUnderItsAccount) {
    const ct::TokenUsage usage{50'131, 0, 0, 900};
    // The program's own figure wins over the estimate; without one the estimate is booked.
    t->record("nimo", ct::RequestType::Chat, "m", ct::RunCost{usage, 0.153228, "work-key", "chat_reply"});
    t->record("nimo", ct::RequestType::Chat, "m", ct::RunCost{usage, std::nullopt, "work-key", "lightweight"});
    t->record("nimo", ct::RequestType::Chat, "m", ct::RunCost{std::nullopt, 0.01, "", "terminal_chat"});
    auto rows = t->recent_records(10);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    // 0.153228 dollars is 15,322.8 millicents, rounded to 15,323. The estimate for the same usage
    // would be 16,389, so the two sources can't be mistaken for each other.
    EXPECT_EQ((*rows)[2].cost_millicents, 15'323u);
    EXPECT_EQ((*rows)[2].route, "chat_reply");
    EXPECT_EQ((*rows)[2].account_id, "work-key");
    EXPECT_EQ((*rows)[1].cost_millicents, stores::estimated_cost_millicents(usage));
    EXPECT_EQ((*rows)[0].cost_millicents, 1'000u);
    auto by_account = t->month_cost_by_account();
    ASSERT_TRUE(by_account) << by_account.error();
    // The run booked with an empty account is left out of the map instead of appearing under an
    // empty key.
    EXPECT_EQ(*by_account, (std::map<std::string, std::uint64_t, std::less<>>{{"work-key", 15'323 + stores::estimated_cost_millicents(usage)}}));
    // A cent is 1000 millicents and the half rounds up: 15,323 gives 15 and 15,500 gives 16.
    EXPECT_EQ(ct::cents_from_millicents(15'323), 15u);
    EXPECT_EQ(ct::cents_from_millicents(15'500), 16u);
}

// Builds a table whose cost column still holds 15 in whole cents and has no account or route
// column, then opens the store on it. The open must both scale the cost and make the row readable
// by recent_records.
TEST(TelemetryFile, AnOlderFileMovesToMillicentsOnce) {
    test::TempHome home;
    {
        auto db = core::Db::open(home / "cost_telemetry.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE token_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, "
                             "request_type TEXT NOT NULL, model TEXT NOT NULL DEFAULT '', input_tokens INTEGER NOT NULL DEFAULT 0, "
                             "cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_creation_tokens INTEGER NOT NULL DEFAULT 0, "
                             "output_tokens INTEGER NOT NULL DEFAULT 0, cache_efficiency REAL NOT NULL DEFAULT 0.0, "
                             "cost_millicents INTEGER NOT NULL DEFAULT 0, cache_hit_rate REAL NOT NULL DEFAULT 0.0, "
                             "cache_savings_millicents INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
                             "INSERT INTO token_usage (agent_id, request_type, cost_millicents, created_at) "
                             "VALUES ('a', 'chat', 15, '2026-01-01T00:00:00Z')"));
    }
    // The second open finds a file that was already converted. Scaling it again would turn 15,000
    // into 15,000,000.
    for (int open = 0; open < 2; ++open) {
        auto t = ct::CostTelemetry::open(home / "cost_telemetry.db");
        ASSERT_TRUE(t) << t.error();
        auto rows = (*t)->recent_records(5);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].cost_millicents, 15'000u) << "open " << open;
    }
}

// Three rows are 31 days old and one is new when cleanup runs, so the returned count is of deleted
// rows, not of those kept.
TEST_F(Telemetry, CleanupKeepsThirtyDays) {
    calls("a", 3, 1, 0);
    clock.advance(31 * 24h);
    calls("a", 1, 1, 0);
    auto deleted = t->cleanup_old_records(30);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 3u);
    EXPECT_EQ(t->recent_records(10)->size(), 1u);
}

// Reads the mark at 59 and at 61 minutes after it was set. Expiry is judged on the store's clock,
// with no call needed to clear the mark.
TEST_F(Telemetry, CostPressureLastsAnHour) {
    t->mark_cost_pressure("a");
    clock.advance(59min);
    EXPECT_TRUE(t->is_under_cost_pressure("a"));
    clock.advance(2min);
    EXPECT_FALSE(t->is_under_cost_pressure("a"));
}

// Checks both effects of a call above 180,000 input tokens: the agent's pressure mark and a row in
// prediction.db. The table is made first because the event needs somewhere to land.
TEST_F(Telemetry, NearTheStepMarksAndLeavesAnEvent) {
    {
        auto db = core::Db::open(home / "prediction.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE evolution_events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL, agent_id "
                             "TEXT NOT NULL, event_type TEXT NOT NULL, composite_error REAL, error_category TEXT, trigger_context "
                             "TEXT, soul_diff TEXT, version_id TEXT, rollback_reason TEXT, ext_validation_type TEXT, "
                             "ext_validation_value REAL, ext_validation_timestamp TEXT, timestamp TEXT NOT NULL)"));
    }
    // Exactly 180,000 doesn't mark the agent; the comparison is strict, so 180,001 is the first
    // count that does.
    t->record("ops", ct::RequestType::Cron, "m", {180'000, 0, 0, 0});
    EXPECT_FALSE(t->is_under_cost_pressure("ops"));
    t->record("ops", ct::RequestType::Cron, "m", {180'001, 0, 0, 0});
    EXPECT_TRUE(t->is_under_cost_pressure("ops"));
    std::string context;
    // The event may land after record returns, so the row is polled for up to 200 x 10 ms. The
    // loop ends early once a context is read; on a timeout the empty string fails the comparison
    // below.
    for (int i = 0; i < 200 && context.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        auto db = core::Db::open(home / "prediction.db");
        auto st = db->prepare("SELECT trigger_context FROM evolution_events WHERE event_type = 'cost_pressure' AND error_category = 'CostCliff'");
        if (st && *st->step()) context = st->column_text(0);
    }
    EXPECT_EQ(context, "[cost_pressure] total_input=180001 request_type=cron threshold=180000 (anthropic 200K cliff doubles input pricing)");
}

// Plain text counts a quarter token per character and wide characters one and a half, rounded up
// at the end: one wide character gives 2, two give 3. U+2E80 still counts as plain, and U+2E81 is
// the first of the wide range tested here.
TEST(PriceSignals, Estimates) {
    EXPECT_EQ(ct::estimate_tokens(""), 0u);
    EXPECT_EQ(ct::estimate_tokens("abcd"), 1u);
    EXPECT_EQ(ct::estimate_tokens("abcde"), 2u);
    EXPECT_EQ(ct::estimate_tokens("語"), 2u);
    EXPECT_EQ(ct::estimate_tokens("\u2E80"), 1u);
    EXPECT_EQ(ct::estimate_tokens("\u2E81\u2E81"), 3u);
    // The two strings are estimated apart and then added. "a" and "b" round up to 1 each, giving
    // 2, where "ab" as one string would give 1.
    EXPECT_EQ(ct::check_price_cliff("a", "b"), std::make_pair(false, std::uint64_t{2}));
    EXPECT_EQ(ct::check_price_cliff(std::string(720'000, 'a'), ""), std::make_pair(false, std::uint64_t{180'000}));
    // 720,000 / 4 is 180,000, which is not yet above the limit; the second string's single token
    // tips it.
    EXPECT_EQ(ct::check_price_cliff(std::string(720'000, 'a'), "b"), std::make_pair(true, std::uint64_t{180'001}));
}

// Follows one agent through on, unchanged and off. Turning on takes a low efficiency over at least
// three calls; between the two limits the state is held, so an agent near one limit doesn't flip
// at each pass.
TEST_F(Telemetry, AdaptiveOverrideSet) {
    calls("two", 2, 900, 100);     // 0.1, two calls: not enough
    calls("three", 3, 900, 100);   // 0.1, three calls: on
    auto changes = ct::adaptive_routing_check(*t, overrides);
    EXPECT_EQ(changes, std::vector<std::string>{"three: cache_eff=10% → prefer_local ON"});
    EXPECT_TRUE(overrides.should_prefer_local("three"));
    EXPECT_FALSE(overrides.should_prefer_local("two"));
    EXPECT_TRUE(ct::adaptive_routing_check(*t, overrides).empty()) << "already in the set: nothing new";

    // Two hours put the earlier calls outside the window the pass reads. The 71% reported below
    // depends on this: with the 0.5 call still counted the figure would be lower.
    clock.advance(2h);
    calls("three", 1, 500, 500);  // 0.5 keeps the state
    EXPECT_TRUE(ct::adaptive_routing_check(*t, overrides).empty());
    EXPECT_TRUE(overrides.should_prefer_local("three"));
    clock.advance(2h);
    // One call is enough to turn the preference off; the three-call minimum applies to turning it
    // on.
    calls("three", 1, 29, 71);    // 0.71 turns it off
    EXPECT_EQ(ct::adaptive_routing_check(*t, overrides), std::vector<std::string>{"three: cache_eff=71% → prefer_local OFF (cache healthy)"});
    EXPECT_FALSE(overrides.should_prefer_local("three"));
}

// The pass also deletes old rows, but only after its summary succeeded. A row 40 days old would be
// due for deletion, so its survival shows that the cleanup step was not reached.
TEST_F(Telemetry, AdaptiveCheckSkipsCleanupWhenTheSummaryFails) {
    clock.advance(-40 * 24h);
    calls("old", 1, 1, 0);
    clock.advance(40 * 24h);
    {
        auto db = core::Db::open(home / "cost_telemetry.db");
        // Renaming just this column breaks the summary but leaves created_at usable, so a cleanup
        // would still have worked had it been run.
        ASSERT_TRUE(db->exec("ALTER TABLE token_usage RENAME COLUMN cache_efficiency TO broken"));
    }
    EXPECT_TRUE(ct::adaptive_routing_check(*t, overrides).empty());
    auto db = core::Db::open(home / "cost_telemetry.db");
    auto st = db->prepare("SELECT COUNT(*) FROM token_usage");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int(0), 1) << "old rows stay when the summary failed";
}

// A slot is empty until init, accepts one init, and keeps its store when a second init is refused.
// The store belongs to the slot object and not to the process, which is why the second slot can
// open another directory.
TEST(TelemetrySlot, OpensOnceAndSlotsShareNothing) {
    test::TempHome home;
    test::TempHome other;
    ct::TelemetrySlot slot;
    ct::TelemetrySlot second;
    EXPECT_EQ(slot.get(), nullptr);
    ASSERT_TRUE(slot.init(home.path()));
    EXPECT_NE(slot.get(), nullptr);
    auto again = slot.init(home.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "CostTelemetry already initialized");
    EXPECT_EQ(second.get(), nullptr) << "a second process context in the same process has no store yet";
    ASSERT_TRUE(second.init(other.path()));
    EXPECT_EQ(second.get()->db_path(), other / "cost_telemetry.db");
    EXPECT_EQ(slot.get()->db_path(), home / "cost_telemetry.db");
}

}  // namespace

namespace {

// The readers' errors name the operation and the step that failed, then the database's text.
TEST_F(Telemetry, TheReadersErrorsNameTheirOperation) {
    // The temporary connection closes at the end of this statement. The order of the reader calls
    // below matters, since the first one after the rename fails while stepping and the later ones
    // while preparing.
    ASSERT_TRUE(core::Db::open(home / "cost_telemetry.db")->exec("ALTER TABLE token_usage RENAME TO gone"));
    // The connection first prepares against the schema it read at open, and its first step finds
    // the change; from then on the prepare fails.
    const std::string why = "no such table: token_usage";
    EXPECT_EQ(t->recent_records(5).error(), "recent_records query: " + why);
    EXPECT_EQ(t->all_agents_summary(24).error(), "all_agents_summary prepare: " + why);
    EXPECT_EQ(t->cleanup_old_records(30).error(), "cleanup: " + why);
}

}  // namespace
