// The MCP server's costs as an agent session sees them: a cold `vellomar mcp-server` from exec to
// its tools/list answer beside `vellomar version` in the same run; the round trip of a cheap
// tools/call through the pipe, beside a C line echo on the same pipes; HTTP POST /mcp/v1/call requests per second with 1 and 100
// keys configured (the key registry is read and every entry compared on each request); and
// execute_program of print(1) beside a bare python3 doing the same, with the sandbox's own
// share (bubblewrap set up around `true`).
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/http_server.hpp"
#include "mcp/http_service.hpp"
#include "mcp/stdio_server.hpp"
#include "net/server.hpp"
#include "side_by_side.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct BenchHome {
    std::filesystem::path dir;
    BenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vellomar-mcp-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
        ::setenv("VELLOMAR_HOME", dir.c_str(), 1);
        ::unsetenv("VELLOMAR_LOG");
        ::unsetenv("VELLOMAR_MCP_API_KEY");
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Microseconds from spawn to exit of a program reading `input`, its output discarded; -1 when it
// could not start or failed.
double spawn_and_wait(const std::vector<const char*>& args, const char* input = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The server exits right after its answer, at end of input.
double run_once(const std::vector<const char*>& args, const char* input) {
    std::vector<const char*> argv{VELLOMAR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_and_wait(argv, input);
}

void BM_ColdToolsListBesideVersion(benchmark::State& state) {
    BenchHome home;
    auto input = (home.dir / "tools_list.jsonl").string();
    std::ofstream(input) << R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" << "\n";
    std::vector<double> server, version, ratio;
    bool flip = false;
    for (auto _ : state) {
        double s, v;
        if ((flip = !flip)) {
            s = run_once({"mcp-server"}, input.c_str());
            v = run_once({"version"}, "/dev/null");
        } else {
            v = run_once({"version"}, "/dev/null");
            s = run_once({"mcp-server"}, input.c_str());
        }
        if (s < 0 || v < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        server.push_back(s);
        version.push_back(v);
        ratio.push_back(s / v);
    }
    state.counters["mcp_server_us"] = median(server);
    state.counters["version_us"] = median(version);
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_ColdToolsListBesideVersion)->Iterations(200)->Unit(benchmark::kMillisecond);

// One server session on two pipes.
class Session {
public:
    explicit Session(const char* program = VELLOMAR_BIN, const char* arg = "mcp-server") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
        ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // VELLOMAR_BENCH_SERVER_CPU=N: every server and echo runs on that core, the client where
        // taskset put it, so that each side of a pair is woken across the same cores; otherwise
        // the scheduler's placement of three processes moves the ratio more than the code does.
        if (const char* cpu = std::getenv("VELLOMAR_BENCH_SERVER_CPU"); cpu && *cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(std::atoi(cpu), &set);
            ::sched_setaffinity(pid_, sizeof set, &set);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Session() {
        ::close(to_);
        ::close(from_);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    // Writes one line and reads until the answer's line feed.
    void round_trip(const std::string& line) {
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) std::abort();
            if (buf[n - 1] == '\n') return;
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// 10,000 calls of session_restore_context (no store touched) over 100 sessions of 100 calls:
// a session's read bucket holds 100 calls, and a refused call would not run the tool. Each call
// is paired with the same line through a C line echo started beside the session, the order
// swapped every call.
void BM_WarmToolCallRoundTrip(benchmark::State& state) {
    BenchHome home;
    const std::string line =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})"
        "\n";
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        for (int s = 0; s < 100; ++s) {
            Session session;
            Session echo(LINE_ECHO_BIN, "echo");
            session.round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
            echo.round_trip(line);
            for (int i = 0; i < 100; ++i) pairs.round([&] { session.round_trip(line); }, [&] { echo.round_trip(line); });
        }
    }
    const auto& us = pairs.measured;
    state.counters["median_us"] = median(us);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["echo_median_us"] = median(pairs.floor);
    state.counters["echo_p99_us"] = percentile(pairs.floor, 0.99);
    state.counters["ratio_of_medians"] = median(us) / median(pairs.floor);
    state.counters["median_ratio"] = median(pairs.ratio);
    state.counters["aim"] = 1.3;
    state.counters["calls"] = static_cast<double>(us.size());
}
// The same call's user-space share: the server's handling of the line, in this process, a fresh
// server every 100 calls (untimed) so that the read bucket never refuses one.
void BM_HandleToolCallLine(benchmark::State& state) {
    BenchHome home;
    const std::string line =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})";
    std::unique_ptr<vellomar::mcp::StdioServer> server;
    int calls = 0;
    for (auto _ : state) {
        if (calls++ % 100 == 0) {
            state.PauseTiming();
            server = std::move(*vellomar::mcp::StdioServer::start(home.dir, "bench"));
            state.ResumeTiming();
        }
        auto answer = server->handle_line(line);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_HandleToolCallLine);

// The same line as a warm session meets it between an agent's calls: the caches and the TLB taken
// by other work (here 32 MB read through, untimed) since the last call.
void BM_HandleToolCallLineAfterOtherWork(benchmark::State& state) {
    BenchHome home;
    const std::string line =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})";
    std::unique_ptr<vellomar::mcp::StdioServer> server;
    std::vector<char> other(32 << 20, 1);
    int calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (calls++ % 100 == 0) server = std::move(*vellomar::mcp::StdioServer::start(home.dir, "bench"));
        long sum = 0;
        for (std::size_t i = 0; i < other.size(); i += 64) sum += other[i]++;
        benchmark::DoNotOptimize(sum);
        state.ResumeTiming();
        auto answer = server->handle_line(line);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_HandleToolCallLineAfterOtherWork)->Iterations(2000);

