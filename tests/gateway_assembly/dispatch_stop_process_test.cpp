// The stop words reach the turns a running gateway dispatches, which run with Write, Edit and Bash
// allowed: a delegation made through `vellomar mcp-server` runs the fake `claude` for a minute,
// and a chat's stop word, or the administrator's stop-all in the web chat, ends it at once,
// nothing of it is sent or stored, its queue row is failed with why, and what would start while
// the halt holds (a delegation, a cron run, a reminder's callback) is refused with its text until
// the resume, after which they run again.
#include "agent/fixtures.hpp"
#include "core/sqlite.hpp"
#include "core/subprocess.hpp"
#include "fakes/telegram_bot_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "support/child_processes.hpp"
#include "support/regex_match.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace dispatched_stop {

using namespace gatest;
using nlohmann::json;
using vellomar::test::TempHome;
using Clock = std::chrono::steady_clock;

constexpr std::string_view REFUSED_ALL =
    "Refused: all agents are halted (emergency stop); nothing runs until an administrator sends !RESUME";

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

bool gone(int pid) { return pid > 0 && !fs::exists(fmt::format("/proc/{}", pid)); }

struct QueueRow {
    std::string status;
    std::optional<std::string> error, response;
};

// A gateway with a Telegram bot and two agents, `lead` and `scout` (who reports to `lead`), whose
// every `claude` run takes a minute and is logged.
class DispatchStopProcess : public ::testing::Test {
protected:
    // How each run of the fake `claude` goes.
    virtual Env claude_runs() { return {{"FAKE_CLAUDE_SLEEP", "60"}}; }
    // More of the home, written before the gateway starts.
    virtual void more_home() {}

