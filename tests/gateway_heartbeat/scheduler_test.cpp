// The heartbeat scheduler's passes with an injected clock: schedules, zones, the silence
// breaker, the run limits, the polls, the status and manual runs.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "stores/task_store.hpp"
#include "stores/message_queue.hpp"
#include "gateway/handlers/heartbeat_deps.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway_heartbeat/hb_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using namespace vellomar;
using namespace vellomar::gateway::heartbeat;
using hbtest::at;

// Defaults give an enabled agent that runs hourly, one run at a time. Without a cron expression
// the interval decides when it is due.
AgentDefinition def(std::string name, bool enabled = true, std::uint64_t interval = 3600, std::string cron = "",
                    std::string zone = "") {
    AgentDefinition d;
    d.name = std::move(name);
    d.heartbeat.enabled = enabled;
    d.heartbeat.interval_seconds = interval;
    d.heartbeat.max_concurrent_runs = 1;
    d.heartbeat.cron = std::move(cron);
    d.heartbeat.cron_timezone = std::move(zone);
    return d;
}

// The scheduler reads the clock and the agent list through callbacks into this fixture. Assigning
// now takes effect on the next tick; a change to defs is taken over by sync_from_registry. The
// callbacks hold this, so background work has to end before the fixture goes away.
struct SchedulerFixture : ::testing::Test {
    test::TempHome home;
    hbtest::Logs logs;
    core::Runtime rt{2};
    core::Timestamp now = at("2026-03-02T10:40:00+00:00");
    std::vector<AgentDefinition> defs;
    std::shared_ptr<HeartbeatEnv> env = std::make_shared<HeartbeatEnv>();
    std::shared_ptr<HeartbeatScheduler> s;