BENCHMARK(BM_WarmToolCallRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same calls through this build's server and another build's (VELLOMAR_BENCH_OTHER, e.g.
// an earlier commit's), each beside the line echo, the three in turns within one sitting, so that
// a change is measured against the same load; skipped when no other build is named.
void BM_WarmToolCallBesideAnotherBuild(benchmark::State& state) {
    const char* other = std::getenv("VELLOMAR_BENCH_OTHER");
    if (!other || !*other) {
        state.SkipWithError("VELLOMAR_BENCH_OTHER names no other build");
        return;
    }
    BenchHome home;
    const std::string line =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})"
        "\n";
    bench_pair::Pairs ours, theirs;
    for (auto _ : state) {
        for (int s = 0; s < 100; ++s) {
            Session mine(VELLOMAR_BIN), earlier(other);
            Session echo(LINE_ECHO_BIN, "echo");
            for (auto* session : {&mine, &earlier}) session->round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
            echo.round_trip(line);
            for (int i = 0; i < 100; ++i) {
                if (i % 2 == 0) {
                    ours.round([&] { mine.round_trip(line); }, [&] { echo.round_trip(line); });
                    theirs.round([&] { earlier.round_trip(line); }, [&] { echo.round_trip(line); });
                } else {
                    theirs.round([&] { earlier.round_trip(line); }, [&] { echo.round_trip(line); });
                    ours.round([&] { mine.round_trip(line); }, [&] { echo.round_trip(line); });
                }
            }
        }
    }
    state.counters["ours_median_us"] = median(ours.measured);
    state.counters["other_median_us"] = median(theirs.measured);
    state.counters["echo_median_us"] = median(ours.floor);
    state.counters["ours_ratio"] = median(ours.ratio);
    state.counters["other_ratio"] = median(theirs.ratio);
    state.counters["ours_p99_us"] = percentile(ours.measured, 0.99);
    state.counters["other_p99_us"] = percentile(theirs.measured, 0.99);
    state.counters["aim"] = 1.3;
}
BENCHMARK(BM_WarmToolCallBesideAnotherBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

// POST /mcp/v1/call over keep-alive connections from 8 client threads; the limiter is scaled out
// of the way so that every request runs the tool.
void BM_HttpCallsPerSecond(benchmark::State& state) {
    BenchHome home;
    const int keys = static_cast<int>(state.range(0));
    std::string config;
    auto stamp = vellomar::core::to_rfc3339(vellomar::core::now_utc());
    for (int k = 0; k < keys; ++k)
        config += fmt::format("[mcp_keys.vlm_dev_{:032x}]\nclient_id = \"c{}\"\ncreated_at = \"{}\"\nscopes = [\"admin\"]\n", k, k, stamp);
    std::ofstream(home.dir / "config.toml") << config;
    const std::string key = fmt::format("vlm_dev_{:032x}", keys - 1);  // the last entry

    vellomar::core::Runtime rt(4);
    vellomar::mcp::McpHttpService service(
        std::make_shared<vellomar::mcp::McpDispatcher>(home.dir, "main", 1000, 1e9), std::chrono::seconds(30));
    vellomar::net::HttpServer server(rt.io().get_executor(), vellomar::mcp::build_router(service, false));
    if (!rt.block_on(server.bind("127.0.0.1:0"))) {
        state.SkipWithError("bind failed");
        return;
    }
    auto stop = std::make_shared<asio::steady_timer>(rt.io(), Clock::time_point::max());
    auto wait_stop = [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
        co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    };
    std::promise<void> done;
    asio::co_spawn(rt.io(), server.serve(wait_stop(stop)), [&](std::exception_ptr) { done.set_value(); });
    const auto port = server.port();
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"x"}}})";

    constexpr int THREADS = 8, PER_THREAD = 500;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int t = 0; t < THREADS; ++t)
            clients.emplace_back([&] {
                asio::io_context io;
                asio::ip::tcp::socket socket(io);
                socket.connect({asio::ip::make_address("127.0.0.1"), port});
                boost::beast::flat_buffer buffer;
                for (int i = 0; i < PER_THREAD; ++i) {
                    http::request<http::string_body> req{http::verb::post, "/mcp/v1/call", 11};
                    req.set(http::field::host, "127.0.0.1");
                    req.set(http::field::content_type, "application/json");
                    req.set(http::field::authorization, "Bearer " + key);
                    req.body() = body;
                    req.prepare_payload();
                    http::write(socket, req);
                    http::response<http::string_body> res;
                    http::read(socket, buffer, res);
                    if (res.result_int() != 200) ++failures;
                }
            });
        for (auto& c : clients) c.join();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["requests_per_sec"] = THREADS * PER_THREAD / secs;
        state.counters["failures"] = failures.load();
    }
    asio::post(rt.io(), [stop] { stop->cancel(); });
    done.get_future().wait();
}
BENCHMARK(BM_HttpCallsPerSecond)->Arg(1)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);

