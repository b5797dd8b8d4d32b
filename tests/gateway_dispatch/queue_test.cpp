// message_queue.db: its schema and migration, rows that do not read, the stale sweep, and the
// queue pass of the dispatcher with the checks the bus pass applies.
#include "agent/task_spec.hpp"
#include "core/sqlite.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "gateway_dispatch/dispatch_fixture.hpp"
#include "stores/message_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

using namespace vellomar;
namespace gd = gateway::dispatch;

namespace {

// Test times are offsets from one fixed base, so ages come out exact and do not depend on the
// machine's clock.
core::Timestamp at_seconds(std::int64_t s) {
    return core::Timestamp{} + std::chrono::seconds(1'800'000'000 + s);
}

// `clock` reads `now` through a pointer to this object, so a test moves time by assigning `now`,
// even for a queue or dispatcher that got the clock earlier. Copying or moving a QueueHome would
// leave the clock tied to the old object.
struct QueueHome {
    test::TempHome home;
    core::Runtime rt{2};
    core::Timestamp now = at_seconds(0);
    stores::Clock clock = [this] { return now; };

    std::shared_ptr<stores::MessageQueue> open() {
        auto q = stores::MessageQueue::open(home.path(), clock);
        EXPECT_TRUE(q) << q.error();
        return q ? *q : nullptr;
    }
    void exec(const std::string& sql) {
        auto db = core::Db::open(home / "message_queue.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    std::string query(const std::string& sql) {
        auto db = core::Db::open(home / "message_queue.db");
        auto st = db->prepare(sql);
        EXPECT_TRUE(st) << sql;
        auto row = st->step();
        if (!row || !*row || st->is_null(0)) return "<none>";
        return st->column_text(0);
    }
};

// `created` is free text and serves as the sort key of pending rows, which is why tests may pass
// short values such as "1" or "a" where just the order counts.
stores::QueueMessage row(std::string id, std::string target, std::string created, std::string payload = "do it") {
    stores::QueueMessage m;
    m.id = std::move(id);
    m.sender = "boss";
    m.target = std::move(target);
    m.payload = std::move(payload);
    m.created_at = std::move(created);
    return m;
}

}  // namespace

TEST(MessageQueue, AnOlderFileGainsTheThreeColumnsOnceInOrder) {
    QueueHome h;
    h.exec(
        "CREATE TABLE message_queue (id TEXT PRIMARY KEY, sender TEXT NOT NULL, target TEXT NOT NULL, payload TEXT NOT NULL, "
        "status TEXT NOT NULL DEFAULT 'pending', retry_count INTEGER NOT NULL DEFAULT 0, delegation_depth INTEGER NOT NULL "
        "DEFAULT 0, origin_agent TEXT, sender_agent TEXT, error TEXT, response TEXT, created_at TEXT NOT NULL, acked_at TEXT, "
        "completed_at TEXT);"
        "INSERT INTO message_queue (id, sender, target, payload, created_at) VALUES ('old', 's', 't', 'p', '2020');");
    test::InfoLogs info;
    {
        // The block ends this capture before the second open, whose own capture must see no
        // migration: the columns are added once per file.
        test::LogLines logs;
        ASSERT_TRUE(h.open());
        auto added = logs.matching("message_queue migration: added column");
        ASSERT_EQ(added.size(), 3u);
        EXPECT_NE(added[0].find("reply_channel"), std::string::npos);
        EXPECT_NE(added[1].find("turn_id"), std::string::npos);
        EXPECT_NE(added[2].find("session_id"), std::string::npos);
    }
    test::LogLines again;
    auto q = h.open();
    EXPECT_EQ(again.count("migration"), 0u);
    auto pending = q->pending_messages(10);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_FALSE((*pending)[0].reply_channel);

    // A new file is made with the same columns, in the same order, and altered for none.
    QueueHome fresh;
    test::LogLines made;
    ASSERT_TRUE(fresh.open());
    EXPECT_EQ(made.count("migration"), 0u);
    auto names = [](const std::filesystem::path& file) {
        auto db = core::Db::open(file).value();
        // Joins the column names in table order, so one string comparison covers both the names
        // and their positions.
        auto st = db.prepare("SELECT group_concat(name, ',') FROM pragma_table_info('message_queue')").value();
        EXPECT_TRUE(st.step().value_or(false));
        return st.column_text(0);
    };
    EXPECT_EQ(names(fresh.home / "message_queue.db"), names(h.home / "message_queue.db"));
}

TEST(MessageQueue, RowsThatDoNotReadAreSkippedAndStatusTextsReadExactly) {
    QueueHome h;
    auto q = h.open();
    // Later ids get earlier times: m00 is at second 40, m11 at 29. With m00 taken out below,
    // eleven rows are pending, and a limit of 10 returns m11 to m02 and leaves m01.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(q->enqueue(row(fmt::format("m{:02}", i), "ops", fmt::format("2026-01-01T00:00:{:02}+00:00", 40 - i))));
    // "Done" is not "done": the row is not pending in SQL, and would read as pending.
    h.exec("UPDATE message_queue SET status = 'Done' WHERE id = 'm00';");
    // An unknown status text falls back to Pending in the reader, so the exact match in SQL is
    // what keeps the 'Done' row out.
    EXPECT_EQ(stores::status_from_text("Done"), stores::MessageStatus::Pending);
    EXPECT_EQ(stores::status_from_text("processing"), stores::MessageStatus::Processing);
    auto pending = q->pending_messages(10);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 10u);
    EXPECT_EQ(pending->front().id, "m11");  // the smallest created_at
    EXPECT_EQ(pending->back().id, "m02");

    // A depth past 32 bits spoils only its own row.
    h.exec("INSERT INTO message_queue (id, sender, target, payload, status, delegation_depth, created_at) VALUES "
           "('big', 's', 't', 'p', 'pending', 4294967296, '2000-01-01T00:00:00+00:00');");
    // 4294967296 is 2^32, one more than 32 bits can hold. The early date puts that row first in
    // the order, so the 11 good rows must still come through after it fails to read.
    test::LogLines logs;
    pending = q->pending_messages(20);
    ASSERT_TRUE(pending);
    EXPECT_EQ(logs.count("skip malformed queue row: "), 1u);
    EXPECT_EQ(pending->size(), 11u);

    // The id is the primary key, so a second m00 is refused whatever the status of the first.
    // ack() and complete() differ: an id that matches no row counts as success.
    auto again = q->enqueue(row("m00", "ops", "x"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("enqueue: ")) << again.error();
    EXPECT_TRUE(q->ack("nobody"));
    EXPECT_TRUE(q->complete("nobody", "x"));
}

TEST(MessageQueue, TheSweepResetsRowsAckedOverAMinuteAgoThenFailsThemAfterThreeRetries) {
    QueueHome h;
    auto q = h.open();
    ASSERT_TRUE(q->enqueue(row("old", "ops", "a")));
    ASSERT_TRUE(q->enqueue(row("young", "ops", "b")));
    // Two retries are already used, so the first sweep brings the count to 3 and the second finds
    // none left.
    h.exec("UPDATE message_queue SET retry_count = 2 WHERE id = 'old';");
    h.now = at_seconds(0);
    ASSERT_TRUE(q->ack("old"));
    h.now = at_seconds(2);
    ASSERT_TRUE(q->ack("young"));
    gd::AgentDispatcher dispatcher(h.home.path(), {}, q, {}, h.clock);

    h.now = at_seconds(61);  // old: 61 s, young: 59 s
    test::LogLines logs;
    ASSERT_TRUE(h.rt.block_on(dispatcher.sweep_stale_messages()));
    EXPECT_EQ(h.query("SELECT status || ':' || retry_count || ':' || IFNULL(acked_at, 'null') FROM message_queue WHERE id = 'old'"),
              "pending:3:null");
    EXPECT_EQ(h.query("SELECT status FROM message_queue WHERE id = 'young'"), "acked");
    ASSERT_EQ(logs.matching("stale message reset for retry").size(), 1u);
    EXPECT_NE(logs.matching("stale message reset for retry")[0].find("retry=3"), std::string::npos);

    // Acked again while the clock still stands at 61 s, so at 200 s this row has waited 139 s and
    // young 198 s. Both are stale: old has used up its retries and fails, young gets its first
    // reset.
    ASSERT_TRUE(q->ack("old"));
    h.now = at_seconds(200);
    ASSERT_TRUE(h.rt.block_on(dispatcher.sweep_stale_messages()));
    EXPECT_EQ(h.query("SELECT status || ':' || error FROM message_queue WHERE id = 'old'"),
              "failed:Timeout: unacked after 60s, retries exhausted");
    EXPECT_EQ(h.query("SELECT status || ':' || retry_count FROM message_queue WHERE id = 'young'"), "pending:1");
}

TEST(MessageQueue, TheQueuePassRefusesWhatTheBusPassRefusesAndRunsTheRest) {
    QueueHome h;
    auto q = h.open();
    // The created_at values "1" to "7" fix the order in which the pass takes the rows, and the
    // index into turns.seen below relies on it.
    ASSERT_TRUE(q->enqueue(row("bad-id", "no such/agent", "1")));
    // The two limits differ at the edge: a payload of exactly 100'000 characters still runs, while
    // a depth equal to the limit of 5 is refused and 4 is the last that runs.
    ASSERT_TRUE(q->enqueue(row("at-limit", "ops", "2", std::string(100'000, 'x'))));
    ASSERT_TRUE(q->enqueue(row("too-long", "ops", "3", std::string(100'001, 'x'))));
    auto deep = row("depth-4", "ops", "4");
    deep.delegation_depth = 4;
    ASSERT_TRUE(q->enqueue(deep));
    deep = row("depth-5", "ops", "5");
    deep.delegation_depth = 5;
    ASSERT_TRUE(q->enqueue(deep));
    // The low byte of 256 is 0: read saturating it is over the limit.
    deep = row("depth-256", "ops", "6");
    deep.delegation_depth = 256;
    ASSERT_TRUE(q->enqueue(deep));
    auto failing = row("turn-fails", "ops", "7");
    failing.payload = "fail please";
    failing.reply_channel = "";
    ASSERT_TRUE(q->enqueue(failing));

    test::TurnDouble turns;
    turns.answer = [](const gd::TurnRequest& r) -> gd::TextResult {
        // A failing turn is not a refusal: the request does reach the double, and the row ends as
        // failed with the turn's own error text.
        if (r.prompt == "fail please") return std::unexpected(gateway::model::ModelError{"Agent 'ops' not found in registry", gateway::model::CallOutcome::Unknown});
        return "ok";
    };
    gd::DispatchDeps deps;
    deps.select = turns.selector();
    gd::AgentDispatcher dispatcher(h.home.path(), std::move(deps), q, {}, h.clock);
    ASSERT_TRUE(h.rt.block_on(dispatcher.poll_queue()));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bad-id", "failed:Invalid agent_id"},
        {"at-limit", "done:ok"},
        {"too-long", "failed:Oversized message"},
        {"depth-4", "done:ok"},
        {"depth-5", "failed:Error: delegation depth limit (5) exceeded. Chain: origin=unknown, sender=unknown, depth=5."},
        {"depth-256", "failed:Error: delegation depth limit (5) exceeded. Chain: origin=unknown, sender=unknown, depth=255."},
        {"turn-fails", "failed:Agent 'ops' not found in registry"},
    };
    for (const auto& [id, want] : expected) {
        const auto got = h.query("SELECT status || ':' || IFNULL(response, error) FROM message_queue WHERE id = '" + id + "'");
        EXPECT_TRUE(got.starts_with(want)) << id << ": " << got;
    }
    // Three of the seven rows reach a turn: at-limit, depth-4 and turn-fails, in that order. Index
    // 1 is thus depth-4, whose depth is handed on as stored, without adding one.
    ASSERT_EQ(turns.turns(), 3u);
    for (const auto& seen : turns.seen) EXPECT_FALSE(seen.context.reply_channel);  // an empty reply channel binds nothing
    EXPECT_EQ(turns.seen[1].context.delegation_env->at("VELLOMAR_DELEGATION_DEPTH"), "4");
}

TEST(MessageQueue, ACallbackIsRegisteredOnlyForAChatOfAKnownServiceAndWithinTheAgentsLimit) {
    struct Case {
        std::string reply_channel;
        std::optional<std::string> want;  // "type|channel|thread"
    };
    // In the discord form the word "thread" is skipped and 555 becomes the channel, whereas the
    // third part after telegram is kept as the thread. A service name without a chat gives no
    // target.
    const std::vector<Case> cases = {
        {"discord:thread:555", "discord|555|"},
        {"telegram:123:7", "telegram|123|7"},
        {"slack:C1", "slack|C1|"},
        {"telegram", std::nullopt},
        {"irc:chan", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cb = stores::callback_target_of(c.reply_channel);
        ASSERT_EQ(cb.has_value(), c.want.has_value()) << c.reply_channel;
        if (cb) {
            EXPECT_EQ(cb->channel_type + "|" + cb->channel_id + "|" + cb->thread_id.value_or(""), *c.want);
        }
    }

    QueueHome h;
    ASSERT_TRUE(h.open());
    // Fills the table to one below the limit of 100, so the first delegated message takes the last
    // place and the next goes over.
    for (int i = 0; i < 99; ++i)
        h.exec(fmt::format("INSERT INTO delegation_callbacks (message_id, agent_id, channel_type, channel_id, created_at) VALUES "
                           "('c{}', 'boss', 'telegram', '1', 'x');",
                           i));
    auto writer = stores::MessageQueue::attach(h.home.path()).value();  // another process's connection
    stores::DelegatedMessage m{"m100", "boss", "ops", "do it", "boss", "2026", 1, "telegram:1", std::nullopt, std::nullopt};
    ASSERT_TRUE(writer->queue_delegated(m));
    EXPECT_EQ(h.query("SELECT COUNT(*) FROM delegation_callbacks"), "100");
    test::LogLines logs;
    m.id = "m101";
    // Over the limit the message is still queued and just its callback is left out, with a log
    // line. The refused repeat below shows that m101 was stored.
    ASSERT_TRUE(writer->queue_delegated(m));
    EXPECT_EQ(h.query("SELECT COUNT(*) FROM delegation_callbacks"), "100");
    EXPECT_EQ(logs.count("delegation_callbacks per-agent limit (100) reached"), 1u);
    EXPECT_FALSE(writer->queue_delegated(m));  // the same id again
}

namespace {

// due() hands over its records and leaves the list empty, so a retry is offered once however many
// passes ask for it. `completed` keeps the ids that the dispatcher reported back.
struct DueRetries : vellomar::gateway::learning::DeferredRetryStore {
    std::vector<gd::DeferredGvu> records;
    std::vector<std::string> completed;
    std::vector<gd::DeferredGvu> due(const std::filesystem::path&, const std::string&) override { return std::exchange(records, {}); }
    std::expected<void, std::string> mark_completed(const std::string& id) override {
        completed.push_back(id);
        return {};
    }
};

// Records a start without running or saving anything, so a Planned plan stays Planned on disk and
// a later pick-up can find it again.
struct StartedPlans : gd::PlanExecutor {
    std::vector<std::string> started;
    void start(const std::filesystem::path&, const std::filesystem::path& dir, agent::TaskSpec plan) override {
        started.push_back(dir.filename().string() + "/" + plan.goal);
    }
};

}  // namespace

TEST(Dispatcher, PeriodicPassesRunOnTheirMultiplesAndTheLoopStopsWhenAsked) {
    QueueHome h;
    auto q = h.open();
    auto retries = std::make_shared<DueRetries>();
    using vellomar::gateway::learning::TextGradient;
    retries->records.push_back({"d1", "ops", {TextGradient::blocking("SOUL", "", "too terse", ""), TextGradient::advisory("IDENTITY", "", "drifted", "")}, 2});
    auto plans = std::make_shared<StartedPlans>();
    h.home.write("evolution.db", "");
    // Of these three plans one may start: the Running one is not picked up again, and the one in
    // _shared is passed over although it is Planned.
    for (const auto& [dir, status] : std::vector<std::pair<std::string, agent::TaskStatus>>{
             {"ops", agent::TaskStatus::Planned}, {"ops", agent::TaskStatus::Running}, {"_shared", agent::TaskStatus::Planned}}) {
        auto plan = agent::TaskSpec::create(dir, dir + (status == agent::TaskStatus::Planned ? " planned" : " running"), {});
        plan.status = status;
        ASSERT_TRUE(plan.save(h.home / ("agents/" + dir)));
    }
    test::TurnDouble turns;
    gd::DispatchDeps deps;
    deps.select = turns.selector();
    deps.deferred = retries;
    deps.plans = plans;
    gd::DispatcherTiming timing;
    timing.cycle = std::chrono::milliseconds(1);
    // With the retry pass on every third cycle and the plan pick-up on every second, three calls
    // of cycle() show each pass on its own.
    timing.deferred_every = 3;
    gd::AgentDispatcher dispatcher(h.home.path(), std::move(deps), q, timing, h.clock);

    h.rt.block_on(dispatcher.cycle());  // 1: bus and queue only
    EXPECT_TRUE(plans->started.empty());
    h.rt.block_on(dispatcher.cycle());  // 2: plans
    EXPECT_EQ(plans->started, std::vector<std::string>{"ops/ops planned"});
    h.rt.block_on(dispatcher.cycle());  // 3: the deferred retry becomes a bus message
    EXPECT_EQ(retries->completed, std::vector<std::string>{"d1"});
    // Parses the whole file as one JSON value, so a second message in it would make the test fail
    // too.
    auto line = nlohmann::json::parse(h.home.read("bus_queue.jsonl"));
    EXPECT_EQ(line["payload"],
              "## Deferred GVU Retry (attempt 2)\nAccumulated 2 gradients from previous failed attempts.\nPrevious feedback:\n- [SOUL] too "
              "terse\n- [IDENTITY] drifted");
    EXPECT_EQ(line["origin_agent"], "__deferred_gvu__");
    EXPECT_EQ(line["delegation_depth"], 0);

    std::stop_source stop;
    // Stop is requested once a turn has been seen, so the loop must carry out the retry left in
    // the bus file before it ends. The count of exactly one afterwards shows that the same line
    // was not run again.
    std::thread stopper([&] {
        while (turns.turns() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.request_stop();
    });
    h.rt.block_on(dispatcher.run(stop.get_token()));  // the next bus pass runs the retry, then the loop ends
    stopper.join();
    ASSERT_EQ(turns.turns(), 1u);
    EXPECT_EQ(turns.seen[0].context.delegation_env->at("VELLOMAR_DELEGATION_ORIGIN"), "__deferred_gvu__");
}

TEST(AgentDispatcher, AMessageQueuedInThisProcessEndsTheIdlePauseAtOnce) {
    QueueHome h;
    auto q = h.open();
    test::TurnDouble turns;
    gd::DispatchDeps deps;
    deps.select = turns.selector();
    gd::DispatcherTiming timing;
    timing.cycle = std::chrono::hours(1);  // only the bell can start a cycle within the test
    gd::AgentDispatcher dispatcher(h.home.path(), std::move(deps), q, timing, h.clock);
    std::stop_source stop;
    auto ran = boost::asio::co_spawn(h.rt.io(), dispatcher.run(stop.get_token()), boost::asio::use_future);
    ASSERT_TRUE(q->enqueue(row("m1", "ops", "2027-01-15T08:00:00Z")));
    for (int i = 0; i < 6000 && turns.turns() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(turns.turns(), 1u);
    stop.request_stop();
    // Waits for the coroutine to end before the locals it uses are destroyed. It also shows that a
    // stop request cuts the hour-long pause short.
    ran.get();
}

// The count of cycles at each plan pick-up, read on the dispatcher's own strand.
struct CountedPickUps : gd::PlanExecutor {
    // Set after construction, since the dispatcher is built from deps that already hold this
    // object; it has to be set before the loop starts, because start() reads it.
    const gd::AgentDispatcher* dispatcher = nullptr;
    // start() runs on a runtime thread while the test polls seen(), hence the lock and the copy
    // returned.
    mutable std::mutex mu;
    std::vector<std::uint64_t> at;
    void start(const std::filesystem::path&, const std::filesystem::path&, agent::TaskSpec) override {
        std::lock_guard lock(mu);
        at.push_back(dispatcher->cycles());
    }
    std::vector<std::uint64_t> seen() const {
        std::lock_guard lock(mu);
        return at;
    }
};

// With nothing to do the pause grows to six cycles, yet a chore keeps its period: the plan
// pick-up, due every second cycle, comes every second cycle rather than once a pause.
TEST(AgentDispatcher, AnIdlePauseNeverDelaysAChore) {
    QueueHome h;
    auto q = h.open();
    auto plan = agent::TaskSpec::create("ops", "ops planned", {});
    plan.status = agent::TaskStatus::Planned;
    ASSERT_TRUE(plan.save(h.home.path() / "agents/ops"));
    auto pickups = std::make_shared<CountedPickUps>();
    gd::DispatchDeps deps;
    deps.plans = pickups;
    gd::DispatcherTiming timing;
    timing.cycle = std::chrono::milliseconds(200);
    gd::AgentDispatcher dispatcher(h.home.path(), std::move(deps), q, timing, h.clock);
    pickups->dispatcher = &dispatcher;
    std::stop_source stop;
    auto ran = boost::asio::co_spawn(h.rt.io(), dispatcher.run(stop.get_token()), boost::asio::use_future);
    for (int i = 0; i < 6000 && pickups->seen().size() < 14; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    ran.get();
    const auto at = pickups->seen();
    ASSERT_GE(at.size(), 14u);
    // Past the first pick-ups, while the pause has grown: the steps between them, in cycles. A
    // late wake on a loaded machine makes one longer, not most.
    std::vector<std::uint64_t> gaps;
    // Fourteen pick-ups give ten gaps, counted from the fourth pick-up on. A gap on time is 2
    // cycles; one pick-up per fully grown pause would make it about 6. The middle value may be 3
    // at most, so a few late wakes do not fail the test.
    for (std::size_t i = 4; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], 3u) << testing::PrintToString(at);
}

TEST(Dispatcher, APassCountsCyclesOfTimeAndReadsTheInputsOnlyWhenTheyMayHaveChanged) {
    QueueHome h;
    auto q = h.open();
    auto plans = std::make_shared<StartedPlans>();
    auto plan = agent::TaskSpec::create("ops", "ops planned", {});
    plan.status = agent::TaskStatus::Planned;
    ASSERT_TRUE(plan.save(h.home.path() / "agents/ops"));
    test::TurnDouble turns;
    gd::DispatchDeps deps;
    deps.select = turns.selector();
    deps.plans = plans;
    auto registry = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(h.home / "agents"));
    deps.registry = registry;
    gd::AgentDispatcher dispatcher(h.home.path(), std::move(deps), q, gd::DispatcherTiming{}, h.clock);
    ASSERT_TRUE(q->enqueue(row("stuck", "ops", "2027-01-15T07:00:00Z")));
    ASSERT_TRUE(q->ack("stuck"));
    ASSERT_TRUE(q->enqueue(row("m1", "ops", "2027-01-15T08:00:00Z")));
    // The row acked at 0 s has now waited 120 s, past the 60 s limit. From here on, whether it is
    // reset depends on the cycle count alone.
    h.now = at_seconds(120);

    // The first argument is the number of cycles that have gone by, the second whether the inputs
    // may have changed. Over the four calls the count runs 1, 7, 7, 12.
    h.rt.block_on(dispatcher.pass(1, false));  // no chore due, and the inputs are not read
    EXPECT_EQ(turns.turns(), 0u);
    EXPECT_TRUE(plans->started.empty());
    // Six cycles' worth of pause at once: the plan pick-up (every second cycle) is not skipped.
    h.rt.block_on(dispatcher.pass(6, false));
    // Going from 1 to 7 crosses the even counts 2, 4 and 6, yet the plan is started once, not
    // three times.
    EXPECT_EQ(plans->started, std::vector<std::string>{"ops/ops planned"});
    EXPECT_EQ(turns.turns(), 0u);
    h.rt.block_on(dispatcher.pass(0, true));  // a write seen: the queue pass runs, no chore
    EXPECT_EQ(turns.turns(), 1u);
    EXPECT_EQ(h.query("SELECT status FROM message_queue WHERE id = 'stuck'"), "acked");
    // A quiet pass past the twelfth cycle: the rescan, and the stale sweep read in the same trip.
    h.rt.block_on(dispatcher.pass(5, false));
    EXPECT_EQ(h.query("SELECT status FROM message_queue WHERE id = 'stuck'"), "pending");
    // The row just set back to pending is not run in this same pass, so the count of turns stays
    // at 1.
    EXPECT_EQ(turns.turns(), 1u);
    EXPECT_EQ(dispatcher.cycles(), 12u);
}