    void SetUp() override {
        env->wall = [this] { return now; };
        // Points runs at the fake program, so no test depends on an installed claude.
        env->locate_claude = [] { return std::optional<std::string>(test::fake_claude_path()); };
        s = std::make_shared<HeartbeatScheduler>(rt.io().get_executor(), home.path(), [this] { return defs; }, env);
    }
    // Runs while all members still exist; a poll or run left over could otherwise call back into a
    // destroyed fixture.
    void TearDown() override { settle(); }
    // Waits for the polls and runs the passes started.
    void settle() {
        // Waits at most 2,000 × 5 ms, about ten seconds, and then fails in the assertion below
        // instead of hanging.
        for (int i = 0; i < 2000 && s->in_flight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(s->in_flight(), 0u);
    }
    // Returns the names of the agents the tick started. Settling first matters: a run still active
    // would make the next tick skip that agent on its concurrency limit.
    std::vector<std::string> tick_at(std::string_view when) {
        now = at(when);
        auto started = s->tick();
        settle();
        return started;
    }
    nlohmann::json status_of(std::string_view id) {
        // Goes through text to get a plain json value that is easy to index. An id that is not
        // held gives null, which the tests use to check that an agent is gone.
        for (auto& st : nlohmann::json::parse(s->status().dump()))
            if (st["agent_id"] == id) return st;
        return nullptr;
    }
};

// A five-field expression fires at second 0 of its minute; with six fields the first one is the
// seconds. next_after is strictly later than its argument, so asking at 10:30:00 gives 11:00:00.
TEST(CronParse, FiveFieldsGetASecondsFieldAndBadOnesAreWarned) {
    hbtest::Logs logs;
    const auto half = parse_cron("  */30 * * * *  ");
    ASSERT_TRUE(half);
    EXPECT_EQ(half->next_after(at("2026-03-02T10:05:00+00:00")), at("2026-03-02T10:30:00+00:00"));
    EXPECT_EQ(half->next_after(at("2026-03-02T10:30:00+00:00")), at("2026-03-02T11:00:00+00:00"));
    const auto six = parse_cron("15 0 9 * * *");
    ASSERT_TRUE(six);
    // Second 15, minute 0, hour 9.
    EXPECT_EQ(six->next_after(at("2026-03-02T00:00:00+00:00")), at("2026-03-02T09:00:15+00:00"));
    EXPECT_FALSE(parse_cron(""));
    EXPECT_EQ(logs.count("Invalid cron"), 0u);
    EXPECT_FALSE(parse_cron(" 61 * * * * "));
    const auto warned = logs.matching("Invalid cron expression: ");
    ASSERT_EQ(warned.size(), 1u);
    // The log must show the expression the user typed; the next check rules out the form with the
    // added seconds field.
    EXPECT_NE(warned[0].find("61 * * * *"), std::string::npos);
    EXPECT_EQ(warned[0].find("0 61"), std::string::npos);  // the expression as written

    // A blank zone is simply unset and does not warn. Of these three calls only the unknown name
    // does, hence the single warning counted below.
    EXPECT_FALSE(resolve_cron_tz("a", " "));
    EXPECT_EQ(resolve_cron_tz("a", "Asia/Taipei")->name(), "Asia/Taipei");
    EXPECT_FALSE(resolve_cron_tz("a", "Mars/Base"));
    EXPECT_EQ(logs.count("Unknown cron_timezone — falling back to UTC. Use an IANA name like \"Asia/Taipei\"."), 1u);
}

// An agent that has not run yet is due if its schedule had an occurrence in the last hour, so a
// restart does not lose a recent slot but does not replay old ones either. An expression that
// fails to parse falls back to the interval, here 60 s for "badcron".
TEST_F(SchedulerFixture, CronAgentsRunInTheirZoneWithinTheHourBefore) {
    defs = {def("taipei", true, 3600, "0 9 * * *", "Asia/Taipei"), def("lost", true, 3600, "0 9 * * *", "Mars/Base"),
            def("recent", true, 3600, "0 10 * * *"), def("old", true, 3600, "0 8 * * *"), def("badcron", true, 60, "nope")};
    s->sync_from_registry();
    // 01:00 UTC is 09:00 in Taipei; the unknown zone reads the same schedule in UTC.
    EXPECT_EQ(status_of("taipei")["next_run"], "2026-03-03T01:00:00+00:00");
    EXPECT_EQ(status_of("lost")["next_run"], "2026-03-03T09:00:00+00:00");
    // 10:00 was 40 minutes ago: due; 08:00 was over two hours ago: waits for tomorrow.
    const auto started = tick_at("2026-03-02T10:40:00+00:00");
    // The names come back sorted, not in the order of defs, where "recent" stands before
    // "badcron".
    EXPECT_EQ(started, (std::vector<std::string>{"badcron", "recent"}));
    EXPECT_EQ(status_of("old")["next_run"], "2026-03-03T08:00:00+00:00");
    EXPECT_EQ(status_of("recent")["next_run"], "2026-03-03T10:00:00+00:00");
    // Only 30 of the 60 seconds of "badcron" have passed, and the next slot of "recent" is
    // tomorrow.
    EXPECT_TRUE(tick_at("2026-03-02T10:40:30+00:00").empty());
    EXPECT_EQ(tick_at("2026-03-02T10:41:00+00:00"), std::vector<std::string>{"badcron"});
    // A slot is due at its exact instant. The other three wait for 08:00, 09:00 and 10:00 UTC on
    // the same day.
    EXPECT_EQ(tick_at("2026-03-03T01:00:00+00:00"),
              (std::vector<std::string>{"badcron", "taipei"}));
}

// Zero and values above MAX_INTERVAL_SECONDS do not space the runs at all, so these agents are due
// on each tick. MAX_INTERVAL_SECONDS itself is still a real interval. An agent with no earlier run
// is due at once, which is why the first tick starts all four.
TEST_F(SchedulerFixture, IntervalsZeroAndHugeRunEveryTick) {
    defs = {def("zero", true, 0), def("huge", true, MAX_INTERVAL_SECONDS + 1), def("hour", true, 3600),
            def("aeons", true, MAX_INTERVAL_SECONDS)};
    // A limit of zero would never let the agent run; it is raised to one, as the status below
    // shows.
    defs[0].heartbeat.max_concurrent_runs = 0;
    s->sync_from_registry();
    EXPECT_EQ(tick_at("2026-03-02T10:40:00+00:00").size(), 4u);
    EXPECT_TRUE(status_of("aeons")["next_run"].is_null());  // beyond any representable instant
    EXPECT_EQ(tick_at("2026-03-02T10:40:30+00:00"), (std::vector<std::string>{"huge", "zero"}));
    // "huge" and "zero" as before, plus "hour", whose 3,600 s since 10:40 end exactly now.
    EXPECT_EQ(tick_at("2026-03-02T11:40:00+00:00").size(), 3u);
    EXPECT_EQ(status_of("aeons")["total_runs"], 1);
    const auto st = status_of("zero");
    EXPECT_EQ(st["max_concurrent"], 1);
    EXPECT_EQ(st["active_runs"], 0);
    EXPECT_EQ(st["total_runs"], 3);
    EXPECT_EQ(st["last_run"], "2026-03-02T11:40:00+00:00");
}

// Silence is measured from the sync at t0 and must exceed the agent's limit, not just reach it.
// The check runs once a minute although ticks come every 30 s. Disabled agents such as "off" are
// left out.
TEST_F(SchedulerFixture, SilenceBreakerFiresPastTheLimitAndSendsOneEventPerAgent) {
    auto channel = std::make_shared<SilenceChannel>();
    s->set_silence_channel(channel);
    // 999,999 s is about 277 hours, far longer than the 722 minutes played through here.
    defs = {def("twelve", true, 999'999), def("zero", true, 999'999), def("off", false)};
    // With a limit of zero hours, the first check after t0 already finds too much silence.
    defs[1].max_silence_hours = 0.0;
    const auto t0 = at("2026-03-02T00:00:00+00:00");
    now = t0;
    s->sync_from_registry();
    now = t0 + std::chrono::seconds(30);
    s->tick();
    EXPECT_EQ(channel->pending(), 0u);
    now = t0 + std::chrono::seconds(60);
    s->tick();
    now = t0 + std::chrono::seconds(90);
    s->tick();
    now = t0 + std::chrono::seconds(120);
    s->tick();
    // The ticks at 60 and 120 s warned; those at 30 and 90 s fell between checks.
    EXPECT_EQ(logs.count("Silence breaker: no evolution trigger for too long"), 2u);
    EXPECT_EQ(channel->pending(), 1u);  // the second event was dropped: the first one still waits
    auto e = channel->try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->agent_id, "zero");
    // The detection time identifies the event as the one from the first warning, not the later
    // one.
    EXPECT_EQ(e->detected_at, t0 + std::chrono::seconds(60));