    void SetUp() override {
        const auto first_port = free_port();
        {
            Process first(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(first_port)}, {"HOME", home.path().string()}});
            ASSERT_TRUE(healthy(first, first_port)) << first.err();
            first.signal(SIGTERM);
            ASSERT_EQ(first.wait(), 0) << first.err();
        }
        std::ofstream(home.path() / "config.toml", std::ios::app) << "\n[channels]\ntelegram_bot_token = \"T0K\"\n";
        auto lead = vellomar::test::agent_toml({.name = "lead"});
        for (const std::string key : {"can_send_cross_agent", "can_schedule_tasks"})
            lead.replace(lead.find(key + " = false"), key.size() + 8, key + " = true");
        home.write("agents/lead/agent.toml", lead);
        auto scout = vellomar::test::agent_toml({.name = "scout"});
        scout.replace(scout.find("reports_to = \"\""), 15, "reports_to = \"lead\"");
        home.write("agents/scout/agent.toml", scout);
        more_home();

        port = free_port();
        const std::string path = (vellomar::test::build_dir() / "tests" / "fakes").string() + ":" +
                                 (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        Env env{{"VELLOMAR_PORT", std::to_string(port)},
                {"PATH", path},
                {"HOME", home.path().string()},
                {"VELLOMAR_TELEGRAM_API_BASE", api.http.base_url()},
                {"FAKE_CLAUDE_LOG", claude_log.string()}};
        for (auto& setting : claude_runs()) env.push_back(std::move(setting));
        gw.emplace(home.path(), std::vector<std::string>{"gateway"}, std::move(env));
        ASSERT_TRUE(healthy(*gw, port)) << gw->err();
    }

    // One tool call through `vellomar mcp-server` as `lead` in the chat `session`, as the
    // `claude` of that chat's turn makes it; the tool's text, an error when `refused`.
    std::string call_tool(const std::string& tool, const json& arguments, const std::string& session, bool refused = false) {
        auto command = vellomar::core::command_for(vellomar_bin().string());
        command.args = {"mcp-server"};
        command.set_env("VELLOMAR_HOME", home.path().string());
        command.set_env("HOME", home.path().string());
        command.set_env("VELLOMAR_AGENT_ID", "lead");
        command.set_env("VELLOMAR_SESSION_ID", session);
        command.set_env("VELLOMAR_REPLY_CHANNEL", session);
        command.input(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() +
                      "\n");
        command.time_limit(std::chrono::seconds(60));
        auto run = vellomar::core::run_process(command);
        EXPECT_TRUE(run);
        if (!run) return {};
        const auto reply = json::parse(run->stdout_text, nullptr, false);
        EXPECT_TRUE(reply.is_object()) << run->stdout_text << run->stderr_text;
        if (!reply.is_object()) return {};
        EXPECT_EQ(reply["result"].value("isError", false), refused) << reply.dump();
        return reply["result"]["content"][0].value("text", "");
    }

    // A delegation to `scout` from the chat `session`; its message id.
    std::string delegate(const std::string& prompt, const std::string& session) {
        const auto receipt = call_tool("send_to_agent", {{"agent_id", "scout"}, {"prompt", prompt}}, session);
        const auto id = vellomar::test::capture(receipt, "message_id=([0-9a-f-]{36})");
        EXPECT_TRUE(id) << receipt;
        return id.value_or("");
    }

    // The delegations of the queue, whatever their state.
    std::size_t queued() {
        auto db = vellomar::core::Db::open(home.path() / "message_queue.db");
        if (!db) return 0;
        auto st = db->prepare("SELECT COUNT(*) FROM message_queue");
        if (!st) return 0;
        auto more = st->step();
        return more && *more ? static_cast<std::size_t>(st->column_int(0)) : 0;
    }

    QueueRow row(const std::string& id) {
        QueueRow out;
        auto db = vellomar::core::Db::open(home.path() / "message_queue.db");
        if (!db) return out;
        auto st = db->prepare("SELECT status, error, response FROM message_queue WHERE id = ?1");
        if (!st) return out;
        st->bind(1, id);
        if (auto more = st->step(); more && *more) out = {st->column_text(0), st->column_opt_text(1), st->column_opt_text(2)};
        return out;
    }

    std::optional<std::string> cron_error(const std::string& name) {
        auto db = vellomar::core::Db::open(home.path() / "cron_tasks.db");
        if (!db) return std::nullopt;
        auto st = db->prepare("SELECT last_error FROM cron_tasks WHERE name = ?1");
        if (!st) return std::nullopt;
        st->bind(1, name);
        if (auto more = st->step(); more && *more) return st->column_opt_text(0);
        return std::nullopt;
    }

    // The reminder's stored record, by its id.
    json reminder(const std::string& id) {
        std::ifstream in(home.path() / "reminders.jsonl");
        json found;
        for (std::string line; std::getline(in, line);) {
            auto r = json::parse(line, nullptr, false);
            if (r.is_object() && r.value("id", "") == id) found = r;
        }
        return found;
    }

    // A reminder to chat 9 in 2 s: a callback on `prompt`, or with `direct` that text as it is.
    std::string remind(const std::string& prompt, bool direct = false) {
        json arguments = {{"time", "2s"}, {"channel", "telegram"}, {"chat_id", "9"}};
        if (direct) arguments.update({{"mode", "direct"}, {"message", prompt}});
        else arguments.update({{"mode", "agent_callback"}, {"prompt", prompt}});
        const auto made = call_tool("create_reminder", arguments, "telegram:9");
        const auto id = vellomar::test::capture(made, "id: ([0-9a-f-]{36})");
        EXPECT_TRUE(id) << made;
        return id.value_or("");
    }

    // The pids of the print runs whose prompt holds `text`.
    std::vector<int> runs_of(std::string_view text) const {
        std::vector<int> pids;
        std::ifstream in(claude_log);
        for (std::string l; std::getline(in, l);) {
            auto run = json::parse(l, nullptr, false);
            if (run.is_object() && run.value("stdin", "").find(text) != std::string::npos) pids.push_back(run.value("pid", 0));
        }
        return pids;
    }

    // The one run of the turn whose prompt holds `text`, once it has started.
    int started(std::string_view text) {
        EXPECT_TRUE(eventually([&] { return !runs_of(text).empty(); })) << text << "\n" << gw->err();
        const auto pids = runs_of(text);
        return pids.empty() ? 0 : pids.front();
    }

    int stop_gateway() {
        gw->signal(SIGTERM);
        return gw->wait();
    }

    TempHome home;
    vellomar::test::TelegramBotApiFake api;
    fs::path claude_log = home.path() / "claude.log";
    std::uint16_t port = 0;
    std::optional<Process> gw;
};