// 180 calls over 3 sessions (a session's read bucket holds 100), each beside a bare
// /usr/bin/python3 -c 'print(1)' (the interpreter the sandbox runs) in alternating order, and
// bubblewrap with the sandbox's isolation around `true`, as a root server starts it.
void BM_ExecuteProgramBesidePython(benchmark::State& state) {
    BenchHome home;
    const std::string line =
        R"J({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"execute_program","arguments":{"code":"print(1)","language":"python"}}})J"
        "\n";
    const std::vector<const char*> python = {"/usr/bin/python3", "-c", "print(1)"};
    std::vector<const char*> bwrap_true;
    if (::geteuid() == 0) bwrap_true = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const char* a : {"/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr",
                          "--ro-bind-try", "/etc/alternatives", "/etc/alternatives", "--symlink", "usr/bin", "/bin",
                          "--symlink", "usr/sbin", "/sbin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64",
                          "/lib64", "--size", "67108864", "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev", "--",
                          "/usr/bin/true"})
        bwrap_true.push_back(a);
    std::vector<double> call, bare, sandbox, ratio;
    for (auto _ : state) {
        for (int s = 0; s < 3; ++s) {
            Session session;
            session.round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
            session.round_trip(line);  // the first call also checks that bubblewrap works here
            for (int i = 0; i < 60; ++i) {
                const bool call_first = i % 2 == 0;
                double p = call_first ? 0 : spawn_and_wait(python);
                auto t = Clock::now();
                session.round_trip(line);
                double c = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
                if (call_first) p = spawn_and_wait(python);
                double b = spawn_and_wait(bwrap_true);
                if (p < 0 || b < 0) {
                    state.SkipWithError("python3 or bubblewrap failed");
                    return;
                }
                call.push_back(c);
                bare.push_back(p);
                sandbox.push_back(b);
                ratio.push_back(c / p);
            }
        }
    }
    state.counters["execute_program_us"] = median(call);
    state.counters["python3_us"] = median(bare);
    state.counters["bwrap_true_us"] = median(sandbox);
    state.counters["ratio"] = median(ratio);
    state.counters["aim"] = 1.5;
}
BENCHMARK(BM_ExecuteProgramBesidePython)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