    // 720 minutes are exactly the twelve-hour limit, so "twelve" does not fire yet. The loop
    // empties the channel so that a waiting event cannot block those of the next tick.
    now = t0 + std::chrono::minutes(720);
    s->tick();
    while (channel->try_receive()) {
    }
    now = t0 + std::chrono::minutes(721);
    s->tick();
    std::optional<SilenceEvent> twelve;
    // "zero" can have an event in the channel as well, so the wanted one is picked by name.
    while (auto ev = channel->try_receive())
        if (ev->agent_id == "twelve") twelve = ev;
    ASSERT_TRUE(twelve);
    EXPECT_DOUBLE_EQ(twelve->silent_hours, 721.0 / 60.0);
    // 721 / 60 is 12.0167 hours, which the log rounds to one decimal. The single match also proves
    // that the tick at 720 minutes did not warn.
    EXPECT_EQ(logs.count("agent=twelve hours=12.0"), 1u);

    // With the receiver gone the tick still completes, and the closed channel is logged.
    channel->close();
    now = t0 + std::chrono::minutes(722);
    s->tick();
    EXPECT_EQ(logs.count("Silence breaker channel closed"), 1u);
}

// A sync replaces the settings of agents already held but keeps their run counts. Paused agents
// still start on schedule, disabled ones are held without being started, and terminated ones are
// removed even though the registry still lists them.
TEST_F(SchedulerFixture, SyncKeepsPausedAndDisabledAgentsAndDropsTerminatedOnes) {
    defs = {def("on"), def("off", false), def("paused"), def("gone")};
    defs[2].status = core::AgentStatus::Paused;
    s->sync_from_registry();
    EXPECT_EQ(s->held(), 4u);
    // Four agents are held and three start, because "off" is disabled.
    EXPECT_EQ(tick_at("2026-03-02T10:40:00+00:00"), (std::vector<std::string>{"gone", "on", "paused"}));
    defs[0].heartbeat.interval_seconds = 60;
    defs[3].status = core::AgentStatus::Terminated;
    s->sync_from_registry();
    EXPECT_EQ(s->held(), 3u);
    EXPECT_TRUE(status_of("gone").is_null());
    EXPECT_EQ(status_of("on")["total_runs"], 1);  // kept across the sync
    EXPECT_EQ(status_of("on")["interval_seconds"], 60);
    EXPECT_EQ(logs.count("Heartbeat registry synced"), 2u);

    // The disabled agent is still polled for its board.
    auto tasks = stores::TaskStore::open(home.path()).value();
    ASSERT_TRUE(stores::MessageQueue::open(home.path()));
    ASSERT_TRUE(tasks->insert_task(stores::TaskRow::make("t1", "Fix it", "", "high", "off", "boss")));
    tick_at("2026-03-02T10:40:30+00:00");
    EXPECT_EQ(logs.count("Heartbeat: enqueued todo wake-up"), 1u);
}

