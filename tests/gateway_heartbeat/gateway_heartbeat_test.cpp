// A gateway started in-process with a quick heartbeat: an agent's proactive report reaches the
// fake chat, and its waiting task's wake-up is answered by the fake `claude`.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/assembly/start.hpp"
#include "gateway_heartbeat/hb_fixture.hpp"
#include "stores/message_queue.hpp"
#include "stores/task_store.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace vellomar;

// Gives status and response as one text, such as "done:ok". A database that cannot be opened, a
// failed query and a missing row all give an empty string, so the caller can keep polling until
// the message appears.
std::string wake_up_state(const test::TempHome& home) {
    auto db = core::Db::open(home / "message_queue.db");
    if (!db) return {};
    // In SQL, joining text with NULL gives NULL, so COALESCE keeps the status readable while there
    // is no response yet.
    auto st = db->prepare("SELECT status || ':' || COALESCE(response, '') FROM message_queue WHERE sender = 'heartbeat-scheduler'");
    if (!st) return {};
    auto row = st->step();
    return row && *row ? st->column_text(0) : std::string();
}

TEST(GatewayHeartbeat, AReportReachesTheChatAndAWakeUpIsAnswered) {
    test::ScopedEnv env;
    // The fakes' directory comes first, so a search for `claude` finds the fake before an
    // installed one.
    env.set("PATH", (test::build_dir() / "tests" / "fakes").string() + ":" + std::getenv("PATH"));
    env.unset("EVOLUTION_EVENTS_DIR");
    env.unset("FAKE_CLAUDE_STREAM");
    env.unset("FAKE_CLAUDE_SLEEP");
    env.unset("FAKE_CLAUDE_EXIT");
    test::TempHome home;
    test::FakeHttpServer chat;
    env.set("VELLOMAR_TELEGRAM_API_BASE", chat.base_url());
    env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
    chat.on("/bot111:tok/sendMessage", test::FakeResponse{200, R"({"ok":true,"result":{"message_id":1}})"});
    // Requests without a route of their own get an empty result list, so no incoming chat message
    // disturbs the test.
    chat.respond(200, R"({"ok":true,"result":[]})");

    auto toml = test::agent_toml(
        {.name = "ops",
         .role = "main",
         .extra = "[proactive]\nenabled = true\nquiet_hours_start = 0\nquiet_hours_end = 0\nnotify_channel = \"telegram\"\n"
                  "notify_chat_id = \"42\"\n[channels.telegram]\nbot_token = \"111:tok\"\n"});
    // The setting is changed in place, since TOML does not allow a second [heartbeat] table. The
    // searched text is 27 characters long, the length replaced below.
    const auto off = toml.find("[heartbeat]\nenabled = false");
    ASSERT_NE(off, std::string::npos);
    toml.replace(off, 27, "[heartbeat]\nenabled = true");
    home.write("agents/ops/agent.toml", toml);
    home.write("agents/ops/PROACTIVE.md", "Report the state of db-1.\n");
    {
        // The task must be waiting before the gateway starts. Both stores are closed again when
        // this block ends.
        auto tasks = stores::TaskStore::open(home.path()).value();
        ASSERT_TRUE(tasks->insert_task(stores::TaskRow::make("t-7", "Rotate the logs", "", "high", "ops", "boss")));
        ASSERT_TRUE(stores::MessageQueue::open(home.path()));
    }

    std::stop_source stop;
    gateway::assembly::StartParams params;
    params.home = home.path();
    // Port 0 lets the system pick a free port.
    params.port = 0;
    params.stop = &stop;
    params.timing.loop_drain = std::chrono::milliseconds(5000);
    auto services = gateway::assembly::GatewayServices::this_build();
    services.heartbeat = gateway::assembly::heartbeat_service(std::chrono::milliseconds(200), nullptr);

    // The watcher writes these two and the test reads them after the join, so they need no lock.
    bool delivered = false;
    std::string answered;
    std::thread watcher([&] {
        // Polls for about 60 seconds at most and then asks for the stop in either case, so a
        // missing report or answer fails the expectations below instead of hanging the test.
        for (int i = 0; i < 600 && !(delivered && answered.starts_with("done:")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const auto& r : chat.requests())
                if (r.path() == "/bot111:tok/sendMessage" && r.body.find("\"chat_id\":\"42\"") != std::string::npos &&
                    r.body.find("\"ok") != std::string::npos)  // the fake's answer, read from its stream
                    delivered = true;
            answered = wake_up_state(home);
        }
        stop.request_stop();
    });
    core::Runtime rt(2);
    auto started = rt.block_on(gateway::assembly::start_gateway(std::move(params), std::move(services)));
    // The join comes before the first assertion: a failed ASSERT returns at once, and destroying a
    // thread that is still joinable ends the program.
    watcher.join();
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(answered, "done:ok");
    const auto runs = home.read("claude.log");
    EXPECT_NE(runs.find("Execute the proactive checks now."), std::string::npos);
    EXPECT_NE(runs.find("[heartbeat-pull task_id=t-7]"), std::string::npos);
}

}  // namespace
