// The cron scheduler's due rule and its runs, on a temporary home with a real cron_tasks.db, an
// injected clock, a stand-in agent turn and the scriptable HTTP fake as the chat service.
#include "gateway/scheduling/cron_scheduler.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "fakes/fake_http_server.hpp"
#include "security/failsafe.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace vellomar;
using namespace vellomar::gateway::scheduling;
using ::testing::HasSubstr;

namespace {

namespace asio = boost::asio;

// The trailing value() makes a mistyped time fail the test at once, so no wrong instant can slip
// into the due rule.
core::Timestamp cron_at(std::string_view text) { return core::parse_rfc3339(text).value(); }

// Copies of what one agent turn was given. They outlive the turn, so a test can inspect them after
// the run has ended.
struct Turn {
    std::string agent, prompt;
    gateway::model::TurnContext ctx;
};

// A home with a store, a runtime and a stand-in turn that answers `answer` (or fails with
// `failure`) and notes every call.
struct CronHome {
    // Declared first because the store's initialiser below opens its database under home.path().
    // Members are destroyed in reverse order, so the store and the runtime are gone before the
    // directory is.
    test::TempHome home;
    core::Runtime rt{2};
    std::shared_ptr<CronStore> store = CronStore::open(home.path()).value();
    // Guards `turns`, because due runs may overlap on the runtime's threads. Tests read the list
    // without it only after block_on has returned, when no turn is under way.
    std::mutex mu;
    std::vector<Turn> turns;
    std::string answer = "all done";
    std::optional<std::string> failure;
    // Twenty minutes after 09:00 UTC, so a daily "0 9 * * *" task without a zone is due by
    // default, inside the one-hour look-back.
    core::Timestamp now = cron_at("2026-05-01T09:20:00Z");