TEST_F(DispatchStopProcess, AChatsStopEndsTheDelegationItStartedAndRefusesItsNextUntilItResumes) {
    const auto running = delegate("dig through the logs", "telegram:7");
    const int pid = started("dig through the logs");
    EXPECT_EQ(row(running).status, "acked");

    api.add_text(7, "!STOP");
    ASSERT_TRUE(eventually([&] { return !api.texts_to(7).empty(); })) << gw->err();
    EXPECT_EQ(api.texts_to(7), std::vector<std::string>{"🛑 Agent stopped in scope: telegram:7"});
    EXPECT_TRUE(eventually([&] { return gone(pid); }, std::chrono::seconds(30))) << "the delegated turn's claude still runs";
    ASSERT_TRUE(eventually([&] { return row(running).status == "failed"; })) << gw->err();
    EXPECT_EQ(row(running).error, "Stopped: chat telegram:7 was halted");
    EXPECT_EQ(row(running).response, std::nullopt);

    // While the chat is halted, what it delegates is refused at once and never queued; another
    // chat's delegation runs.
    const auto before = queued();
    EXPECT_EQ(call_tool("send_to_agent", {{"agent_id", "scout"}, {"prompt", "and then the archive"}}, "telegram:7", true),
              "Refused: chat telegram:7 is halted; nothing runs for it until !RESUME");
    EXPECT_EQ(queued(), before);
    EXPECT_TRUE(runs_of("and then the archive").empty());
    const auto elsewhere = delegate("count the sheep", "telegram:8");
    const int other = started("count the sheep");

    api.add_text(7, "!RESUME");
    ASSERT_TRUE(eventually([&] { return api.texts_to(7).size() >= 2; })) << gw->err();
    EXPECT_NE(api.texts_to(7)[1].find("resumed"), std::string::npos) << api.texts_to(7)[1];
    EXPECT_FALSE(gone(other)) << "chat 7's stop ended chat 8's turn";
    EXPECT_EQ(row(elsewhere).status, "acked");

    ASSERT_EQ(stop_gateway(), 0) << gw->err();
    // Nothing of the stopped turn reached the chat it was delegated from.
    EXPECT_EQ(api.texts_to(7).size(), 2u) << ::testing::PrintToString(api.texts_to(7));
}

TEST_F(DispatchStopProcess, StopAllEndsARunningDelegationAndRefusesDelegationsCronRunsAndRemindersUntilTheResume) {
    const auto running = delegate("rewrite the build scripts", "telegram:7");
    const int pid = started("rewrite the build scripts");

    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    const std::string session = webchat_session(chat);
    EXPECT_EQ(webchat_say(chat, session, "!STOP ALL"), "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.");
    EXPECT_TRUE(eventually([&] { return gone(pid); }, std::chrono::seconds(30))) << "the delegated turn's claude still runs";
    ASSERT_TRUE(eventually([&] { return row(running).status == "failed"; })) << gw->err();
    EXPECT_EQ(row(running).error, "Stopped: all agents were halted (emergency stop)");
    EXPECT_EQ(row(running).response, std::nullopt);

    // During the halt a delegation, a cron run and a reminder's callback are each refused: the
    // delegation by the tool, before anything is queued.
    const auto before = queued();
    EXPECT_EQ(call_tool("send_to_agent", {{"agent_id", "scout"}, {"prompt", "and the tests too"}}, "telegram:8", true), REFUSED_ALL);
    EXPECT_EQ(queued(), before);
    call_tool("schedule_task",
              {{"cron", "* * * * * *"}, {"task", "tidy the wiki"}, {"name", "tidy"}, {"agent_id", "lead"},
               {"notify_channel", "telegram"}, {"notify_chat_id", "9"}},
              "telegram:9");
    const auto reminder_id = remind("check the backups");
    const auto direct_id = remind("the backups are due", true);
    ASSERT_TRUE(eventually([&] { return cron_error("tidy").has_value(); })) << gw->err();
    EXPECT_EQ(cron_error("tidy"), REFUSED_ALL);
    ASSERT_TRUE(eventually([&] { return reminder(reminder_id).value("status", "") == "failed"; })) << gw->err();
    EXPECT_EQ(reminder(reminder_id).value("error", ""), fmt::format("Agent callback failed: {}", REFUSED_ALL));
    // A fixed text is no model run, but a halt stops what the agents send too.
    ASSERT_TRUE(eventually([&] { return reminder(direct_id).value("status", "") == "failed"; })) << gw->err();
    EXPECT_EQ(reminder(direct_id).value("error", ""), REFUSED_ALL);
    for (const auto* prompt : {"and the tests too", "tidy the wiki", "check the backups"})
        EXPECT_TRUE(runs_of(prompt).empty()) << prompt << " ran during the halt";
    EXPECT_TRUE(api.texts_to(9).empty()) << ::testing::PrintToString(api.texts_to(9));

    // The resume lets each of them run again.
    EXPECT_EQ(webchat_say(chat, session, "!RESUME"), "✅ Agent resumed. Global halt also cleared.");
    delegate("and the tests, now", "telegram:8");
    remind("check the backups, now");
    remind("the backups are due, now", true);
    started("and the tests, now");
    started("tidy the wiki");
    started("check the backups, now");
    EXPECT_TRUE(eventually([&] { return api.texts_to(9) == std::vector<std::string>{"the backups are due, now"}; }))
        << ::testing::PrintToString(api.texts_to(9));

    ASSERT_EQ(stop_gateway(), 0) << gw->err();
    EXPECT_TRUE(api.texts_to(7).empty()) << ::testing::PrintToString(api.texts_to(7));
}

