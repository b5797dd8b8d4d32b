// What a running gateway and a terminal chat start ends with them however they end: `kill -9` of
// the gateway's whole process group, its guard killed first and then the gateway, the terminal
// chat's terminal closed or the chat killed. A turn's `claude` starts what the real program's Bash
// tool starts, a command in a session of its own (and one whose parent has ended). The system
// prompt file the turn was given goes too. One gateway serves a home: a second start of it is
// refused, and `vellomar status` believes only the home's live gateway.
#include "agent/fixtures.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/telegram_bot_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "support/child_processes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace gatest;
using vellomar::test::TempHome;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool guard_wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

Env guarded_env(const TempHome& home, std::uint16_t port, Env more = {}) {
    const auto fakes = (vellomar::test::build_dir() / "tests" / "fakes").string();
    Env env = {{"VELLOMAR_PORT", std::to_string(port)},
               {"HOME", home.path().string()},
               {"TMPDIR", (home / "tmp").string()},
               {"PATH", fakes + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// A turn's `claude` and the two it left in sessions of their own, once they all run; the system
// prompt file it was handed.
struct GuardedTurn {
    int claude = 0;
    std::vector<int> detached;
    fs::path prompt_file;
};

std::optional<GuardedTurn> guarded_turn(const TempHome& home, Process& owner) {
    GuardedTurn turn;
    const bool up = guard_wait([&] {
        if (!owner.running()) return true;
        std::istringstream log(slurp(home / "claude.log"));
        for (std::string line; std::getline(log, line);) {
            const auto run = nlohmann::json::parse(line, nullptr, false);
            if (!run.is_object()) continue;
            const auto argv = run.value("argv", nlohmann::json::array());
            for (std::size_t i = 0; i + 1 < argv.size(); ++i)
                if (argv[i] == "--system-prompt-file") {
                    turn.claude = run.value("pid", 0);
                    turn.prompt_file = argv[i + 1].get<std::string>();
                }
        }
        turn.detached.clear();
        std::istringstream pids(slurp(home / "detached.pids"));
        for (int pid; pids >> pid;) turn.detached.push_back(pid);
        return turn.claude > 0 && turn.detached.size() == 2;
    });
    if (!up || !owner.running()) return std::nullopt;
    return turn;
}

// A set-up home whose agent "worker" is sent one message at the start; its turn's `claude` leaves
// two commands running in sessions of their own and then waits.
void set_up_guarded_turn(const TempHome& home) {
    home.write("agents/worker/agent.toml", vellomar::test::agent_toml({.name = "worker"}));
    home.write("agents/worker/SOUL.md", "I am worker");
    home.write("turn.jsonl", fmt::format("#detach {}\n#sleep 300\n", (home / "detached.pids").string()));
    fs::create_directories(home / "tmp");
    const nlohmann::json line = {{"agent_id", "worker"}, {"delegation_depth", 1}, {"message_id", "m-worker"},
                                 {"origin_agent", "nimo"}, {"payload", "go"},     {"sender_agent", "nimo"},
                                 {"timestamp", "2026-01-01T00:00:00Z"}, {"type", "agent_message"}};
    home.write("bus_queue.jsonl", line.dump() + "\n");
}

enum class GatewayDeath { WholeGroup, StarterFirst, KeeperFirst };

TEST(GuardProcess, AKilledGatewayLeavesNothingItsTurnsStartedAndNoPromptFile) {
    struct Case {
        const char* what;
        GatewayDeath death;
    };
    for (const auto& c : {Case{"kill -9 of the whole group", GatewayDeath::WholeGroup}, Case{"the guard's starter killed first", GatewayDeath::StarterFirst},
                          Case{"the guard's keeper killed first", GatewayDeath::KeeperFirst}}) {
        SCOPED_TRACE(c.what);
        TempHome home;
        set_up_guarded_turn(home);
        // What runs killed earlier left, and what a live process holds now.
        const pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
        home.write(fmt::format("tmp/vellomar-prompt-{}-AbC123", gone), "an old soul");
        home.write(fmt::format("tmp/vellomar-prompt-{}-AbC123", ::getpid()), "a live soul");
        const auto port = free_port();
        // In a process group of its own, as a supervisor or a shell's job control starts it.
        Process gw(home.path(), {"gateway"},
                   guarded_env(home, port,
                                    {{"ANTHROPIC_API_KEY", "sk-guard"},
                                     {"FAKE_CLAUDE_STREAM", (home / "turn.jsonl").string()},
                                     {"FAKE_CLAUDE_LOG", (home / "claude.log").string()}}),
                   [] { ::setpgid(0, 0); });
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        const auto health = testnet::http_call(port, "GET", "/health");
        EXPECT_EQ(health.body, "ok");
        EXPECT_NE(health.header("X-Vellomar-Child-Guard").value_or("none"), "none");
        const auto turn = guarded_turn(home, gw);
        ASSERT_TRUE(turn) << gw.err();
        EXPECT_TRUE(fs::exists(turn->prompt_file));
        EXPECT_TRUE(turn->prompt_file.filename().string().starts_with(fmt::format("vellomar-prompt-{}-", gw.pid()))) << turn->prompt_file;
        EXPECT_FALSE(fs::exists(home / fmt::format("tmp/vellomar-prompt-{}-AbC123", gone))) << "the start removes a dead run's file";
        EXPECT_TRUE(fs::exists(home / fmt::format("tmp/vellomar-prompt-{}-AbC123", ::getpid())));

        auto keepers = vellomar::test::children_named(gw.pid(), "vellomar-guard");
        ASSERT_EQ(keepers.size(), 1u);
        auto starters = vellomar::test::children_named(keepers.front(), "vellomar-guard");
        ASSERT_EQ(starters.size(), 1u);
        std::vector<int> everything = {turn->claude, keepers.front(), starters.front()};
        everything.insert(everything.end(), turn->detached.begin(), turn->detached.end());
        for (int pid : everything) ASSERT_TRUE(vellomar::test::process_running(pid)) << pid;
        // Each child's holder, between the starter and the child.
        const auto holders = vellomar::test::children_named(starters.front(), "vellomar-guard");
        everything.insert(everything.end(), holders.begin(), holders.end());
        if (c.death == GatewayDeath::StarterFirst) {
            ASSERT_EQ(::kill(starters.front(), SIGKILL), 0);
            // The holders come to the keeper with the starter's end; the new starter is the other.
            int replacement = 0;
            ASSERT_TRUE(guard_wait([&] {
                for (int pid : vellomar::test::children_named(keepers.front(), "vellomar-guard"))
                    if (pid != starters.front() && std::find(holders.begin(), holders.end(), pid) == holders.end()) replacement = pid;
                return replacement > 0;
            })) << "the keeper did not start another starter";
            everything.push_back(replacement);
        }
        if (c.death == GatewayDeath::KeeperFirst) {
            ASSERT_EQ(::kill(keepers.front(), SIGKILL), 0);
            ASSERT_TRUE(vellomar::test::process_gone(keepers.front()));
        }
        EXPECT_TRUE(vellomar::test::process_running(turn->claude)) << "the turn goes on while the guard is replaced";
        const auto killed_at = Clock::now();
        ASSERT_EQ(::kill(c.death == GatewayDeath::WholeGroup ? -gw.pid() : gw.pid(), SIGKILL), 0);
        EXPECT_EQ(gw.wait(), 128 + SIGKILL);
        for (int pid : everything) EXPECT_TRUE(vellomar::test::process_gone(pid)) << pid << " outlived the gateway";
        std::printf("[ guard    ] %s: gone %lld ms after the kill\n", c.what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count()));
        std::fflush(stdout);
        EXPECT_TRUE(guard_wait([&] { return !fs::exists(turn->prompt_file); }, std::chrono::seconds(30)))
            << "the turn's system prompt outlived the gateway: " << turn->prompt_file;
        for (int pid : everything)
            if (vellomar::test::process_running(pid)) ::kill(pid, SIGKILL);
    }
}

// The terminal chat's `claude`, and what it started, end with the chat: when the terminal closes
// (SIGHUP) and when the chat is killed.
TEST(GuardProcess, TheTerminalChatsClaudeEndsWithTheChat) {
    for (const int sig : {SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        TempHome home;
        set_up_guarded_turn(home);
        home.write("config.toml", "[[accounts]]\nid = \"k1\"\napi_key = \"sk-one\"\n");
        int typed[2];
        ASSERT_EQ(::pipe(typed), 0);
        Process chat(home.path(), {"agent", "run", "worker"},
                     guarded_env(home, free_port(),
                                      {{"FAKE_CLAUDE_STREAM", (home / "turn.jsonl").string()},
                                       {"FAKE_CLAUDE_LOG", (home / "claude.log").string()}}),
                     [&] {
                         ::dup2(typed[0], STDIN_FILENO);
                         ::close(typed[0]);
                         ::close(typed[1]);
                     });
        ::close(typed[0]);
        ASSERT_EQ(::write(typed[1], "hello\n", 6), 6);
        const auto turn = guarded_turn(home, chat);
        ASSERT_TRUE(turn) << chat.err();
        std::vector<int> everything = {turn->claude};
        everything.insert(everything.end(), turn->detached.begin(), turn->detached.end());
        chat.signal(sig);
        EXPECT_EQ(chat.wait(), 128 + sig);
        ::close(typed[1]);
        for (int pid : everything) EXPECT_TRUE(vellomar::test::process_gone(pid)) << pid << " outlived the chat";
        for (int pid : everything)
            if (vellomar::test::process_running(pid)) ::kill(pid, SIGKILL);
    }
}

// A second start of a served home is refused, on the same port and on another, and leaves the
// first serving and its record in place; `vellomar status` names only the home's gateway: a
// record that names anything else (another process, another server answering /health) is not
// believed, and stays while the home's lock is held (its gateway runs, seen from here or not), and
// goes once it is not.
TEST(GuardProcess, OneGatewayServesAHomeAndStatusBelievesOnlyIt) {
    TempHome home;
    const auto port = free_port();
    Process first(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}, {"HOME", home.path().string()}});
    ASSERT_TRUE(healthy(first, port)) << first.err();
    ASSERT_TRUE(guard_wait([&] { return fs::exists(home / "gateway.json"); }));
    const auto record = slurp(home / "gateway.json");
    const auto running = fmt::format("Gateway: running at http://127.0.0.1:{} (pid {})\n", port, first.pid());
    EXPECT_NE(vellomar_status(home.path()).find(running), std::string::npos) << vellomar_status(home.path());

    for (const auto second_port : {port, free_port()}) {
        Process second(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(second_port)}, {"HOME", home.path().string()}});
        EXPECT_EQ(second.wait(), 1) << second.err();
        EXPECT_NE(second.err().find(fmt::format("already running at http://127.0.0.1:{} (pid {})", port, first.pid())), std::string::npos)
            << second.err();
        EXPECT_EQ(slurp(home / "gateway.json"), record) << "the refused start left the first's record alone";
    }
    EXPECT_NE(vellomar_status(home.path()).find(running), std::string::npos) << vellomar_status(home.path());

    // Where the gateway's process cannot be seen (from another pid namespace, as in a container
    // that shares the home), it runs but is out of reach, and its record stays.
    if (::geteuid() == 0) {
        const auto shown = vellomar_status(home.path(), {"unshare", "--pid", "--fork", "--mount-proc"});
        if (shown.empty()) std::printf("[ status   ] no pid namespace of its own may be made here\n");
        else EXPECT_NE(shown.find("Gateway: running, but cannot be reached from here\n"), std::string::npos) << shown;
        EXPECT_EQ(slurp(home / "gateway.json"), record) << "the record of a serving gateway went";
    }

    // A record that names a live process that is no gateway of this home, at a port where another
    // server answers /health: not believed; the gateway that holds the lock runs, so the record
    // stays. The first keeps serving.
    vellomar::test::FakeHttpServer impostor;
    impostor.on("/health", {200, "ok", "text/plain"});
    const int impostor_port = impostor.port();
    auto lying = nlohmann::json::parse(record);
    lying["port"] = impostor_port;
    for (const long pid : {static_cast<long>(::getpid()), static_cast<long>(first.pid())}) {
        lying["pid"] = pid;
        home.write("gateway.json", lying.dump());
        const auto shown = vellomar_status(home.path());
        EXPECT_NE(shown.find("Gateway: running, but cannot be reached from here\n"), std::string::npos) << pid << ": " << shown;
        EXPECT_EQ(slurp(home / "gateway.json"), lying.dump()) << "the record went while the home's lock was held";
    }
    EXPECT_EQ(testnet::http_call(port, "GET", "/health").status, 200);
    lying["pid"] = static_cast<long>(::getpid());
    home.write("gateway.json", lying.dump());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_NE(vellomar_status(home.path()).find("Gateway: not running"), std::string::npos) << vellomar_status(home.path());
    EXPECT_FALSE(fs::exists(home / "gateway.json")) << "the stale record stays once nothing holds the lock";
}