    CronRunContext run_context() {
        CronRunContext ctx;
        ctx.home = home.path();
        ctx.store = store;
        // The strings come in by value so that the coroutine's frame owns them across suspensions.
        // The lambda keeps `this`, so a test has to see its started runs finish before the home
        // goes out of scope.
        ctx.turn = [this](std::string agent, std::string prompt,
                          gateway::model::TurnContext turn) -> asio::awaitable<gateway::model::ModelResult> {
            {
                // The inner braces end the lock before the coroutine returns its answer, so the
                // mutex is held just for the push.
                std::lock_guard lock(mu);
                turns.push_back({agent, prompt, turn});
            }
            // Read at call time, so a test can set or reset `failure` between two runs and change
            // how the next one ends.
            if (failure) co_return std::unexpected(gateway::model::ModelError(*failure, gateway::model::CallOutcome::Unknown));
            co_return gateway::model::ClaudeReply{.text = answer};
        };
        return ctx;
    }
    std::shared_ptr<CronScheduler> scheduler() {
        // The clock lambda reads `now` on each call, so assigning to the home's `now` moves time
        // for a scheduler that is already built.
        return std::make_shared<CronScheduler>(rt.io().get_executor(), run_context(), CronTiming{std::chrono::hours(1), [this] { return now; }});
    }
    CronTaskRow add(std::string name, std::string cron, std::optional<std::string> zone = std::nullopt,
                    std::string agent = "ops") {
        // The id is the name plus "-id", which lets a test look up "hourly-id" without keeping the
        // row. The prompt is "do the " plus the name. `name` is used three times in this call and
        // is therefore copied, while agent and cron are moved.
        auto row = CronTaskRow::make(name + "-id", name, std::move(agent), std::move(cron), "do the " + name);
        row.cron_timezone = std::move(zone);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
        // row. Notification fields that tests set on the returned row afterwards are not in the
        // store; execute_cron_task sees them because it is handed the row itself.
        EXPECT_TRUE(store->insert(row));
        return row;
    }
    // evaluate() does more than report: it also starts the runs of the tasks it names. A caller
    // that gets names back should follow with wait_for_runs. The order of the names is kept, and
    // tests compare it strictly.
    std::vector<std::string> due_names(CronScheduler& s) {
        std::vector<std::string> out;
        for (const auto& r : rt.block_on(s.evaluate())) out.push_back(r.name);
        return out;
    }
    // Waits until every task has recorded `runs` runs in all.
    void wait_for_runs(std::int64_t runs) {
        // Polls for about five seconds, 500 times 10 ms. The total covers every row in the store,
        // so runs a test recorded by hand count too, and `runs` has to include them.
        for (int i = 0; i < 500; ++i) {
            std::int64_t total = 0;
            const auto rows = store->list_all().value();
            for (const auto& r : rows) total += r.run_count;
            if (total >= runs) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "runs did not finish";
    }
};

}  // namespace

// At 09:20 UTC a 09:00 UTC task is twenty minutes old and due. For Asia/Taipei, eight hours ahead,
// 09:00 was 01:00 UTC, which is 8 h 20 min ago and too old.
TEST(CronScheduler, DueRuleFollowsTheTasksZoneAndLooksBackOneHour) {
    log::Capture logs;
    CronHome h;
    h.add("utc", "0 9 * * *");
    // Six fields put the seconds first, so this is the same 09:00:00 as the five-field form above.
    h.add("six-fields", "0 0 9 * * *");
    h.add("taipei", "0 9 * * *", "Asia/Taipei");
    h.add("blank-zone", "0 9 * * *", "   ");
    // A zone that cannot be resolved does not stop the task: it is judged in UTC, and a warning
    // carries the bad name. The blank zone above also means UTC but gives no warning, which the
    // last log check confirms.
    h.add("unknown-zone", "0 9 * * *", "Mars/Base");
    h.add("four-fields", "9 * * *");
    auto s = h.scheduler();
    EXPECT_THAT(h.due_names(*s), ::testing::ElementsAre("utc", "six-fields", "blank-zone", "unknown-zone"));
    // Six tasks were added and five are live. The four-field expression is logged and dropped,
    // while the Taipei task counts although it is not due now.
    EXPECT_EQ(s->live_count(), 5u);
    EXPECT_TRUE(logs.contains("invalid cron expression"));
    EXPECT_TRUE(logs.contains("Unknown cron_timezone on cron task"));
    EXPECT_THAT(logs.lines(), ::testing::Contains(HasSubstr("Mars/Base")));
    EXPECT_THAT(logs.lines(), ::testing::Not(::testing::Contains(HasSubstr("cron_timezone=   "))));
    // Fired once: the same instant again finds nothing new.
    EXPECT_TRUE(h.due_names(*s).empty());
    h.wait_for_runs(4);

    CronHome later;
    later.add("utc", "0 9 * * *");
    // Ninety minutes after 09:00, beyond the look-back, so a task that has never run is not caught
    // up.
    later.now = cron_at("2026-05-01T10:30:00Z");
    auto s2 = later.scheduler();
    EXPECT_TRUE(later.due_names(*s2).empty());
    // The same scheduler, moved to ten seconds past the next day's slot. Skipping the old slot
    // must not keep it from firing the new one.
    later.now = cron_at("2026-05-02T09:00:10Z");
    EXPECT_THAT(later.due_names(*s2), ::testing::ElementsAre("utc"));
    later.wait_for_runs(1);

    CronHome taipei;
    taipei.add("taipei", "0 9 * * *", "Asia/Taipei");
    // 01:00:30 UTC is 09:00:30 in Taipei, half a minute after the slot, so the task left out above
    // fires here.
    taipei.now = cron_at("2026-05-01T01:00:30Z");
    auto s3 = taipei.scheduler();
    EXPECT_THAT(taipei.due_names(*s3), ::testing::ElementsAre("taipei"));
    taipei.wait_for_runs(1);
}

TEST(CronScheduler, ARestartFiresAMissedHourlyTaskOnce) {
    CronHome h;
    h.add("hourly", "0 * * * *");
    // Gives the task a last run, the state a scheduler finds after a restart. With a last run at
    // 10:15 and the clock at 13:15, the slots 11:00, 12:00 and 13:00 have passed, yet the task is
    // named once and not three times.
    ASSERT_TRUE(h.store->record_run("hourly-id", true, std::nullopt, "done"));
    // The run was recorded "now" in real time; put the scheduler's clock three hours after it.
    h.now = core::parse_rfc3339(*h.store->get("hourly-id").value()->last_run_at).value() + std::chrono::hours(3);
    auto s = h.scheduler();
    EXPECT_THAT(h.due_names(*s), ::testing::ElementsAre("hourly"));
    EXPECT_TRUE(h.due_names(*s).empty());
    // Two in all: the run recorded by hand and the one that fired.
    h.wait_for_runs(2);
}

TEST(CronScheduler, TwoReloadSignalsGiveOneExtraPass) {
    // The store has no tasks, so a pass starts no runs and the clock readings count nothing but
    // evaluations.
    CronHome h;
    std::atomic<int> passes = 0;  // every evaluation reads the clock once
    auto s = std::make_shared<CronScheduler>(h.rt.io().get_executor(), h.run_context(),
                                             CronTiming{std::chrono::hours(1), [&] {
                                                            ++passes;
                                                            return h.now;
                                                        }});
    // Both signals come before run() starts, so they have to be remembered until the loop looks at
    // them. A final count of 0 would mean they were lost, and 2 that they were queued one by one.
    s->reload_now();
    s->reload_now();
    std::stop_source stop;
    std::atomic<bool> ended = false;
    asio::co_spawn(h.rt.io(), s->run(stop.get_token()), [&](std::exception_ptr) { ended = true; });
    // Leaves time for a second pass to show up if there were one; stopping straight away could
    // hide it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
    // The clock lambda and the completion handler refer to locals of this test, so the loop has to
    // be over before they go. The wait lasts up to about two seconds.
    for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ended);
    EXPECT_EQ(passes.load(), 1);
}

