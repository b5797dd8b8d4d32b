#include "cli_runtime/pty_runtime.hpp"
#include "cli_runtime/worker_protocol.hpp"
#include "cli_runtime/worker_supervisor.hpp"
#include "cli_runtime/worker_token.hpp"
#include "fixtures.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/log_level.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace vellomar::cli_runtime;
using namespace vellomar::cli_runtime::test;
using namespace std::chrono_literals;
using vellomar::test::TempHome;

namespace {

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::filesystem::path real_worker() { return vellomar::test::build_dir() / "src/cli/vellomar-cli-worker"; }
std::filesystem::path fake_worker() { return vellomar::test::source_dir() / "tests/fakes/fake_worker.py"; }

SupervisorConfig quick_config(const TempHome& home, std::filesystem::path bin) {
    auto c = SupervisorConfig::defaults(home.path());
    c.worker_bin = std::move(bin);
    c.bind = SocketAddress{"127.0.0.1", free_port(), false};
    c.boot_deadline = 10s;
    c.health_interval = 150ms;
    c.restart_delay = 50ms;
    c.boot_probe_period = 50ms;
    return c;
}

// Writes `requests` on one connection and reads until the worker closes it, so the answers of a
// keep-alive exchange arrive as they are on the wire.
std::string wire_exchange(std::uint16_t port, const std::string& requests) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds within = 10s) {
    for (const auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST(WorkerProtocol, RequestBodyKeepsKeyOrderAndOmitsAbsentKeys) {
    WorkerRequest r;
    r.method = WorkerRequest::Method::Invoke;
    r.invoke = InvokeParams{"a1", "claude", false, "hi", 5000, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(r.to_json(),
              R"({"method":"invoke","params":{"agent_id":"a1","cli_kind":"claude","bare_mode":false,"prompt":"hi","timeout_ms":5000}})");
    r.invoke.model = "opus";
    r.invoke.system_prompt = "You are Ada.";
    auto back = WorkerRequest::parse(r.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->invoke.model, "opus");
    EXPECT_EQ(back->invoke.system_prompt, "You are Ada.");
    r.method = WorkerRequest::Method::Stats;
    EXPECT_EQ(r.to_json(), R"({"method":"stats"})");
}

TEST(WorkerProtocol, ReplyEnvelopeDecidesBeforeStatus) {
    const std::string long_text(1000, 'x');
    struct Case {
        int status;
        std::string body;
        std::string want;  // data JSON, or the error text
    };
    const Case cases[] = {
        {200, R"({"ok":true,"data":{"text":"hi"},"extra":1})", R"({"text":"hi"})"},
        {500, R"({"ok":false,"error":{"kind":"timeout","message":"slow","x":1}})", "worker error: kind=timeout message=slow"},
        {502, "Bad Gateway", "worker returned non-success status 502: Bad Gateway"},
        {503, long_text, "worker returned non-success status 503: " + long_text.substr(0, 400)},
        {200, R"({"ok":true})", "worker indicated success but omitted `data`"},
        {200, R"({"ok":true,"data":null})", "worker indicated success but omitted `data`"},
        {200, R"({"ok":false})", "worker returned malformed JSON: error envelope missing `error` field"},
        {404, R"({"nope":1})", "worker returned non-success status 404: {\"nope\":1}"},
    };
    for (const auto& c : cases) {
        auto r = read_response_envelope(c.status, c.body);
        EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.body;
    }
    auto plain = read_response_envelope(200, "Bad Gateway");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ClientError::Kind::Malformed);
}

TEST(WorkerToken, CreatedOwnerOnlyAndReused) {
    TempHome home;
    const auto nested = home / "new/home";
    home.write("new/home/cli-worker.token.tmp.1", "x");
    home.write("new/home/other.tmp.1", "x");
    TokenStore store(nested);
    auto t = store.load_or_generate();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(nested / "cli-worker.token.tmp.1"));
    EXPECT_TRUE(std::filesystem::exists(nested / "other.tmp.1"));
    EXPECT_EQ(*store.load_or_generate(), *t);

    home.write("new/home/cli-worker.token", "handmade\n");
    EXPECT_EQ(*store.load_or_generate(), "handmade");
    home.write("new/home/cli-worker.token", "  \n");
    EXPECT_NE(*store.load_or_generate(), "");
}

TEST(SupervisorSettings, ConfigTomlAndHelpers) {
    TempHome home;
    EXPECT_FALSE(read_worker_managed_flag(home.path()));
    home.write("config.toml", "[runtime]\nworker_managed = \"true\"\n");
    EXPECT_FALSE(read_worker_managed_flag(home.path()));
    home.write("config.toml", "[runtime]\nworker_managed = true\n");
    EXPECT_TRUE(read_worker_managed_flag(home.path()));

    struct Case {
        std::string bind;
        std::string want;
        bool warned;
    };
    for (const auto& c : {Case{"127.0.0.2:7000", "127.0.0.2:7000", false}, Case{"[::1]:7000", "[::1]:7000", false},
                          Case{"0.0.0.0:9876", "127.0.0.1:9876", true}, Case{"192.168.1.5:9876", "127.0.0.1:9876", true},
                          Case{"localhost:7000", "127.0.0.1:9876", false}}) {
        home.write("config.toml", "[runtime]\nworker_bind = \"" + c.bind + "\"\n");
        vellomar::log::Capture logs;
        auto cfg = SupervisorConfig::defaults(home.path());
        apply_config_overrides(cfg);
        EXPECT_EQ(cfg.bind.text(), c.want) << c.bind;
        EXPECT_EQ(logs.contains("worker_supervisor: refusing non-loopback worker_bind, falling back to default"), c.warned);
    }

    home.write("bin/worker", "");
    for (auto [value, ok] : {std::pair{std::string("bin/worker"), false}, {(home / "missing").string(), false},
                             {(home / "bin/worker").string(), true}}) {
        home.write("config.toml", "[runtime]\nworker_bin = \"" + value + "\"\n");
        EXPECT_EQ(read_worker_binary_override(home.path()).has_value(), ok) << value;
    }

    EXPECT_EQ(cap_log_filter_verbosity("info,vellomar=trace"), "info,vellomar=debug");
    EXPECT_EQ(cap_log_filter_verbosity("TRACE,Trace"), "DEBUG,Trace");
    EXPECT_EQ(sanitize_worker_log_line(std::string(5000, 'a')).size(), 4096u);
    EXPECT_EQ(sanitize_worker_log_line("a\rb\x1b" "c\xC2\x85" "d\te"), "a?b?c?d\te");
}

TEST(SupervisorLifecycle, OffUnlessWantedAndBootTimeout) {
    TempHome home;
    vellomar::core::Runtime io(1);
    auto off = io.block_on(spawn_if_enabled(home.path()));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->has_value());
    home.write("config.toml", "[runtime]\nworker_managed = true\n");
    {
        ::setenv("VELLOMAR_DISABLE_PTY_POOL", "1", 1);
        vellomar::test::InfoLogs info;
        vellomar::log::Capture logs;
        auto skipped = io.block_on(spawn_if_enabled(home.path()));
        ::unsetenv("VELLOMAR_DISABLE_PTY_POOL");
        ASSERT_TRUE(skipped);
        EXPECT_FALSE(skipped->has_value());
        EXPECT_TRUE(logs.contains("worker_supervisor: VELLOMAR_DISABLE_PTY_POOL=1 — skipping spawn"));
    }
    // A worker that never answers: start-up fails when the deadline passes and the process goes.
    home.write("fake-worker.json", R"({"serve": false})");
    auto cfg = quick_config(home, fake_worker());
    cfg.boot_deadline = 1500ms;
    auto r = io.block_on(WorkerSupervisorHandle::spawn(cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "worker boot timed out after 1.5s");
    const auto out = nlohmann::json::parse(read_text(home / "fake-worker.out"));
    EXPECT_NE(::kill(out["pid"].get<int>(), 0), 0);
}

TEST(SupervisorLifecycle, EnvironmentArgumentsOutputAndStubbornShutdown) {
    TempHome home;
    home.write("fake-worker.json", R"({"ignore_term": true})");
    ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("VELLOMAR_LOG", "info,vellomar=trace", 1);
    vellomar::core::Runtime io(1);
    auto cfg = quick_config(home, fake_worker());
    cfg.kill_grace = 300ms;
    vellomar::log::set_filter(*vellomar::log::Filter::parse("debug"));
    vellomar::log::Capture logs;
    auto handle = io.block_on(WorkerSupervisorHandle::spawn(cfg));
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("CLAUDECODE");
    ::unsetenv("VELLOMAR_LOG");
    ASSERT_TRUE(handle) << handle.error().message();

    const auto out = nlohmann::json::parse(read_text(home / "fake-worker.out"));
    EXPECT_EQ(out["args"], nlohmann::json({"--bind", cfg.bind.text(), "--home-dir", home.path().string()}));
    const auto& env = out["env"];
    for (const char* gone : {"ANTHROPIC_API_KEY", "CLAUDECODE", "VELLOMAR_HOME"}) EXPECT_FALSE(env.contains(gone)) << gone;
    EXPECT_EQ(env["VELLOMAR_LOG"], "info,vellomar=debug");
    EXPECT_EQ(env["VELLOMAR_WORKER_TOKEN"].get<std::string>().size(), 64u);
    EXPECT_TRUE(eventually([&] { return logs.contains("line=bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"); })) << logs.lines().size();
    EXPECT_TRUE(logs.contains("stream=worker.stdout line=hello?[31m red"));

    // The worker ignores SIGTERM: it is killed once the grace has passed.
    const auto start = std::chrono::steady_clock::now();
    io.block_on(handle->shutdown());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_NE(::kill(out["pid"].get<int>(), 0), 0);
    io.block_on(handle->shutdown());  // a second call does nothing
    vellomar::log::set_filter(vellomar::log::Filter{});
}

TEST(SupervisorLifecycle, BacksOffAfterFiveFailedRestarts) {
    TempHome home;
    vellomar::core::Runtime io(1);
    auto cfg = quick_config(home, fake_worker());
    // Each deaf restart waits this out, so it stays short; a first boot that a loaded machine
    // holds up past it (a sanitized worker beside seven other tests on two cores) is tried again.
    cfg.boot_deadline = 5s;
    auto handle = io.block_on(WorkerSupervisorHandle::spawn(cfg));
    for (int attempt = 1; !handle && attempt < 10; ++attempt) handle = io.block_on(WorkerSupervisorHandle::spawn(cfg));
    ASSERT_TRUE(handle) << handle.error().message();
    // From now on every worker started stays deaf, so each restart times out.
    home.write("fake-worker.json", R"({"serve": false})");
    vellomar::log::Capture logs;
    ::kill(*handle->child_pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return logs.contains("too many consecutive restart failures — backing off"); }, 120s));
    EXPECT_TRUE(logs.contains("worker_supervisor: restart failed error=worker boot timed out after 5s consecutive_failures=5"));
    EXPECT_EQ(handle->restarts(), 0u);
    io.block_on(handle->shutdown());
}