// Comparing the dumped text fixes the order of the keys as well as their values. A disabled agent
// still reports a next run, here now plus 60 s.
TEST_F(SchedulerFixture, StatusKeysInOrderAndTrigger) {
    defs = {def("a", false, 60, "", "")};
    s->sync_from_registry();
    EXPECT_EQ(s->status().dump(),
              R"([{"agent_id":"a","enabled":false,"interval_seconds":60,"cron":"","cron_timezone":"","last_run":null,)"
              R"("next_run":"2026-03-02T10:41:00+00:00","total_runs":0,"active_runs":0,"max_concurrent":1}])");
    EXPECT_FALSE(s->trigger("nobody"));
    // A manual run ignores the enabled flag. It counts in total_runs and sets last_run like a
    // scheduled one.
    EXPECT_TRUE(s->trigger("a"));
    settle();
    EXPECT_EQ(status_of("a")["total_runs"], 1);
    EXPECT_EQ(status_of("a")["last_run"], "2026-03-02T10:40:00+00:00");
    EXPECT_EQ(logs.count("Heartbeat cycle complete"), 1u);
}

// The methods reach the scheduler through a slot in the application state. Until something is
// stored there they answer with an error, which is why the first call comes before the store.
TEST_F(SchedulerFixture, DashboardMethodsReadAndTriggerTheRunningScheduler) {
    defs = {def("a", false, 60)};
    s->sync_from_registry();
    gateway::server::AppState app;
    app.home = home.path();
    gateway::handlers::fill_state(app);
    auth::UserContext admin;
    admin.user_id = "system";
    admin.role = auth::UserRole::Admin;
    // Folds a reply into an object with either a "payload" or an "error" key, so the checks below
    // can index it directly. Looking up the key that is not there gives null and fails the
    // comparison.
    auto call = [&](std::string method, nlohmann::json params) {
        auto out = rt.block_on(gateway::handlers::dispatch(app, std::move(method), std::move(params), admin));
        auto* res = out.reply.response();
        EXPECT_TRUE(res);
        return res->ok ? nlohmann::json{{"payload", res->payload ? *res->payload : nlohmann::json()}}
                       : nlohmann::json{{"error", res->error ? *res->error : nlohmann::json("")}};
    };
    EXPECT_EQ(call("heartbeat.status", nullptr)["error"], "Heartbeat scheduler not running");
    app.families.get<gateway::handlers::HeartbeatDeps>().scheduler.store(s);
    EXPECT_EQ(call("heartbeat.status", nullptr)["payload"][0]["agent_id"], "a");
    EXPECT_EQ(call("heartbeat.trigger", nlohmann::json::object())["error"], "missing agent_id parameter");
    EXPECT_EQ(call("heartbeat.trigger", {{"agent_id", "zed"}})["error"], "Agent 'zed' not found");
    EXPECT_EQ(call("heartbeat.trigger", {{"agent_id", "a"}})["payload"]["triggered"], true);
    settle();
    EXPECT_EQ(status_of("a")["total_runs"], 1);
}