TEST(CronScheduler, FiveDueRunsGoFourThenOne) {
    CronHome h;
    for (int i = 0; i < 5; ++i) h.add(fmt::format("t{}", i), "0 9 * * *");
    std::atomic<int> started = 0;
    std::atomic<bool> release = false;
    auto ctx = h.run_context();
    ctx.turn = [&](std::string, std::string, gateway::model::TurnContext) -> asio::awaitable<gateway::model::ModelResult> {
        ++started;
        // Waiting on a timer suspends the turn and leaves its thread free. A blocking sleep would
        // tie up the runtime's threads, and `started` would then show their number and not the
        // scheduler's limit on runs at once.
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release) {
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return gateway::model::ClaudeReply{.text = "ok"};
    };
    auto s = std::make_shared<CronScheduler>(h.rt.io().get_executor(), ctx, CronTiming{std::chrono::hours(1), [&] { return h.now; }});
    // Returns all five although no turn can finish before `release` is set, which shows that
    // evaluate() starts the runs without waiting for them.
    EXPECT_EQ(h.rt.block_on(s->evaluate()).size(), 5u);
    // Gives the fifth run time to start if nothing held it back; without the pause a count of four
    // could be mere luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(started.load(), 4);
    // The four waiting turns end and make room for the fifth, which finds `release` already set.
    // All five must be recorded before the test returns, because the turn refers to its locals.
    release = true;
    h.wait_for_runs(5);
    EXPECT_EQ(started.load(), 5);
}

TEST(CronRun, PromptEnvironmentThreadPostAndRecord) {
    CronHome h;
    test::FakeHttpServer chat;
    test::ScopedEnv base("VELLOMAR_DISCORD_API_BASE", chat.base_url());
    h.home.write("config.toml", "[channels]\ndiscord_bot_token = \"dtok\"\n");
    auto row = h.add("report", "0 9 * * *");
    row.notify_channel = "discord";
    row.notify_chat_id = "1";
    row.notify_thread_id = "2";
    // One character over the 3500 that a notification keeps, the smallest answer that gets cut.
    h.answer = std::string(3501, 'a');
    h.rt.block_on(execute_cron_task(h.run_context(), row));

    ASSERT_EQ(h.turns.size(), 1u);
    EXPECT_EQ(h.turns[0].agent, "ops");
    EXPECT_EQ(h.turns[0].prompt, "[Scheduled Task: report] do the report");
    // Channel, chat and thread joined by colons. The message itself is posted to channel 2 below,
    // because Discord addresses a thread as a channel of its own.
    EXPECT_EQ(h.turns[0].ctx.reply_channel, "discord:1:2");
    ASSERT_TRUE(h.turns[0].ctx.delegation_env);
    EXPECT_EQ(h.turns[0].ctx.delegation_env->at("VELLOMAR_DELEGATION_ORIGIN"), "cron");
    EXPECT_EQ(h.turns[0].ctx.delegation_env->at("VELLOMAR_DELEGATION_SENDER"), "ops");
    auto seen = chat.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path(), "/api/v10/channels/2/messages");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body).at("content"), "⏰ [report] " + std::string(3500, 'a') + "\n[…truncated]");
    auto stored = h.store->get(row.id).value().value();
    EXPECT_EQ(stored.last_status, "success");
    EXPECT_EQ(stored.run_count, 1);
    // What the run answered is kept whole (the chat got it cut) for the cron page.
    auto output = h.store->last_output(row.id).value();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->output, std::string(3501, 'a'));
    EXPECT_FALSE(output->finished_at.empty());

    // Exactly 3500 characters is still within the limit, so the text goes out whole and without
    // the marker.
    const std::string multibyte(3500, 'x');
    EXPECT_EQ(notification_text("n", multibyte), "⏰ [n] " + multibyte);
    std::string zh;
    // Each of these characters takes three bytes in UTF-8, 10503 bytes in all. A limit counted in
    // bytes would keep about 1166 of them and could split one in the middle.
    for (int i = 0; i < 3501; ++i) zh += "字";
    EXPECT_THAT(notification_text("n", zh), ::testing::EndsWith("字\n[…truncated]"));
    // The prefix has 6 characters (clock, space, bracket, n, bracket, space). The ending has 13:
    // the newline, two brackets, the ellipsis and the nine letters of "truncated".
    EXPECT_EQ(core::utf8::count_chars(notification_text("n", zh)), 3500u + 6 + 13);
}