TEST(SupervisorLifecycle, RealWorkerServesInvokesAndIsRestartedAfterMisses) {
    TempHome home;
    std::filesystem::create_directories(home / ".local/bin");
    std::filesystem::create_symlink(tui_fake(), home / ".local/bin/claude");
    // The real worker, with a short boot phase for its sessions.
    home.write("bin/worker", "#!/bin/sh\nexec '" + real_worker().string() + "' \"$@\" --boot-timeout-ms 450\n");
    std::filesystem::permissions(home / "bin/worker", std::filesystem::perms::owner_all);
    vellomar::core::Runtime io(2);
    auto cfg = quick_config(home, home / "bin/worker");
    cfg.metrics = std::make_shared<vellomar::core::MetricsRegistry>();
    auto handle = io.block_on(WorkerSupervisorHandle::spawn(cfg));
    ASSERT_TRUE(handle) << handle.error().message();

    PtyRuntime rt;
    rt.set_managed_worker(handle->client());
    expect_two_turns_in_one_session(io, rt);
    EXPECT_EQ(rt.metrics().pty_acquires_cache_hit.load(), 2u);
    EXPECT_EQ(rt.metrics().pty_managed_worker_active.load(), 1u);
    EXPECT_EQ(rt.session_count(), 0u);

    // Killed from outside: three failed probes, then a restart on the same address and token.
    ::kill(*handle->child_pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return handle->restarts() == 1; }));
    EXPECT_GE(handle->health_misses(), 3u);
    EXPECT_EQ(cfg.metrics->worker_restarts.load(), 1u) << "the gateway's /metrics sees it";
    auto c = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "after", 10s)));
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->text, "turn 1: after");

    // A wrong token is refused by the worker.
    auto bad = WorkerClient::create(handle->client().base_url() + "//", "wrong");
    ASSERT_TRUE(bad);
    WorkerRequest stats;
    stats.method = WorkerRequest::Method::Stats;
    auto refused = io.block_on(bad->send(stats, 5s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "worker error: kind=unauthorized message=missing or invalid bearer token");
    io.block_on(handle->shutdown());
}