// An agent `ops` whose proactive check reports to chat 9, started from the dashboard.
class ProactiveStopProcess : public DispatchStopProcess {
protected:
    Env claude_runs() override { return {{"FAKE_CLAUDE_SLEEP", "60"}, {"VELLOMAR_AUTH_TOKEN", "dash-t0ken"}}; }
    void more_home() override {
        home.write("agents/ops/agent.toml",
                   vellomar::test::agent_toml({.name = "ops",
                                               .extra = "[proactive]\nenabled = true\nquiet_hours_start = 0\nquiet_hours_end = 0\n"
                                                        "notify_channel = \"telegram\"\nnotify_chat_id = \"9\"\n"}));
        home.write("agents/ops/PROACTIVE.md", "Report the state of db-1.\n");
    }

    // Starts a heartbeat run of `ops` at once, as the dashboard's button does.
    void trigger() {
        testnet::WsClient dash;
        ASSERT_EQ(dash.connect(port, "/ws"), 101);
        auto call = [&](const std::string& id, const std::string& method, const json& params) {
            dash.send(json{{"type", "req"}, {"id", id}, {"method", method}, {"params", params}}.dump());
            for (int i = 0; i < 100; ++i) {
                const auto m = dash.read_text();
                if (m.kind != testnet::WsMessage::Text) break;
                const auto frame = json::parse(m.data, nullptr, false);
                if (frame.is_object() && frame.value("id", "") == id) return frame;
            }
            return json();
        };
        ASSERT_TRUE(call("c", "connect", {{"token", "dash-t0ken"}}).value("ok", false));
        ASSERT_EQ(call("t", "heartbeat.trigger", {{"agent_id", "ops"}})["payload"]["triggered"], true) << gw->err();
    }

    // The heartbeat runs of `ops` that have ended: a run started while the one before still holds
    // the agent's one place is skipped, so the next starts only after this counts the last.
    std::size_t ended_runs() const {
        const auto log = gw->err();
        std::size_t n = 0;
        for (auto at = log.find("Heartbeat cycle complete"); at != std::string::npos; at = log.find("Heartbeat cycle complete", at + 1)) ++n;
        return n;
    }

    // The pids of the proactive checks' runs, whose message is their last argument.
    std::vector<int> checks() const {
        std::vector<int> pids;
        std::ifstream in(claude_log);
        for (std::string l; std::getline(in, l);) {
            auto run = json::parse(l, nullptr, false);
            if (!run.is_object() || !run.contains("argv") || !run["argv"].is_array() || run["argv"].empty()) continue;
            if (run["argv"].back() == "Execute the proactive checks now.") pids.push_back(run.value("pid", 0));
        }
        return pids;
    }
};