// WhatsApp and Feishu notifications read the token under their chat-service row's key; a send the
// service refuses fails the run.
TEST(CronRun, EachServiceReadsItsRowsTokenKeyAndARefusedSendFailsTheRun) {
    struct Case {
        std::string channel, chat, variable, config, token;
    };
    // Each row has the service's chat id form, the variable that redirects its API and the one
    // config key to set. For Feishu that key holds the app id, and it alone must get the run past
    // the token lookup.
    for (const auto& c : {Case{"whatsapp", "15551234567", "VELLOMAR_GRAPH_API_BASE", "whatsapp_access_token = \"wa-tok\"", "wa-tok"},
                          Case{"feishu", "oc_12345", "VELLOMAR_FEISHU_API_BASE", "feishu_app_id = \"cli_app\"", "cli_app"}}) {
        // A new home and a new server for each service, so neither settings nor requests of the
        // first case can satisfy the second.
        CronHome h;
        test::FakeHttpServer chat;
        test::ScopedEnv base(c.variable.c_str(), chat.base_url());
        h.home.write("config.toml", "[channels]\n" + c.config + "\n");
        auto row = h.add("report", "0 9 * * *");
        row.notify_channel = c.channel;
        row.notify_chat_id = c.chat;
        chat.respond(500, R"({"error":"down"})");
        h.rt.block_on(execute_cron_task(h.run_context(), row));
        ASSERT_FALSE(chat.requests().empty()) << c.channel;
        const auto stored = h.store->get(row.id).value().value();
        EXPECT_EQ(stored.last_status, "failure") << c.channel;
        // The "send_text failed" part tells a refusal by the service from a token that was not
        // found, which gives another text after the same opening.
        EXPECT_TRUE(stored.last_error && stored.last_error->starts_with("cron notification delivery failed: send_text failed: "))
            << c.channel << ": " << stored.last_error.value_or("(none)");
        EXPECT_EQ(stored.last_error->find("no bot token"), std::string::npos) << c.channel;
    }
}

TEST(CronRun, FailuresAndMissingTokensAreRecordedNotSent) {
    log::Capture logs;
    CronHome h;
    test::FakeHttpServer chat;
    test::ScopedEnv base("VELLOMAR_TELEGRAM_API_BASE", chat.base_url());
    auto row = h.add("report", "0 9 * * *");
    row.notify_channel = "telegram";
    row.notify_chat_id = "-100";
    // The home has no config.toml yet, so the turn answers but no token is found. The run counts
    // as failed although the agent did its work.
    h.rt.block_on(execute_cron_task(h.run_context(), row));
    EXPECT_TRUE(logs.contains("no bot token configured for channel telegram (tried agent ops and global config)"));
    // A notification that did not go out is a failed run, and says why.
    auto undelivered = h.store->get(row.id).value().value();
    EXPECT_EQ(undelivered.last_status, "failure");
    EXPECT_EQ(undelivered.last_error,
              "cron notification delivery failed: no bot token configured for channel telegram (tried agent ops and global config)");

    h.failure = "agent 'ops' not found";
    h.rt.block_on(execute_cron_task(h.run_context(), row));
    auto stored = h.store->get(row.id).value().value();
    EXPECT_EQ(stored.last_status, "failure");
    EXPECT_EQ(stored.last_error, "agent 'ops' not found");
    // One failure from the undelivered answer and one from the failed turn. The second error has
    // no delivery prefix, so the two kinds can be told apart in the store.
    EXPECT_EQ(stored.failure_count, 2);
    EXPECT_EQ(h.store->last_output(row.id).value()->output, "agent 'ops' not found") << "a failed run shows why";
    // Asking for a task that has no output is not an error: the lookup succeeds and holds nothing.
    EXPECT_FALSE(h.store->last_output("never-ran").value());

    // An id that is not an agent id never reaches the turn, nor a path.
    auto bad = h.add("bad", "0 9 * * *", std::nullopt, "../etc");
    h.rt.block_on(execute_cron_task(h.run_context(), bad));
    // Still the two turns from the runs above; the bad agent id was turned away before the turn,
    // and its run was recorded as a failure.
    EXPECT_EQ(h.turns.size(), 2u);
    EXPECT_EQ(h.store->get(bad.id).value()->last_status, "failure");

    // A chat id that is not a Telegram id is refused before any request.
    h.failure.reset();
    h.home.write("config.toml", "[channels]\ntelegram_bot_token = \"111:secret\"\n");
    row.notify_chat_id = "12/../x";
    h.rt.block_on(execute_cron_task(h.run_context(), row));
    EXPECT_TRUE(chat.requests().empty());
    // Telegram carries the token in the request path, so an error text that quotes the URL would
    // leak it. The capture began at the top, so this covers all the runs of the test.
    for (const auto& l : logs.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("secret")));
}