TEST(WorkerServer, EndpointsStatusesAndBytes) {
    TempHome home;
    vellomar::core::Runtime io(2);
    auto cfg = quick_config(home, real_worker());
    auto handle = io.block_on(WorkerSupervisorHandle::spawn(cfg));
    ASSERT_TRUE(handle) << handle.error().message();
    const std::string token = TokenStore(home.path()).load().value().value();
    const auto post_rpc = [](const std::string& auth, const std::string& body) {
        return "POST /rpc HTTP/1.1\r\nHost: w\r\n" + auth + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    const auto answer = [](std::string_view status, std::string_view type, std::string_view body) {
        return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", status,
                           type, body.size(), body);
    };
    const std::string json = "application/json";
    const std::string not_found = answer("404 Not Found", json, R"({"ok":false,"error":{"kind":"not_found","message":"no such endpoint"}})");
    const std::string unauthorized =
        answer("401 Unauthorized", json, R"({"ok":false,"error":{"kind":"unauthorized","message":"missing or invalid bearer token"}})");
    struct Case {
        std::string request;
        std::string want;
    };
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n", answer("200 OK", "text/plain", "ok")},
        {"POST /healthz?probe=1 HTTP/1.1\r\nHost: w\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         answer("200 OK", "text/plain", "ok")},
        {"GET /rpc HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n",
         answer("405 Method Not Allowed", json, R"({"ok":false,"error":{"kind":"method_not_allowed","message":"use POST"}})")},
        {"GET / HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n", not_found},
        {"DELETE / HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n", not_found},
        {"POST /rpc/extra HTTP/1.1\r\nHost: w\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", not_found},
        {post_rpc("", R"({"method":"stats"})"), unauthorized},
        {post_rpc("Authorization: Bearer " + token + "x\r\n", R"({"method":"stats"})"), unauthorized},
        {post_rpc("Authorization: bearer " + token + "\r\n", R"({"method":"stats"})"), unauthorized},
        {post_rpc("authorization: Bearer " + token + "\r\n", R"({"method":"stats"})"),
         answer("200 OK", json, R"({"ok":true,"data":{"sessions":0}})")},
        {post_rpc("Authorization: Bearer " + token + "\r\n", R"({"method":"health"})"),
         answer("200 OK", json, R"({"ok":true,"data":{"status":"ok"}})")},
    };
    for (const auto& c : cases) EXPECT_EQ(wire_exchange(cfg.bind.port, c.request), c.want) << c.request;

    // Keep-alive: both answers come back on the one connection, the first without a close.
    const std::string two = wire_exchange(cfg.bind.port, "GET /healthz HTTP/1.1\r\nHost: w\r\n\r\n"
                                                    "GET /healthz HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(two, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok" +
                       answer("200 OK", "text/plain", "ok"));
    // A body that is not a request names the decoding problem.
    const std::string bad = wire_exchange(cfg.bind.port, post_rpc("Authorization: Bearer " + token + "\r\n", "{"));
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
    EXPECT_NE(bad.find(R"({"ok":false,"error":{"kind":"bad_request","message":)"), std::string::npos) << bad;
    io.block_on(handle->shutdown());
}

