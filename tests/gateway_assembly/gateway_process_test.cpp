#include "core/sqlite.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "gateway/signed_in_session.hpp"
#include "gateway/dispatch/bus_poll.hpp"
#include "agent/fixtures.hpp"
#include "support/child_processes.hpp"
#include "support/podman.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <iterator>
#include <sstream>
#include <vector>

#include <sched.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

std::int64_t user_count(const fs::path& home) {
    auto db = vellomar::core::Db::open(home / "users.db");
    auto st = db->prepare("SELECT COUNT(*) FROM users");
    (void)st->step();
    return st->column_int(0);
}

const std::vector<std::string> SHUTDOWN_LINES = {"Shutdown signal received, flushing state...",
                                                 "Flushed all user models to disk", "Prediction engine state flushed"};

TEST(GatewayProcess, FirstStartSecondStartAndBothStopSignals) {
    TempHome home;
    const auto port = free_port();
    const Env env = {{"VELLOMAR_PORT", std::to_string(port)}};
    {
        // `gateway` over an empty home onboards first, without questions. Its standard error is
        // a file, so the log lines carry no colour even with NO_COLOR unset. The update checker
        // runs as it ships: it would first ask the release host after 30 s, long after this stop.
        auto plain = env;
        plain.emplace_back("NO_COLOR", std::nullopt);
        plain.emplace_back("VELLOMAR_UPDATE_CHECK", std::nullopt);
        Process gw(home.path(), {"gateway"}, plain);
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        // The audit log's self-test is among what opens after the ready flag.
        for (int i = 0; i < 600 && !fs::exists(home / "evolution/events/.healthcheck"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char* f : {"config.toml", "agents/nimo/agent.toml", "users.db", "sessions.db", "cron_tasks.db",
                              "jwt_secret", "evolution/events/.healthcheck", "logs"})
            EXPECT_TRUE(fs::exists(home / f)) << f;
        gw.signal(SIGINT);
        ASSERT_EQ(gw.wait(), 0) << gw.err();
        // The banner counts the administrator the start has just created, says how to sign in,
        // and comes after onboarding, which does not send the user to start a second gateway.
        EXPECT_TRUE(in_order(gw.out(), {"Wrote", "config.toml", "🐾 Vellomar Server Starting...",
                                        fmt::format("   Gateway: http://127.0.0.1:{}", port),
                                        fmt::format("   Dashboard: http://localhost:{}", port), "   Press Ctrl+C to stop",
                                        // Not on PATH, the program is named by its path.
                                        fmt::format("   💻 In a terminal: `{} agent` talks to the main agent", vellomar_bin().string()),
                                        "   🔐 JWT auth required: 1 user(s) in ~/.vellomar/users.db",
                                        fmt::format("     Dashboard login: http://localhost:{}/login", port),
                                        "     Sign in as admin@vellomar.local with the initial password \"qorvy\" "
                                        "(built-in; VELLOMAR_ADMIN_INITIAL_PASSWORD sets another before the first start).",
                                        "     The built-in password works only from this machine (loopback) until it is "
                                        "changed.",
                                        "   🤖 No chat bots started (add one on the dashboard's Channels page, /channels)",
                                        "Vellomar gateway stopped.\n"}));
        EXPECT_EQ(gw.out().find("No auth configured"), std::string::npos) << gw.out();
        EXPECT_EQ(gw.out().find("to start."), std::string::npos) << gw.out();
        EXPECT_EQ(gw.out().find("stopped"), gw.out().rfind("stopped"));
        EXPECT_EQ(gw.err().find("\x1b["), std::string::npos);
        auto startup = SHUTDOWN_LINES;
        startup.insert(startup.begin(),
                       {fmt::format("Gateway starting on 127.0.0.1:{}", port),
                        "EVOLUTION_EVENTS_DIR defaulted to " + (home / "evolution/events").string(),
                        "User authentication system initialized",
                        "Account health probe started interval_secs=60",
                        "Periodic update checker started (every 6h, auto_update=false)",
                        "Wiki trust store initialized path=" + (home / "wiki_trust.db").string() +
                            " cap=0.1 archive_threshold=0.1 daily_limit=10",
                        "Fixed/created .mcp.json for agent MCP server discovery",
                        "Agent dispatcher started (2 background tasks)"});
        EXPECT_TRUE(in_order(gw.err(), startup));
        // Stores of their own, and the PTY runtime, start beside the other steps, before the ready
        // flag (the wiki trust store opens after it).
        const auto after_ready = "Wiki trust store initialized path=" + (home / "wiki_trust.db").string();
        EXPECT_TRUE(in_order(gw.err(), {"User authentication system initialized",
                                        "PTY runtime initialised (Phase 3 adapter — opt-in via agent.toml)",
                                        "Worker supervisor disabled ([runtime] worker_managed = false)", after_ready}));
        for (const auto& beside : {"CostTelemetry initialized db_path=" + (home / "cost_telemetry.db").string(),
                                   std::string("Cron scheduler started (SQLite-backed with hot reload)")})
            EXPECT_TRUE(in_order(gw.err(), {fmt::format("Gateway starting on 127.0.0.1:{}", port), beside, after_ready}))
                << beside;
        // The task board opens in a lane of its own once the gateway is ready, beside the steps
        // after the flag (the wiki trust store's among them), so its line follows the last step
        // before the flag and has no fixed place among the others.
        EXPECT_TRUE(in_order(gw.err(), {"Periodic update checker started (every 6h, auto_update=false)",
                                        "TaskStore initialized db_path=" + (home / "tasks.db").string()}));
        // The administrator's hash runs beside the later steps, so its banner has no fixed place.
        EXPECT_NE(gw.err().find("DEFAULT ADMIN CREATED"), std::string::npos);
    }
    EXPECT_EQ(user_count(home.path()), 1);
    // The file guard is in the agent's own settings, so a `claude` started there outside a
    // gateway turn is guarded too.
    EXPECT_NE(slurp(home / "agents/nimo/.claude/settings.json").find("hook agent-file-guard"), std::string::npos);
    const auto mcp_json = home / "agents/nimo/.mcp.json";
    const auto mcp_written = fs::last_write_time(mcp_json);
    {
        // Second start: the administrator is there (unchanged password), nothing is added; SIGTERM
        // stops it the same way.
        Process gw(home.path(), {"run"}, env);
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        gw.signal(SIGTERM);
        ASSERT_EQ(gw.wait(), 0) << gw.err();
        EXPECT_TRUE(in_order(gw.out(), {"   🔐 JWT auth required: 1 user(s) in ~/.vellomar/users.db",
                                        fmt::format("     Dashboard login: http://localhost:{}/login", port),
                                        "     ⚠ Default admin still in use: admin@vellomar.local — change the "
                                        "password at /settings"}));
        EXPECT_TRUE(in_order(gw.err(), SHUTDOWN_LINES));
        EXPECT_EQ(gw.err().find("DEFAULT ADMIN CREATED"), std::string::npos);
        EXPECT_EQ(gw.err().find("Fixed/created .mcp.json"), std::string::npos) << "nothing to fix";
    }
    EXPECT_EQ(fs::last_write_time(mcp_json), mcp_written) << "an unchanged .mcp.json is not rewritten";
    EXPECT_EQ(user_count(home.path()), 1);
}

// The gateway's environment with the fake `claude` first on PATH and HOME at the home.
Env fake_claude_env(const TempHome& home, std::uint16_t port, Env more) {
    const auto fakes = (vellomar::test::build_dir() / "tests" / "fakes").string();
    Env env = {{"VELLOMAR_PORT", std::to_string(port)},
               {"HOME", home.path().string()},
               {"PATH", fakes + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// One web chat message, read until its answer is done.
void chat_once(testnet::WsClient& chat, const Process& gw) {
    ASSERT_NE(chat.read_text().data.find("session_info"), std::string::npos);
    chat.send(R"({"type":"user_message","content":"hello","session_id":null})");
    for (int i = 0; i < 50; ++i) {
        const auto frame = chat.read_text();
        ASSERT_EQ(frame.kind, testnet::WsMessage::Text) << gw.err();
        if (frame.data.find("assistant_done") != std::string::npos) return;
    }
}

// One message delegated to `agent` in the bus file, which the dispatcher takes at its start.
void queue_delegation(const TempHome& home, const std::string& agent, const std::string& payload) {
    const nlohmann::json line = {{"agent_id", agent},      {"delegation_depth", 1}, {"message_id", "m-" + agent},
                                 {"origin_agent", "nimo"}, {"payload", payload},    {"sender_agent", "nimo"},
                                 {"timestamp", "2026-01-01T00:00:00Z"}, {"type", "agent_message"}};
    home.write("bus_queue.jsonl", line.dump() + "\n");
}

// Ctrl-C with no turn running stops the gateway at once: not held by pages whose sockets never
// answer the Close (the server's drain limit), nor by the learning that follows an answer (a soul
// evolution run of several model calls). Each model call after the answer takes ten minutes
// here, so a stop that waited for one would outlast any wait below by far; a stop held by a
// drain limit says so in its log.
TEST(GatewayProcess, SigintWithNothingRunningStopsWithoutWaitingForPagesOrLearning) {
    TempHome home;
    const auto port = free_port();
    const auto claude_log = home / "claude.log";
    Process gw(home.path(), {"gateway"}, fake_claude_env(home, port, {{"FAKE_CLAUDE_LOG", claude_log.string()}, {"FAKE_CLAUDE_SLEEP", "1"}}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    testnet::WsClient dashboard;
    ASSERT_EQ(dashboard.connect(port, "/ws"), 101);
    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    chat_once(chat, gw);
    if (HasFatalFailure()) return;
    // Every run of the fake that reads its account's stream file from here on (after its one
    // second) holds its output open for ten minutes.
    home.write(".claude/fake-stream.jsonl", "#sleep 600\n");
    // The answer's learning is inside a model call: a print run after the answer's own.
    std::optional<int> learning;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!learning && gw.running() && std::chrono::steady_clock::now() < until) {
        const auto runs = print_runs(claude_log);
        for (std::size_t i = 1; i < runs.size(); ++i)
            if (vellomar::test::process_running(runs[i])) learning = runs[i];
        if (!learning) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(learning) << gw.err();
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(std::chrono::seconds(300)), 0) << "the stop waited for the learning's model call\n" << gw.err();
    EXPECT_TRUE(vellomar::test::process_gone(*learning, std::chrono::seconds(30))) << "the learning's claude still runs";
    EXPECT_EQ(gw.err().find("still busy at shutdown"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("still open after the drain time"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("Proposal approved"), std::string::npos) << "no soul change on the way out";
}

// Ctrl-C while a dispatched turn's `claude -p` is running ends that child with the gateway: none
// is left behind under PID 1.
TEST(GatewayProcess, SigintDuringADispatchedTurnLeavesNoClaudeRunning) {
    TempHome home;
    home.write("agents/worker/agent.toml", vellomar::test::agent_toml({.name = "worker"}));
    home.write("agents/worker/SOUL.md", "I am worker");
    // The print run sleeps with its output open; the login probes answer at once.
    home.write("slow-stream.jsonl", "#sleep 300\n");
    queue_delegation(home, "worker", "hello");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"},
               fake_claude_env(home, port,
                               {{"ANTHROPIC_API_KEY", "sk-dispatch"},
                                {"FAKE_CLAUDE_STREAM", (home / "slow-stream.jsonl").string()},
                                {"FAKE_CLAUDE_LOG", (home / "claude.log").string()}}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    // The dispatched run, once it has started.
    std::optional<int> child;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!child && gw.running() && std::chrono::steady_clock::now() < until) {
        if (const auto runs = print_runs(home / "claude.log"); !runs.empty()) child = runs.back();
        if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(child) << gw.err();
    ASSERT_TRUE(vellomar::test::process_running(*child));
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_TRUE(vellomar::test::process_gone(*child, std::chrono::seconds(30))) << "claude -p still running as " << *child;
}

namespace {

nlohmann::json delegation_line(const std::string& id, const std::string& agent, const std::string& payload) {
    return {{"agent_id", agent},      {"delegation_depth", 1}, {"message_id", id},
            {"origin_agent", "nimo"}, {"payload", payload},    {"sender_agent", "nimo"},
            {"timestamp", "2026-01-01T00:00:00Z"}, {"type", "agent_message"}};
}

void append_line(const TempHome& home, const nlohmann::json& line) {
    std::ofstream(home / "bus_queue.jsonl", std::ios::app) << line.dump() << "\n";
}

// The answers in the bus file to the message `id`.
std::vector<std::string> bus_answers(const TempHome& home, const std::string& id) {
    std::vector<std::string> answers;
    std::istringstream in(slurp(home / "bus_queue.jsonl"));
    for (std::string line; std::getline(in, line);) {
        const auto v = nlohmann::json::parse(line, nullptr, false);
        if (v.is_object() && v.value("type", "") == "agent_response" && v.value("in_reply_to", "") == id)
            answers.push_back(v.value("payload", ""));
    }
    return answers;
}

// The runs of the fake `claude` whose prompt holds `text`.
std::size_t runs_given(const fs::path& log, const std::string& text) {
    std::size_t runs = 0;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) {
        const auto run = nlohmann::json::parse(line, nullptr, false);
        if (run.is_object() && run.value("stdin", "").find(text) != std::string::npos) ++runs;
    }
    return runs;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace

// Delegated messages whose turn runs when the gateway is killed are answered after the restart,
// each once, with an error that names the cut, and never run again; a message of the next run is
// answered as usual, and a later start answers nothing again.
TEST(GatewayProcess, ADelegatedTurnCutByAKillIsAnsweredOnceAfterTheRestartAndNotRunAgain) {
    TempHome home;
    home.write("agents/worker/agent.toml", vellomar::test::agent_toml({.name = "worker"}));
    home.write("agents/worker/SOUL.md", "I am worker");
    home.write("slow-stream.jsonl", "#sleep 300\n");
    // Two for one agent: they run as one turn.
    append_line(home, delegation_line("m-a", "worker", "task-a"));
    append_line(home, delegation_line("m-b", "worker", "task-b"));
    const auto log = home / "claude.log";
    auto env = [&](std::uint16_t port, bool slow) {
        Env more = {{"ANTHROPIC_API_KEY", "sk-dispatch"}, {"FAKE_CLAUDE_LOG", log.string()}};
        if (slow) more.emplace_back("FAKE_CLAUDE_STREAM", (home / "slow-stream.jsonl").string());
        return fake_claude_env(home, port, more);
    };
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, env(port, true));
        ASSERT_TRUE(eventually([&] { return !gw.running() || runs_given(log, "task-a") == 1; })) << gw.err();
        ASSERT_TRUE(gw.running()) << gw.err();
        gw.signal(SIGKILL);
        EXPECT_EQ(gw.wait(), 128 + SIGKILL);
    }
    EXPECT_TRUE(bus_answers(home, "m-a").empty());
    append_line(home, delegation_line("m-c", "worker", "task-c"));
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, env(port, false));
        ASSERT_TRUE(eventually([&] { return !gw.running() || bus_answers(home, "m-c").size() == 1; })) << gw.err();
        for (const std::string id : {"m-a", "m-b"}) {
            const auto answers = bus_answers(home, id);
            ASSERT_EQ(answers.size(), 1u) << id << "\n" << gw.err();
            EXPECT_EQ(answers[0], vellomar::gateway::dispatch::INTERRUPTED_TURN_TEXT) << id;
        }
        EXPECT_NE(bus_answers(home, "m-c")[0], vellomar::gateway::dispatch::INTERRUPTED_TURN_TEXT);
        EXPECT_NE(gw.err().find("A delegated turn was cut short by the gateway's end"), std::string::npos) << gw.err();
        gw.signal(SIGTERM);
        EXPECT_EQ(gw.wait(), 0) << gw.err();
    }
    // A later start answers none of them again: once its own message is answered, it has passed
    // the point where it would.
    append_line(home, delegation_line("m-d", "worker", "task-d"));
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, env(port, false));
    ASSERT_TRUE(eventually([&] { return !gw.running() || bus_answers(home, "m-d").size() == 1; })) << gw.err();
    for (const std::string id : {"m-a", "m-b", "m-c"}) EXPECT_EQ(bus_answers(home, id).size(), 1u) << id;
    for (const std::string task : {"task-a", "task-b", "task-c", "task-d"}) EXPECT_EQ(runs_given(log, task), 1u) << task << " ran again";
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// Ctrl-C while a web chat's turn is running ends its `claude` at once, as the chat's stop word
// would, instead of waiting for the turn until the drain's limit (which says so in the log).
TEST(GatewayProcess, SigintDuringAWebChatTurnEndsItsClaudeWithoutTheDrainLimit) {
    TempHome home;
    const auto port = free_port();
    const auto claude_log = home / "claude.log";
    home.write("slow-stream.jsonl", "#sleep 600\n");
    Process gw(home.path(), {"gateway"},
               fake_claude_env(home, port,
                               {{"ANTHROPIC_API_KEY", "sk-chat"},
                                {"FAKE_CLAUDE_STREAM", (home / "slow-stream.jsonl").string()},
                                {"FAKE_CLAUDE_LOG", claude_log.string()}}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    ASSERT_NE(chat.read_text().data.find("session_info"), std::string::npos);
    chat.send(R"({"type":"user_message","content":"hello","session_id":null})");
    std::optional<int> child;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!child && gw.running() && std::chrono::steady_clock::now() < until) {
        if (const auto runs = print_runs(claude_log); !runs.empty()) child = runs.back();
        if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(child) << gw.err();
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_TRUE(vellomar::test::process_gone(*child, std::chrono::seconds(30))) << "the turn's claude still runs as " << *child;
    EXPECT_NE(gw.err().find("Stopping the running turns of 1 chat(s) for the shutdown"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("still busy at shutdown"), std::string::npos) << gw.err();
}

// The same while the dispatched turn runs in a container on a real engine: the container and the
// turn's secret folder go with the gateway.
TEST(GatewayProcess, SigintDuringAContainerTurnLeavesNoContainerOrSecretFolder) {
    std::string why;
    auto* podman = vellomar::test::PodmanService::shared(why);
    if (!podman) {
        if (!vellomar::test::PodmanService::unavailable_reason()) FAIL() << "Podman is installed but unusable: " << why;
        GTEST_SKIP() << "real-container test skipped: " << why;
    }
    ASSERT_TRUE(podman->import_agent_image());
    TempHome home;
    auto toml = vellomar::test::agent_toml({.name = "boxed", .role = "specialist"});
    toml.replace(toml.find("readonly_project = false"), 24, "readonly_project = false\nsandbox_enabled = true");
    toml.replace(toml.find("timeout_ms = 1000"), 17, "timeout_ms = 600000");
    home.write("agents/boxed/agent.toml", toml);
    home.write("agents/boxed/SOUL.md", "I am boxed");
    // The image's `claude` runs a prompt "run:<script>" as a script.
    queue_delegation(home, "boxed", "run:sleep 600");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, fake_claude_env(home, port, {{"ANTHROPIC_API_KEY", "sk-boxed"}}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    const auto sandboxes = [&] {
        std::vector<std::string> ours;
        for (auto& name : podman->container_names())
            if (name.starts_with("vellomar-sandbox-")) ours.push_back(name);
        return ours;
    };
    const auto secrets = home / "sandbox-secrets";
    const auto entries = [](const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
        return out;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while ((sandboxes().empty() || entries(secrets).empty()) && gw.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(sandboxes().size(), 1u) << gw.err();
    ASSERT_EQ(entries(secrets).size(), 1u) << gw.err();
    const auto running = podman->podman({"inspect", "--format", "{{.State.Running}}", sandboxes().front()});
    ASSERT_NE(running.output.find("true"), std::string::npos) << running.output;

    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(std::chrono::seconds(120)), 0) << gw.err();
    EXPECT_EQ(sandboxes(), std::vector<std::string>{}) << gw.err();
    EXPECT_EQ(entries(secrets), std::vector<std::string>{});
}

// What the gateway creates under the home is the owner's only, whatever umask it was started
// with: databases, secrets, settings and logs 0600, directories 0700.
TEST(GatewayProcess, FilesItCreatesAreOwnerOnly) {
    TempHome home;
    const auto port = free_port();
    const mode_t before = ::umask(022);
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ::umask(before);
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    gw.signal(SIGTERM);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; };
    for (const char* f : {"config.toml", "agents/nimo/agent.toml", "users.db", "sessions.db", "cron_tasks.db",
                          "cost_telemetry.db", "wiki_trust.db", "jwt_secret", "evolution/events/.healthcheck"})
        EXPECT_EQ(mode(home / f), 0600u) << f;
    std::size_t logs = 0;
    for (const auto& e : fs::directory_iterator(home / "logs")) {
        if (!e.is_regular_file()) continue;
        ++logs;
        EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
    EXPECT_GT(logs, 0u);
    for (const char* d : {"agents", "agents/nimo", "logs", "evolution", "evolution/events"}) EXPECT_EQ(mode(home / d), 0700u) << d;
}

// A test that dies without unwinding (an abort, a sanitizer's report, CTest's kill at its limit)
// leaves no gateway it started running, nor that gateway's children: here the test's stand-in
// is killed outright while its gateway serves.
TEST(GatewayProcess, ATestKilledOutrightLeavesNoGatewayRunning) {
    TempHome home;
    const auto port = free_port();
    const auto stand_in = vellomar::test::fork_stand_in([&](int report) {
        // The report's end stays with the stand-in: the report ends when the stand-in does.
        auto* gw = new Process(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}}, [report] { ::close(report); });
        if (!healthy(*gw, port)) ::_exit(2);
        vellomar::test::report_line(report, std::to_string(gw->pid()));
        for (int keeper : vellomar::test::children_named(gw->pid(), "vellomar-guard"))
            vellomar::test::report_line(report, std::to_string(keeper));
        ::kill(::getpid(), SIGKILL);
    });
    std::vector<int> started;
    for (auto line = vellomar::test::read_report_line(stand_in.report); !line.empty(); line = vellomar::test::read_report_line(stand_in.report))
        started.push_back(std::stoi(line));
    ::close(stand_in.report);
    int status = 0;
    ASSERT_EQ(::waitpid(stand_in.pid, &status, 0), stand_in.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the stand-in's gateway did not come up";
    ASSERT_GE(started.size(), 2u) << "the gateway and its guard";
    for (int pid : started) EXPECT_TRUE(vellomar::test::process_gone(pid, std::chrono::seconds(120))) << pid;
    // What is left on failure is not left to later tests.
    for (int pid : started)
        if (vellomar::test::process_running(pid)) ::kill(pid, SIGKILL);
}

// The smallest blocking pool the setting accepts still starts (onboarding included), answers and
// stops: no start step waits for pool work that only another free pool thread could run.
TEST(GatewayProcess, AOneThreadBlockingPoolStartsAnswersAndStops) {
    TempHome home;
    const auto port = free_port();
    const Env env = {{"VELLOMAR_PORT", std::to_string(port)}, {"VELLOMAR_BLOCKING_THREADS", "1"}};
    for (int start = 0; start < 2; ++start) {
        Process gw(home.path(), {"gateway"}, env);
        ASSERT_TRUE(healthy(gw, port, std::chrono::seconds(120))) << "start " << start << "\n" << gw.err();
        gw.signal(SIGINT);
        ASSERT_EQ(gw.wait(std::chrono::seconds(60)), 0) << gw.err();
        EXPECT_EQ(gw.err().find("Ignoring VELLOMAR_BLOCKING_THREADS"), std::string::npos) << gw.err();
    }
}

// A dashboard prompt answered on the spot (the SDK route) waits for its model without a pool
// thread: with a pool of one, a sign-in goes through while the model has not answered. The stand-in
// python answers only once the test lets it, or gives up (and says so) after two minutes.
TEST(GatewayProcess, AModelCallOfTheSdkRouteLeavesTheOneThreadPoolToASignIn) {
    TempHome home;
    const auto port = free_port();
    fs::create_directories(home / "bin");
    home.write("bin/python3", "#!/bin/sh\ncat >/dev/null\ntouch \"$VELLOMAR_HOME/model-started\"\ni=0\n"
                              "while [ ! -e \"$VELLOMAR_HOME/model-may-answer\" ]; do\n"
                              "  i=$((i+1)); [ $i -gt 2400 ] && { touch \"$VELLOMAR_HOME/model-gave-up\"; exit 1; }\n"
                              "  sleep 0.05\ndone\necho 'the model answered'\n");
    fs::permissions(home / "bin/python3", fs::perms::owner_all);
    const Env env = {{"VELLOMAR_PORT", std::to_string(port)},
                     {"VELLOMAR_BLOCKING_THREADS", "1"},
                     {"PATH", (home / "bin").string() + ":" + std::getenv("PATH")}};
    Process gw(home.path(), {"gateway"}, env);
    ASSERT_TRUE(healthy(gw, port, std::chrono::seconds(120))) << gw.err();

    nlohmann::json delegated;
    std::thread asker([&] {
        try {
            SignedInSession first(port, "admin@vellomar.local", "qorvy");
            delegated = first.call("agents.delegate", {{"agent_id", "nimo"}, {"prompt", "hello"}, {"wait_for_response", true}});
        } catch (const std::exception& e) {
            delegated = {{"ok", false}, {"error", e.what()}};
        }
    });
    for (int i = 0; i < 1200 && !fs::exists(home / "model-started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool started = fs::exists(home / "model-started");
    std::optional<SignedInSession> second;
    if (started) {
        try {
            second.emplace(port, "admin@vellomar.local", "qorvy");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Signed in before the model gave up: the model's wait held no thread the sign-in needed.
    EXPECT_FALSE(fs::exists(home / "model-gave-up"));
    home.write("model-may-answer", "");
    asker.join();
    ASSERT_TRUE(started) << gw.err();
    EXPECT_TRUE(second.has_value());
    ASSERT_TRUE(delegated["ok"].get<bool>()) << delegated;
    EXPECT_EQ(delegated["payload"]["response"], "the model answered");
}

// What a wizard killed midway left staged under agents/ is gone after the next start; a staging
// directory whose builder still holds it (here, this test) stays.
TEST(GatewayProcess, TheStartRemovesOnlyTheStagingDirectoriesOfDeadRuns) {
    TempHome home;
    const auto port = free_port();
    {
        // A home set up already, so the start builds no directory of its own.
        Process first(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
        ASSERT_TRUE(healthy(first, port)) << first.err();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    fs::create_directories(home / "agents/.ghost.new-0123abcd");
    home.write("agents/.ghost.new-0123abcd/agent.toml", "half written");
    fs::create_directories(home / "agents/.alive.new-89abcdef");
    const int held = ::open((home / "agents/.alive.new-89abcdef").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    EXPECT_FALSE(fs::exists(home / "agents/.ghost.new-0123abcd"));
    EXPECT_TRUE(fs::exists(home / "agents/.alive.new-89abcdef"));
    ::close(held);
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// A new home's first start killed outright at its first answers (its /health, its first gated
// answer: the sign-in serves while the first run's files are still on their way) leaves nothing
// half-written that the next start takes for the home: that one sets the home up whole, with one
// main agent, its files and no staging directory, and serves every route.
TEST(GatewayProcess, AFirstStartKilledAtItsFirstAnswerLeavesAHomeTheNextStartSetsUpWhole) {
    for (const std::string at : {"/health", "/api/runtime/status"}) {
        TempHome home;
        const auto port = free_port();
        {
            Process first(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
            bool answered = false;
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                 !answered && first.running() && std::chrono::steady_clock::now() < until;) {
                try {
                    answered = testnet::http_call(port, "GET", at).status == 200;
                } catch (const std::exception&) {
                }
            }
            first.signal(SIGKILL);
            ASSERT_TRUE(answered) << at << "\n" << first.err();
            ASSERT_EQ(first.wait(), 128 + SIGKILL) << at;
        }
        // Whatever made it in is whole: a config that is there is the full one.
        if (fs::exists(home / "config.toml")) EXPECT_NE(slurp(home / "config.toml").find("default_agent = "), std::string::npos) << at;
        Process second(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
        ASSERT_TRUE(healthy(second, port, std::chrono::seconds(120))) << at << "\n" << second.err();
        EXPECT_EQ(testnet::http_call(port, "GET", "/api/runtime/status").status, 200) << at;
        EXPECT_NE(slurp(home / "config.toml").find("default_agent = "), std::string::npos) << at;
        EXPECT_FALSE(slurp(home / "jwt_secret").empty()) << at;
        std::vector<std::string> agents;
        std::string staged;
        for (const auto& entry : fs::directory_iterator(home / "agents")) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".")) staged += name + " ";
            else agents.push_back(name);
        }
        EXPECT_TRUE(staged.empty()) << at << ": " << staged;
        ASSERT_EQ(agents.size(), 1u) << at;
        for (const char* file : {"agent.toml", "SOUL.md"})
            EXPECT_FALSE(slurp(home / "agents" / agents[0] / file).empty()) << at << ": " << file;
        second.signal(SIGTERM);
        EXPECT_EQ(second.wait(), 0) << at << "\n" << second.err();
    }
}

namespace {

// The threads of `pid` whose nice level (the 19th field of their stat line) is above the process's
// own (its first thread's): those a low-priority pool made.
std::vector<std::string> low_priority_threads(pid_t pid) {
    const auto nice_of = [](const fs::path& task) -> std::optional<long> {
        // A thread may leave between the listing and the read (the start pool's do, once the
        // gateway is ready): its file then reads as an error, and it counts as gone.
        std::string stat;
        try {
            std::ifstream in(task / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) return std::nullopt;
        std::istringstream fields(stat.substr(name_end + 2));
        std::string field;
        // The text after the name starts with field 3.
        for (int at = 3; at <= 19 && fields >> field; ++at)
            if (at == 19) return std::stol(field);
        return std::nullopt;
    };
    const auto tasks = fs::path("/proc") / std::to_string(pid) / "task";
    const auto usual = nice_of(tasks / std::to_string(pid));
    std::vector<std::string> low;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        const auto nice = nice_of(task.path());
        if (usual && nice && *nice > *usual) low.push_back(task.path().filename().string());
    }
    return low;
}

}  // namespace

// The start's work after the sign-in runs at low priority, on threads that end with the start:
// once it is ready no thread is left at that priority, since none could be given its priority back.
TEST(GatewayProcess, OnceReadyNoThreadIsLeftAtLowPriority) {
    TempHome home;
    const auto port = free_port();
    // A first run, then a start of the set-up home: each has its own work after the sign-in.
    for (int start = 0; start < 2; ++start) {
        Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
        ASSERT_TRUE(healthy(gw, port, std::chrono::seconds(120))) << "start " << start << "\n" << gw.err();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!low_priority_threads(gw.pid()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(low_priority_threads(gw.pid()), std::vector<std::string>{}) << "start " << start;
        gw.signal(SIGINT);
        ASSERT_EQ(gw.wait(std::chrono::seconds(60)), 0) << gw.err();
    }
}

TEST(GatewayProcess, TakenPortFailsBeforeAnythingElseRuns) {
    TempHome home;
    home.write("config.toml", "[general]\n");
    const vellomar::test::TakenLoopbackPort taken;
    ASSERT_NE(taken.port(), 0);
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(taken.port())}});
    EXPECT_EQ(gw.wait(), 1);
    EXPECT_TRUE(in_order(gw.err(), {"Error: gateway error: Address already in use",
                                    fmt::format(" — port {} on 127.0.0.1 is not available; stop what uses it or set "
                                                "VELLOMAR_PORT to another port\n",
                                                taken.port())}));
    EXPECT_EQ(gw.out(), "");  // no banner for a gateway that never listened
    for (const char* f : {"users.db", "sessions.db", "cron_tasks.db", "jwt_secret", "evolution"})
        EXPECT_FALSE(fs::exists(home / f)) << f;
    EXPECT_EQ(gw.err().find("EVOLUTION_EVENTS_DIR"), std::string::npos);

    // A first run that cannot listen has not set the home up either: it is still a first run.
    TempHome fresh;
    Process first(fresh.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(taken.port())}});
    EXPECT_EQ(first.wait(), 1);
    EXPECT_NE(first.err().find("Address already in use"), std::string::npos) << first.err();
    EXPECT_FALSE(fs::exists(fresh / "config.toml"));
    EXPECT_FALSE(fs::exists(fresh / "agents"));
}

// A first run listens before it writes the home's files. When writing them fails the start says
// why and stops; config.toml, which marks the home as set up, is written last, so the next start
// sets the home up whole.
TEST(GatewayProcess, FirstRunThatCannotWriteStopsAndTheNextStartSetsTheHomeUp) {
    TempHome home;
    home.write("agents", "in the way\n");
    const auto port = free_port();
    const Env env = {{"VELLOMAR_PORT", std::to_string(port)}};
    {
        Process gw(home.path(), {"gateway"}, env);
        EXPECT_EQ(gw.wait(), 1);
        EXPECT_TRUE(in_order(gw.err(), {fmt::format("Gateway starting on 127.0.0.1:{}", port),
                                        "Error: agent error: Failed to create " + (home / "agents").string()}));
        EXPECT_EQ(gw.out().find("Vellomar Server Starting"), std::string::npos) << gw.out();
        EXPECT_FALSE(fs::exists(home / "config.toml"));
    }
    fs::remove(home / "agents");
    Process gw(home.path(), {"gateway"}, env);
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    for (const char* f : {"config.toml", "agents/nimo/agent.toml", "agents/nimo/SOUL.md", "agents/nimo/CLAUDE.md",
                          "agents/nimo/.mcp.json"})
        EXPECT_TRUE(fs::exists(home / f)) << f;
    EXPECT_EQ(slurp(home / "config.toml"), "[general]\nlog_level = \"warn\"\ndefault_agent = \"nimo\"\n");
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_TRUE(in_order(gw.out(), {"Wrote", "config.toml", "Created agent 'nimo'", "🐾 Vellomar Server Starting..."}));
}

TEST(GatewayProcess, RunNeedsAnInstallationOrYes) {
    TempHome home;
    const auto port = free_port();
    {
        Process run(home.path(), {"run"}, {{"VELLOMAR_PORT", std::to_string(port)}});
        EXPECT_EQ(run.wait(), 0);
        EXPECT_EQ(run.out(), "No configuration found. Run `vellomar onboard` first.\n");
        EXPECT_FALSE(fs::exists(home / "config.toml"));
        EXPECT_FALSE(fs::exists(home / "users.db"));
    }
    // With --yes it onboards and starts; an audit directory set by the caller is kept.
    const auto events = home / "custom-events";
    Process run(home.path(), {"run", "--yes"},
                {{"VELLOMAR_PORT", std::to_string(port)}, {"EVOLUTION_EVENTS_DIR", events.string()}});
    ASSERT_TRUE(healthy(run, port)) << run.err();
    run.signal(SIGINT);
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(fs::exists(home / "config.toml"));
    EXPECT_TRUE(fs::exists(events / ".healthcheck"));
    EXPECT_FALSE(fs::exists(home / "evolution/events/.healthcheck"));
    EXPECT_EQ(run.err().find("EVOLUTION_EVENTS_DIR defaulted"), std::string::npos);
}

TEST(GatewayProcess, BadAddressOrPortEndsBeforeTheBanner) {
    TempHome home;
    home.write("config.toml", "");
    struct Case {
        Env env;
        std::string message;
    } cases[] = {
        {{{"VELLOMAR_BIND", "localhost"}},
         "ERROR: Invalid bind address 'localhost'. Must be a valid IP (e.g. 127.0.0.1 or 0.0.0.0)\n"},
        {{{"VELLOMAR_PORT", "0"}}, "ERROR: Port 0 is not valid for a server. Use a port between 1024-65535.\n"},
        {{{"VELLOMAR_PORT", "00"}}, "ERROR: Port 0 is not valid for a server. Use a port between 1024-65535.\n"},
        {{{"VELLOMAR_PORT", "8080x"}}, "ERROR: VELLOMAR_PORT '8080x' is not a port number. Use a number between 1024-65535.\n"},
        {{{"VELLOMAR_PORT", "70000"}}, "ERROR: VELLOMAR_PORT '70000' is not a port number. Use a number between 1024-65535.\n"},
    };
    for (const auto& c : cases) {
        Process gw(home.path(), {"gateway"}, c.env);
        EXPECT_EQ(gw.wait(), 1);
        EXPECT_NE(gw.err().find(c.message), std::string::npos) << gw.err();
        EXPECT_EQ(gw.out(), "");
    }
}

}  // namespace

namespace {

// An initial password the operator chose is named by its setting, never shown. Its administrator
// is made beside the later steps, yet the sign-in block is printed before /ready answers, even
// where the banner's `claude auth status` is slow.
TEST(GatewayProcess, SignInLinesNameTheSettingNotItsValue) {
    TempHome home;
    const auto port = free_port();
    Process gw(home.path(), {"gateway"},
               fake_claude_env(home, port, {{"VELLOMAR_ADMIN_INITIAL_PASSWORD", "first-secret-9"},
                                            {"FAKE_CLAUDE_SLEEP", "1"}}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    const auto at_ready = gw.out();
    const auto fake = (vellomar::test::build_dir() / "tests/fakes/claude").string();
    EXPECT_TRUE(in_order(at_ready, {"   🧠 claude: " + fake + " (the first found on PATH",
                                    "   🔐 JWT auth required: 1 user(s) in ~/.vellomar/users.db",
                                    "     Sign in as admin@vellomar.local"}))
        << at_ready;
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_TRUE(in_order(gw.out(), {"     Sign in as admin@vellomar.local with the password set in "
                                    "VELLOMAR_ADMIN_INITIAL_PASSWORD.\n"}));
    EXPECT_EQ(gw.out().find("first-secret-9"), std::string::npos) << gw.out();
    EXPECT_EQ(gw.out().find("qorvy"), std::string::npos) << gw.out();
}

TEST(GatewayProcess, StoresItCannotRunWithoutEndTheStart) {
    const std::pair<const char*, std::string> cases[] = {
        {"users.db", "Error: gateway error: Failed to initialize user database: "},
        {"sessions.db", "Error: gateway error: Failed to initialize session manager: "},
        {"cron_tasks.db", "Error: gateway error: Failed to open cron store: "},
    };
    for (const auto& [store, message] : cases) {
        TempHome home;
        home.write("config.toml", "");
        fs::create_directories(home / store / "in-the-way");  // a directory where the database goes
        Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(free_port())}});
        EXPECT_EQ(gw.wait(), 1) << store;
        EXPECT_NE(gw.err().find(message), std::string::npos) << gw.err();
    }
}

}  // namespace

// With [redaction] enabled the gateway brings up the manager and its vault collector, and the
// collector ends with the gateway.
TEST(GatewayProcess, RedactionComesUpWhenEnabledAndItsCollectorStopsWithTheGateway) {
    TempHome home;
    home.write("config.toml", "[redaction]\nenabled = true\n");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    EXPECT_TRUE(fs::exists(home / "redaction/vault.db"));
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    // The collector and the server see the one stop signal side by side: either may log first.
    EXPECT_TRUE(in_order(gw.err(), {"RFC-23 redaction pipeline enabled", "Shutdown signal received, flushing state..."}));
    EXPECT_TRUE(in_order(gw.err(), {"RFC-23 redaction pipeline enabled", "GC task received cancel signal, exiting"}));
}

// Cost telemetry and the wiki trust store are optional: when their files cannot open the gateway
// says so and runs without them. The health probe takes its interval from config.toml.
TEST(GatewayProcess, OptionalStoresThatCannotOpenAreLeftOut) {
    TempHome home;
    home.write("config.toml", "[rotation]\nhealth_check_interval_seconds = 30\n");
    for (const char* store : {"cost_telemetry.db", "wiki_trust.db"}) fs::create_directories(home / store / "in-the-way");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_NE(gw.err().find("Failed to initialize cost telemetry — continuing without it error="), std::string::npos);
    EXPECT_TRUE(in_order(gw.err(), {"User authentication system initialized", "Account health probe started interval_secs=30",
                                    "Wiki trust store init failed — trust feedback disabled path=" +
                                        (home / "wiki_trust.db").string() + " error=",
                                    "Shutdown signal received, flushing state..."}));
    EXPECT_EQ(gw.err().find("still busy at shutdown"), std::string::npos) << gw.err();
}

// The start asks `claude auth status` once: the banner's warning and the account rotator's first
// load (here for a chat turn) read the same answer.
TEST(GatewayProcess, AStartAsksForTheClaudeLoginOnce) {
    TempHome home;
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, fake_claude_env(home, port, {{"FAKE_CLAUDE_LOG", (home / "claude.log").string()}}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    chat_once(chat, gw);
    if (HasFatalFailure()) return;
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    std::vector<std::string> asked, turns;
    std::ifstream log(home / "claude.log");
    for (std::string l; std::getline(log, l);) {
        const auto run = nlohmann::json::parse(l, nullptr, false);
        if (!run.is_object()) continue;
        const auto argv = run.value("argv", nlohmann::json::array());
        const bool auth = argv.size() >= 3 && argv[1] == "auth" && argv[2] == "status";
        (auth ? asked : turns).push_back(argv.dump());
    }
    EXPECT_FALSE(turns.empty()) << "the chat turn ran claude";
    EXPECT_EQ(asked.size(), 1u) << testing::PrintToString(asked);
    // The banner read that answer: the fake's login without a key is "not logged in", and the
    // way out the README gives, the Accounts page, is named with the others.
    EXPECT_NE(gw.out().find("claude is not logged in"), std::string::npos) << gw.out();
    EXPECT_NE(gw.out().find("Or add an API key on the dashboard's Accounts page"), std::string::npos) << gw.out();
}

// An API key added on the Accounts page runs the turns: the banner then says nothing of a login.
TEST(GatewayProcess, TheBannerWarnsOfNoLoginOnlyWithoutAnApiKeyAccount) {
    TempHome home;
    home.write("config.toml", "[[accounts]]\nid = \"mine\"\ntype = \"api_key\"\nanthropic_api_key = \"sk-ant-banner-0123\"\n");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, fake_claude_env(home, port, {}));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_NE(gw.out().find("JWT auth required"), std::string::npos) << gw.out();
    EXPECT_EQ(gw.out().find("not logged in"), std::string::npos) << gw.out();
}