TEST(CronRun, AnUngroundedClaimIsLoggedAndAuditedButTheRunSucceeds) {
    test::DebugLogs debug;
    log::Capture logs;
    CronHome h;
    h.answer = "Done: I created agent helper for the weekly digest.";
    auto row = h.add("digest", "0 9 * * *");
    h.rt.block_on(execute_cron_task(h.run_context(), row));
    EXPECT_TRUE(logs.contains("🚨 cron task produced 1 ungrounded claim(s) (shadow mode)"));
    EXPECT_TRUE(logs.contains("cron ungrounded claim"));
    EXPECT_THAT(h.home.read("security_audit.jsonl"), HasSubstr("\"tool_hallucination\""));
    EXPECT_EQ(h.store->get(row.id).value()->last_status, "success");
}

// A halt of the chat a run answers into ends the run: nothing is posted, the stop is recorded as
// the run's failure, and while the chat stays halted the next run is refused without a turn.
TEST(CronRun, AHaltOfItsChatEndsTheRunAndRefusesTheNext) {
    CronHome h;
    test::FakeHttpServer chat;
    test::ScopedEnv base("VELLOMAR_TELEGRAM_API_BASE", chat.base_url());
    h.home.write("config.toml", "[channels]\ntelegram_bot_token = \"T\"\n");
    auto failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{});
    auto held = gateway::runner::RunningTurns::create();
    // Links halts to running turns. It has to be in place before the run, or the halt raised
    // inside the turn would not reach that turn's stop token.
    held->follow(failsafe);
    auto row = h.add("report", "0 9 * * *");
    row.notify_channel = "telegram";
    row.notify_chat_id = "7";
    auto ctx = h.run_context();
    ctx.stops = held;
    std::atomic<int> turns = 0;
    ctx.turn = [&](std::string, std::string, gateway::model::TurnContext turn) -> asio::awaitable<gateway::model::ModelResult> {
        ++turns;
        // Halting from inside the turn makes sure that the run is under way. The scope is channel
        // and chat joined by a colon, built from the row's two notify fields.
        failsafe->force_halt("telegram:7", "safety word: !STOP");
        // Ends as soon as the stop arrives and gives up after about two seconds, so a stop that
        // never comes shows as a failed check and not as a hang.
        for (int i = 0; i < 400 && !turn.stop.stop_requested(); ++i) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        // The turn ignores the stop and still returns a normal reply, the hard case: the run must
        // drop this text and record the stop in its place.
        co_return gateway::model::ClaudeReply{.text = "the late answer"};
    };
    h.rt.block_on(execute_cron_task(ctx, row));
    auto stored = h.store->get(row.id).value().value();
    EXPECT_EQ(stored.last_status, "failure");
    EXPECT_EQ(stored.last_error, "Stopped: chat telegram:7 was halted");
    EXPECT_TRUE(chat.requests().empty());

    h.rt.block_on(execute_cron_task(ctx, row));
    EXPECT_EQ(h.store->get(row.id).value().value().last_error, "Refused: chat telegram:7 is halted; nothing runs for it until !RESUME");
    EXPECT_EQ(turns.load(), 1);
    EXPECT_TRUE(chat.requests().empty());
    // Both the stopped run and the refused one have to leave the register, or the chat would seem
    // busy for good.
    EXPECT_EQ(held->running(), 0u);
}