TEST(WorkerServer, TerminateEndsAnInvokeInFlightAndExitsCleanly) {
    TempHome home;
    std::filesystem::create_directories(home / ".local/bin");
    std::filesystem::create_symlink(tui_fake(), home / ".local/bin/claude");
    // Sessions answer only after 20 s, so the invoke below is still running at SIGTERM.
    home.write("bin/worker", "#!/bin/sh\nFAKE_TUI_DELAY_MS=20000 exec '" + real_worker().string() +
                                 "' \"$@\" --boot-timeout-ms 450\n");
    std::filesystem::permissions(home / "bin/worker", std::filesystem::perms::owner_all);
    // The worker's own lines arrive as debug lines of the supervisor.
    vellomar::log::set_filter(*vellomar::log::Filter::parse("debug"));
    struct ResetFilter {
        ~ResetFilter() { vellomar::log::set_filter(vellomar::log::Filter{}); }
    } reset_filter;
    vellomar::log::Capture logs;
    vellomar::core::Runtime io(2);
    auto handle = io.block_on(WorkerSupervisorHandle::spawn(quick_config(home, home / "bin/worker")));
    ASSERT_TRUE(handle) << handle.error().message();
    const int pid = *handle->child_pid();

    PtyRuntime rt;
    rt.set_managed_worker(handle->client());
    std::optional<PooledResult> slow;
    std::jthread turn([&] { slow = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "hi", 30s))); });
    std::this_thread::sleep_for(1500ms);  // the session boots (450 ms) and takes the prompt

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Gone well within the supervisor's 3 s grace, by its own hand: the stop line is its last.
    ASSERT_TRUE(eventually([&] { return logs.contains("vellomar-cli-worker stopped"); }, 3s)) << [&] {
        std::string all;
        for (const auto& l : logs.lines()) all += l + "\n";
        return all;
    }();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    turn.join();
    ASSERT_TRUE(slow.has_value());
    EXPECT_FALSE(*slow);
    io.block_on(handle->shutdown());
}

}  // namespace