// The heartbeat's proactive check is one of the agents' model runs: the stop of every agent ends a
// running one (its `claude` gone, nothing of it sent), and while the halt holds the next does not
// start; after the resume it runs again.
TEST_F(ProactiveStopProcess, StopAllEndsARunningProactiveCheckAndRefusesTheNextUntilTheResume) {
    trigger();
    ASSERT_TRUE(eventually([&] { return checks().size() == 1; })) << gw->err();
    const int pid = checks().front();

    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    const std::string session = webchat_session(chat);
    EXPECT_EQ(webchat_say(chat, session, "!STOP ALL"), "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.");
    EXPECT_TRUE(eventually([&] { return gone(pid); }, std::chrono::seconds(30))) << "the proactive check's claude still runs";
    EXPECT_TRUE(logged(*gw, "Proactive check ended, nothing sent")) << gw->err();

    ASSERT_TRUE(eventually([&] { return ended_runs() == 1; })) << gw->err();
    trigger();
    EXPECT_TRUE(logged(*gw, "Proactive check not run")) << gw->err();
    EXPECT_NE(gw->err().find(REFUSED_ALL), std::string::npos);
    EXPECT_EQ(checks().size(), 1u) << "a proactive check ran during the halt";

    EXPECT_EQ(webchat_say(chat, session, "!RESUME"), "✅ Agent resumed. Global halt also cleared.");
    ASSERT_TRUE(eventually([&] { return ended_runs() == 2; })) << gw->err();
    trigger();
    EXPECT_TRUE(eventually([&] { return checks().size() == 2; })) << gw->err();

    ASSERT_EQ(stop_gateway(), 0) << gw->err();
    EXPECT_TRUE(api.texts_to(9).empty()) << ::testing::PrintToString(api.texts_to(9));
}

// Each run of the fake `claude` plays `stream`, which the test rewrites between runs.
class DispatchStopTreeProcess : public DispatchStopProcess {
protected:
    Env claude_runs() override { return {{"FAKE_CLAUDE_STREAM", stream.string()}}; }

    // The run's stream: two commands left running in sessions of their own (as the real program's
    // Bash tool runs every command), their pids in `pids`, then `rest`.
    void next_run(const fs::path& pids, const std::string& rest) const {
        std::ofstream(stream) << "#detach " << pids.string() << "\n" << rest;
    }

    std::vector<int> detached(const fs::path& pids) const {
        std::vector<int> out;
        std::ifstream in(pids);
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }

    fs::path stream = home.path() / "turn.jsonl";
};