// A bot added on the dashboard after the start is a bot `vellomar status` names, beside its
// channel's state.
TEST(GuardProcess, StatusNamesABotAddedOnTheDashboard) {
    TempHome home;
    vellomar::test::TelegramBotApiFake api;
    const auto port = free_port();
    Process gw(home.path(), {"gateway"},
               {{"VELLOMAR_PORT", std::to_string(port)},
                {"HOME", home.path().string()},
                {"VELLOMAR_AUTH_TOKEN", "dash-t0ken"},
                {"VELLOMAR_TELEGRAM_API_BASE", api.http.base_url()}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    ASSERT_TRUE(guard_wait([&] { return vellomar_status(home.path()).find("Bots:    none started\n") != std::string::npos; }))
        << vellomar_status(home.path());
    testnet::WsClient dash;
    ASSERT_EQ(dash.connect(port, "/ws"), 101);
    dash.send(R"({"type":"req","id":"c1","method":"connect","params":{"token":"dash-t0ken"}})");
    ASSERT_NE(dash.read_text().data.find(R"("ok":true)"), std::string::npos);
    dash.send(R"({"type":"req","id":"a1","method":"channels.add","params":{"type":"telegram","config":{"token":"T0K"}}})");
    nlohmann::json added = nlohmann::json::object();
    for (int i = 0; i < 1000 && added.value("id", "") != "a1"; ++i) added = nlohmann::json::parse(dash.read_text().data);
    ASSERT_EQ(added["payload"]["hot_started"], true) << added;
    std::string shown;
    EXPECT_TRUE(guard_wait([&] {
        shown = vellomar_status(home.path());
        return shown.find("Channels: telegram connected\n") != std::string::npos;
    })) << shown;
    EXPECT_NE(shown.find("Bots:    Telegram channel: 1 bot(s) polling\n"), std::string::npos) << shown;
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

}  // namespace