// Agents whose proactive check keeps `claude` busy until the limit kills it.
struct BusyAgents : SchedulerFixture {
    test::ScopedEnv fake_env;
    // The base set-up comes first because it builds the scheduler. The limit set last still
    // applies, since the scheduler shares env by pointer. The fake would sleep 60 s and is killed
    // after 4. A run that waits for another to end is then done after about 8 s, within the ten
    // that settle allows.
    void SetUp() override {
        SchedulerFixture::SetUp();
        fake_env.unset("FAKE_CLAUDE_STREAM");
        fake_env.unset("FAKE_CLAUDE_LOG");
        fake_env.set("FAKE_CLAUDE_SLEEP", "60");
        env->claude_limit = std::chrono::seconds(4);
    }
    // The agent must get as far as starting claude: equal quiet hours never count as quiet, the
    // check file is not blank, and an interval of zero makes the agent due on every tick.
    void busy_agent(const std::string& name) {
        hbtest::write_agent(home, name, "[proactive]\nenabled = true\ntimezone = \"UTC\"\nquiet_hours_start = 0\nquiet_hours_end = 0\n");
        home.write("agents/" + name + "/PROACTIVE.md", "check\n");
        defs.push_back(def(name, true, 0));
    }
    // Gives up quietly after about ten seconds; the expectation after the call reports the
    // failure.
    void wait_for(std::string_view line, std::size_t n) {
        for (int i = 0; i < 2000 && logs.count(line) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// Scheduled runs share eight permits across all agents, and each agent has its own concurrency
// limit on top. A manual run does not need a shared permit, so "agent10" starts although all eight
// are taken.
TEST_F(BusyAgents, EightScheduledRunsGoAheadTheNinthWaitsAndAManualRunDoesNot) {
    for (int i = 1; i <= 10; ++i) busy_agent(fmt::format("agent{:02}", i));
    defs.back().heartbeat.enabled = false;  // the tenth runs only by hand
    s->sync_from_registry();
    now = at("2026-03-02T10:40:00+00:00");
    // The ninth is counted as started: it was launched and waits for a shared permit in the
    // background.
    EXPECT_EQ(s->tick().size(), 9u);
    wait_for("Proactive check: executing", 8);
    // Gives a ninth cycle time to begin. Without the pause, a count of eight could just mean that
    // the log was read too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(logs.count("Heartbeat cycle start"), 8u);
    ASSERT_TRUE(s->trigger("agent10"));
    wait_for("Heartbeat cycle start", 9);
    EXPECT_EQ(logs.count("Heartbeat cycle start"), 9u);
    EXPECT_NE(logs.matching("Heartbeat cycle start")[8].find("agent10"), std::string::npos);

    // A still-running agent due again is skipped without counting a run.
    now = at("2026-03-02T10:40:30+00:00");
    s->tick();
    EXPECT_EQ(logs.count("Heartbeat skipped: max concurrent runs reached"), 8u);
    // The waiting agent holds no permit of its own yet, so it fires again; that second run will
    // find the first one holding the agent's permit and skip.
    int running = 0, fired_twice = 0;
    // Which of the nine is left waiting depends on scheduling, so the loop adds up the figures
    // instead of naming an agent.
    for (int i = 1; i <= 9; ++i) {
        const auto st = status_of(fmt::format("agent{:02}", i));
        running += st["active_runs"].get<int>();
        fired_twice += st["total_runs"] == 2 ? 1 : 0;
    }
    EXPECT_EQ(running, 8);
    EXPECT_EQ(fired_twice, 1);
    settle();
    // Eight first runs, the waiting one and the manual one make ten. The second launch of the
    // waiting agent finds its permit taken and ends with the skip message counted below.
    EXPECT_EQ(logs.count("Heartbeat cycle complete"), 10u);
    EXPECT_EQ(logs.count("Heartbeat concurrency limit reached, skipping"), 1u);
}

}  // namespace

namespace {

// Polls spawned on a loop that never runs stay counted, so a tick shows whether it polled.
TEST(HeartbeatScheduler, ATickPollsTheBoardOnlyWhenItsFilesChangedOrTheRecheckIsDue) {
    test::TempHome home;
    // Nobody calls run() on this context, so spawned polls never finish and in_flight only grows.
    // The numbers below are therefore running totals.
    boost::asio::io_context idle;
    auto now = at("2026-03-02T10:40:00+00:00");
    auto env = std::make_shared<HeartbeatEnv>();
    env->wall = [&now] { return now; };
    // Disabled, so a tick adds no heartbeat run and each increase is a poll.
    std::vector<AgentDefinition> defs{def("ops", false)};
    auto s = std::make_shared<HeartbeatScheduler>(idle.get_executor(), home.path(), [&] { return defs; }, env);
    s->sync_from_registry();
    auto polls_after_tick = [&] {
        s->tick();
        return s->in_flight();
    };
    EXPECT_EQ(polls_after_tick(), 1u);  // the first look, after a sync
    EXPECT_EQ(polls_after_tick(), 1u);  // no board at all, still
    home.write("tasks.db", "x");
    EXPECT_EQ(polls_after_tick(), 2u);
    EXPECT_EQ(polls_after_tick(), 3u);  // written just now: not trusted yet
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // Moving the file time back is itself a change, hence one more poll. After it the stamp is old
    // enough to rely on, and the next tick stays quiet.
    std::filesystem::last_write_time(home.path() / "tasks.db", old);
    EXPECT_EQ(polls_after_tick(), 4u);
    EXPECT_EQ(polls_after_tick(), 4u);  // quiet
    now += TASK_RECHECK_EVERY;          // what time alone changes is looked at all the same
    EXPECT_EQ(polls_after_tick(), 5u);
    EXPECT_EQ(polls_after_tick(), 5u);
    s->sync_from_registry();  // agents may have come
    EXPECT_EQ(polls_after_tick(), 6u);
}

}  // namespace