// The emergency stop ends what a running delegated turn's `claude` started, whatever session it
// moved to, and only that: what an earlier turn that ended on its own left running stays, and the
// gateway and its guard run on.
TEST_F(DispatchStopTreeProcess, StopAllEndsWhatTheDelegatedTurnLeftRunningInSessionsOfItsOwn) {
    std::ifstream plain(vellomar::test::source_dir() / "tests" / "data" / "claude" / "plain_turn.jsonl");
    const std::string answer((std::istreambuf_iterator<char>(plain)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(answer.empty());
    const auto earlier_pids = home.path() / "earlier.pids", stopped_pids = home.path() / "stopped.pids";
    next_run(earlier_pids, answer);
    const auto earlier = delegate("index the wiki", "telegram:7");
    ASSERT_TRUE(eventually([&] { return row(earlier).status == "done"; })) << gw->err();
    const auto left = detached(earlier_pids);
    ASSERT_EQ(left.size(), 2u);

    next_run(stopped_pids, "#sleep 60\n");
    const auto running = delegate("rewrite the build scripts", "telegram:8");
    const int pid = started("rewrite the build scripts");
    ASSERT_TRUE(eventually([&] { return detached(stopped_pids).size() == 2; })) << gw->err();
    const auto commands = detached(stopped_pids);
    for (int command : commands) ASSERT_TRUE(vellomar::test::process_running(command)) << command;
    const auto keepers = vellomar::test::children_named(gw->pid(), "vellomar-guard");
    ASSERT_EQ(keepers.size(), 1u);

    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    const std::string session = webchat_session(chat);
    const auto sent = Clock::now();
    EXPECT_EQ(webchat_say(chat, session, "!STOP ALL"), "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.");
    EXPECT_TRUE(eventually([&] { return gone(pid); }, std::chrono::seconds(30))) << "the delegated turn's claude still runs";
    for (int command : commands) EXPECT_TRUE(vellomar::test::process_gone(command)) << "the stopped turn's command " << command << " runs on";
    std::printf("[ stop     ] the stopped turn's tree was gone %lld ms after the stop was sent\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
    std::fflush(stdout);
    ASSERT_TRUE(eventually([&] { return row(running).status == "failed"; })) << gw->err();
    EXPECT_EQ(row(running).error, "Stopped: all agents were halted (emergency stop)");

    for (int command : left) EXPECT_TRUE(vellomar::test::process_running(command)) << "the stop took what a finished turn left, " << command;
    EXPECT_TRUE(gw->running());
    const auto health = testnet::http_call(port, "GET", "/health");
    EXPECT_EQ(health.body, "ok");
    EXPECT_NE(health.header("X-Vellomar-Child-Guard").value_or("none"), "none");
    EXPECT_EQ(vellomar::test::children_named(gw->pid(), "vellomar-guard"), keepers) << "the stop ended the gateway's guard";
    EXPECT_EQ(webchat_say(chat, session, "!RESUME"), "✅ Agent resumed. Global halt also cleared.");

    ASSERT_EQ(stop_gateway(), 0) << gw->err();
    // What a turn leaves running goes with the gateway.
    for (int command : left) EXPECT_TRUE(vellomar::test::process_gone(command)) << command << " outlived the gateway";
}

// A turn's own command can kill the turn's holder (the parent of `claude`, which the guard put
// between the two): what the turn started is not let out of the stop by it. The chat's stop word
// that follows finds nothing of the turn running, its `claude`, its shell or what that left in
// sessions of their own.
TEST_F(DispatchStopTreeProcess, AStopEndsWhatATurnStartedThoughItsCommandKilledItsHolder) {
    const auto pids = home.path() / "stopped.pids";
    next_run(pids, "#sh kill -9 $(ps -o ppid= -p $PPID)\n#sleep 60\n");
    const auto running = delegate("tidy the build folder", "telegram:7");
    const int pid = started("tidy the build folder");
    int holder = 0;
    {
        std::ifstream in(claude_log);
        for (std::string l; std::getline(in, l);)
            if (auto run = json::parse(l, nullptr, false); run.is_object() && run.value("pid", 0) == pid) holder = run.value("ppid", 0);
    }
    ASSERT_GT(holder, 1);
    ASSERT_TRUE(eventually([&] { return detached(pids).size() == 2; })) << gw->err();
    // Any later run (the delegation's answer) leaves the holders alone.
    std::ofstream(stream) << "#sleep 60\n";
    const auto commands = detached(pids);
    EXPECT_TRUE(vellomar::test::process_gone(holder)) << "the turn's command did not kill its holder";

    api.add_text(7, "!STOP");
    ASSERT_TRUE(eventually([&] {
        const auto texts = api.texts_to(7);
        return std::find(texts.begin(), texts.end(), "🛑 Agent stopped in scope: telegram:7") != texts.end();
    })) << ::testing::PrintToString(api.texts_to(7)) << gw->err();
    EXPECT_TRUE(vellomar::test::process_gone(pid)) << "the turn's claude runs on";
    for (int command : commands) EXPECT_TRUE(vellomar::test::process_gone(command)) << "the turn's command " << command << " runs on";
    ASSERT_TRUE(eventually([&] { return row(running).status == "failed"; })) << gw->err();
    EXPECT_TRUE(gw->running());
    EXPECT_EQ(testnet::http_call(port, "GET", "/health").body, "ok");

    api.add_text(7, "!RESUME");
    ASSERT_EQ(stop_gateway(), 0) << gw->err();
}

}  // namespace dispatched_stop
