// Serving figures: /health requests per second at 64 keep-alive connections and the median
// latency at 4 (wrk), for our server and for a bare Beast server answering the same body in the
// same process; WebSocket request/response round trips on one dashboard session beside a bare
// Beast echo (rate, p50 and p99 of each run), with the context switches each round trip costs; log
// events fanned out to 50 authenticated dashboard sessions; and the /metrics render time. Prints
// one line per figure.
//
// The floors are built the way the gateway serves: as many threads as its connection threads,
// each running an event loop of its own, the acceptor handing each new connection to the next
// loop, no strand. A floor cheaper in design than what a user runs would flatter the ratio.
//
// VELLOMAR_BENCH_HEALTH_PAIRS sets the pairs of /health runs (default 2), VELLOMAR_BENCH_HEALTH_ONLY
// stops after /health, VELLOMAR_BENCH_WS_ONLY runs the WebSocket pairs alone (VELLOMAR_BENCH_WS_PAIRS
// of them, default 10, VELLOMAR_BENCH_WS_ROUND_TRIPS each, default 20,000), and
// VELLOMAR_BENCH_STRANDS serves our side on strands instead of threads of its own.
#include "core/runtime.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/gateway_router.hpp"
#include "support/serve_router.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "core/metrics.hpp"
#include "net/server.hpp"
#include "gateway/server/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace gs = vellomar::gateway::server;
namespace net = vellomar::net;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The floors' connection threads: one io_context and one thread each, handed out in turn, as
// the gateway's server hands its connections out.
class FloorLoops {
public:
    explicit FloorLoops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
        for (auto& loop : loops_)
            threads_.emplace_back([io = loop.get()] {
                auto guard = asio::make_work_guard(*io);
                io->run();
            });
    }
    FloorLoops(const FloorLoops&) = delete;
    FloorLoops& operator=(const FloorLoops&) = delete;
    ~FloorLoops() {
        for (auto& loop : loops_) loop->stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor next() { return loops_[next_.fetch_add(1) % loops_.size()]->get_executor(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// The reference: Beast with nothing of ours, one coroutine per connection, on the bare socket (no
// deadline to keep, which ours does keep).
asio::awaitable<void> bare_session(tcp::socket stream) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "ok";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) break;
    }
}

asio::awaitable<void> bare_accept(tcp::acceptor acceptor, FloorLoops& loops) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(loops.next(), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto ex = socket.get_executor();
        asio::co_spawn(ex, bare_session(std::move(socket)), asio::detached);
    }
}

// VELLOMAR_BENCH_WRK_CPUS pins wrk (taskset list, e.g. "4-7") away from the servers' cores.
double wrk_rps(std::uint16_t port) {
    std::string pin;
    if (const char* cpus = std::getenv("VELLOMAR_BENCH_WRK_CPUS"); cpus && *cpus) pin = fmt::format("taskset -c {} ", cpus);
    auto cmd = pin + "wrk -t4 -c64 -d5s http://127.0.0.1:" + std::to_string(port) + "/health 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double rps = 0;
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
    ::pclose(p);
    return rps;
}

// The median latency in microseconds at 4 keep-alive connections (wrk --latency).
double wrk_p50_us(std::uint16_t port) {
    std::string pin;
    if (const char* cpus = std::getenv("VELLOMAR_BENCH_WRK_CPUS"); cpus && *cpus) pin = fmt::format("taskset -c {} ", cpus);
    auto cmd = pin + "wrk -t2 -c4 -d5s --latency http://127.0.0.1:" + std::to_string(port) + "/health 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double value = 0;
    char unit[8] = {};
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, " 50%% %lf%7s", &value, unit) == 2) break;
    ::pclose(p);
    const std::string_view u(unit);
    return u == "ms" ? value * 1000 : u == "s" ? value * 1e6 : value;
}

// The WebSocket reference: a Beast echo that answers every message with the bytes the gateway
// answers `ping` with.
asio::awaitable<void> bare_ws_session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    const std::string reply = R"({"type":"res","id":"1","ok":true,"payload":{"pong":true}})";
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.consume(buffer.size());
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

asio::awaitable<void> bare_ws_accept(tcp::acceptor acceptor, FloorLoops& loops) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(loops.next(), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto ex = socket.get_executor();
        asio::co_spawn(ex, bare_ws_session(std::move(socket)), asio::detached);
    }
}

// The CPU time of every thread of the process so far, in microseconds: with the client's own
// share the same on both sides, what one side's server adds to a round trip beyond the other's,
// less at the scheduler's mercy than the round trip's wall time.
double process_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Voluntary and involuntary context switches of every thread of the process so far.
long context_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

asio::awaitable<void> wait_forever(std::shared_ptr<asio::steady_timer> t) {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Ws {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;
    explicit Ws(std::uint16_t port) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A reader whose events were dropped gives up instead of waiting for ever.
        timeval tv{2, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws.handshake("127.0.0.1", "/ws");
        ws.text(true);
    }
    std::string rpc(const std::string& text) {
        ws.write(asio::buffer(text));
        return read();
    }
    std::string read() {
        buf.clear();
        ws.read(buf);
        return beast::buffers_to_string(buf.data());
    }
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // As many io threads (and so connection threads) as the gateway would take here: the CPUs
    // the process may run on, or VELLOMAR_IO_THREADS.
    vellomar::core::Runtime rt(0);
    auto stop = std::make_shared<asio::steady_timer>(rt.io(), Clock::time_point::max());

    // /health: ours and the bare server, side by side.
    net::Router router;
    router.get("/health", [](const net::HttpRequest&, net::RequestContext&) -> asio::awaitable<net::HttpResponse> {
        co_return net::HttpResponse::text(200, "ok");
    });
    // As the gateway runs it: each connection on one of the server's own threads, as many as the
    // runtime's io threads. VELLOMAR_BENCH_STRANDS=1 runs connections on strands of the runtime instead.
    const bool strands = std::getenv("VELLOMAR_BENCH_STRANDS") != nullptr;
    net::ServerOptions server_options;
    server_options.connection_threads = strands ? 0 : rt.thread_count();
    net::HttpServer ours(rt.io().get_executor(), std::move(router), server_options);
    if (!rt.block_on(ours.bind("127.0.0.1:0"))) return 1;
    asio::co_spawn(rt.io(), ours.serve(wait_forever(stop)), asio::detached);
    tcp::acceptor bare(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto bare_port = bare.local_endpoint().port();
    // The floors' loops, as many as the gateway's connection threads.
    FloorLoops floor_loops(rt.thread_count());
    asio::co_spawn(rt.io(), bare_accept(std::move(bare), floor_loops), asio::detached);

    // Paired runs, the order alternating, so that a change in machine load hits both sides alike.
    int pairs = 2;
    if (const char* n = std::getenv("VELLOMAR_BENCH_HEALTH_PAIRS"); n && std::atoi(n) > 0) pairs = std::atoi(n);
    // VELLOMAR_BENCH_WS_ONLY skips the /health figures.
    const bool ws_only = std::getenv("VELLOMAR_BENCH_WS_ONLY") != nullptr;
    if (ws_only) pairs = 0;
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        double ours_rps = 0, bare_rps = 0;
        if (i % 2 == 0) {
            bare_rps = wrk_rps(bare_port);
            ours_rps = wrk_rps(ours.port());
        } else {
            ours_rps = wrk_rps(ours.port());
            bare_rps = wrk_rps(bare_port);
        }
        ratios.push_back(bare_rps > 0 ? ours_rps / bare_rps : 0);
        std::printf("health_keepalive_64 pass %d: ours %.0f req/s, bare beast %.0f req/s (%.1f%%)\n", i + 1, ours_rps, bare_rps,
                    100.0 * ratios.back());
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("health_keepalive_64: median ours/bare %.1f%% over %d pairs (range %.1f%%-%.1f%%)\n",
                    100.0 * median_of(ratios), pairs, 100.0 * ratios.front(), 100.0 * ratios.back());
    }

    // The median latency at 4 connections, in the same alternating pairs.
    std::vector<double> latency_ratios;
    for (int i = 0; i < pairs; ++i) {
        double ours_us = 0, bare_us = 0;
        if (i % 2 == 0) {
            bare_us = wrk_p50_us(bare_port);
            ours_us = wrk_p50_us(ours.port());
        } else {
            ours_us = wrk_p50_us(ours.port());
            bare_us = wrk_p50_us(bare_port);
        }
        latency_ratios.push_back(bare_us > 0 ? ours_us / bare_us : 0);
        std::printf("health_p50_4conn pass %d: ours %.1f us, bare beast %.1f us (%.2fx)\n", i + 1, ours_us, bare_us,
                    latency_ratios.back());
    }
    if (!latency_ratios.empty())
        std::printf("health_p50_4conn: median ours/bare %.2fx over %d pairs\n", median_of(latency_ratios), pairs);
    if (std::getenv("VELLOMAR_BENCH_HEALTH_ONLY")) {
        std::fflush(stdout);
        std::_Exit(0);
    }

    // The dashboard socket: a gateway with a static token.
    auto home = std::filesystem::temp_directory_path() / ("vellomar-net-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    auto state = std::make_shared<gs::AppState>();
    state->auth = gs::AuthManager(std::string("bench-token"));
    const gs::LogFeed log_feed;
    state->log_tx = log_feed.channel();
    state->event_tx = gs::Broadcast::create();
    state->user_db = *vellomar::auth::UserDb::open(home / "users.db");
    state->jwt_config = std::make_shared<vellomar::auth::JwtConfig>(*vellomar::auth::JwtConfig::from_secret(std::string(48, 'k')));
    state->home = home;
    vellomar::gateway::handlers::fill_state(*state);
    state->ws_limiter = std::make_unique<gs::RateLimiter>(gs::RateLimiter::Settings{std::chrono::seconds(60), 1'000'000, 1000});
    gs::RouterParts parts;
    auto gw_port = parts.listening_port;
    asio::co_spawn(rt.io(),
                   vellomar::test::serve_router(rt.io().get_executor(), state, std::move(parts), wait_forever(stop),
                                     server_options),
                   asio::detached);
    while (gw_port->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string connect = R"({"type":"req","id":"c","method":"connect","params":{"token":"bench-token"}})";

    {
        tcp::acceptor echo(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto echo_port = echo.local_endpoint().port();
        asio::co_spawn(rt.io(), bare_ws_accept(std::move(echo), floor_loops), asio::detached);
        // `ping` answers at once and logs nothing: the round trip itself, not a method's own work.
        const std::string request = R"({"type":"req","id":"1","method":"ping","params":{}})";
        int n = 20000;
        if (const char* v = std::getenv("VELLOMAR_BENCH_WS_ROUND_TRIPS"); v && std::atoi(v) > 0) n = std::atoi(v);
        // Round trips per second, the median and 99th percentile of one round trip, and the
        // process's context switches per round trip (the client here blocks on every read, so
        // even a server that never hands work over costs some).
        struct Run {
            double per_second = 0;
            double p50_us = 0;
            double p99_us = 0;
            double switches = 0;
            double cpu_us = 0;  // the process's CPU time per round trip, client included
        };
        std::vector<double> each(static_cast<std::size_t>(n));
        auto round_trips = [&](std::uint16_t port, bool dashboard) {
            Ws c(port);
            if (dashboard) c.rpc(connect);
            for (int i = 0; i < 200; ++i) c.rpc(request);  // warm both ends' buffers and caches
            const long cs0 = context_switches();
            const double cpu0 = process_cpu_us();
            const auto t0 = Clock::now();
            auto last = t0;
            for (int i = 0; i < n; ++i) {
                c.rpc(request);
                const auto now = Clock::now();
                each[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::micro>(now - last).count();
                last = now;
            }
            const double s = std::chrono::duration<double>(last - t0).count();
            Run run{n / s, 0, 0, static_cast<double>(context_switches() - cs0) / n, (process_cpu_us() - cpu0) / n};
            std::sort(each.begin(), each.end());
            run.p50_us = each[each.size() / 2];
            run.p99_us = each[std::min(each.size() - 1, each.size() * 99 / 100)];
            return run;
        };
        int ws_pairs = 10;
        if (const char* v = std::getenv("VELLOMAR_BENCH_WS_PAIRS"); v && std::atoi(v) > 0) ws_pairs = std::atoi(v);
        // VELLOMAR_BENCH_WS_SIDE=ours|bare runs that side alone, for a profiler.
        if (const char* side = std::getenv("VELLOMAR_BENCH_WS_SIDE"); side && *side) {
            const bool dashboard = std::string_view(side) == "ours";
            auto run = round_trips(dashboard ? gw_port->load() : echo_port, dashboard);
            std::printf("ws_round_trips %s: %.0f per second, p50 %.1f us, p99 %.1f us, %.1f context switches and %.2f us of CPU each\n",
                        side, run.per_second, run.p50_us, run.p99_us, run.switches, run.cpu_us);
            ws_pairs = 0;
        }
        std::vector<double> ratios_ws, p50_ratios, p99_ratios, switches_ours, switches_bare, cpu_ours, cpu_bare;
        std::vector<double> ours_rate, bare_rate, ours_p50, bare_p50, ours_p99, bare_p99;
        for (int i = 0; i < ws_pairs; ++i) {
            Run ours_rt, bare_rt;
            if (i % 2 == 0) {
                bare_rt = round_trips(echo_port, false);
                ours_rt = round_trips(gw_port->load(), true);
            } else {
                ours_rt = round_trips(gw_port->load(), true);
                bare_rt = round_trips(echo_port, false);
            }
            ratios_ws.push_back(bare_rt.per_second > 0 ? ours_rt.per_second / bare_rt.per_second : 0);
            p50_ratios.push_back(bare_rt.p50_us > 0 ? ours_rt.p50_us / bare_rt.p50_us : 0);
            p99_ratios.push_back(bare_rt.p99_us > 0 ? ours_rt.p99_us / bare_rt.p99_us : 0);
            switches_ours.push_back(ours_rt.switches);
            switches_bare.push_back(bare_rt.switches);
            cpu_ours.push_back(ours_rt.cpu_us);
            cpu_bare.push_back(bare_rt.cpu_us);
            ours_rate.push_back(ours_rt.per_second);
            bare_rate.push_back(bare_rt.per_second);
            ours_p50.push_back(ours_rt.p50_us);
            bare_p50.push_back(bare_rt.p50_us);
            ours_p99.push_back(ours_rt.p99_us);
            bare_p99.push_back(bare_rt.p99_us);
            std::printf("ws_round_trips pass %d: ours %.0f/s p50 %.1f us p99 %.1f us (%.1f switches, %.2f us CPU each), "
                        "bare beast echo %.0f/s p50 %.1f us p99 %.1f us (%.1f, %.2f us) (rate %.2fx, p50 %.2fx, p99 %.2fx)\n",
                        i + 1, ours_rt.per_second, ours_rt.p50_us, ours_rt.p99_us, ours_rt.switches, ours_rt.cpu_us,
                        bare_rt.per_second, bare_rt.p50_us, bare_rt.p99_us, bare_rt.switches, bare_rt.cpu_us,
                        ratios_ws.back(), p50_ratios.back(), p99_ratios.back());
        }
        if (ws_pairs > 0)
            std::printf("ws_round_trips: medians over %d pairs of %d round trips: ours %.0f/s p50 %.1f us p99 %.1f us, "
                        "bare %.0f/s p50 %.1f us p99 %.1f us; ratio of each pair's rate %.2fx, p50 %.2fx, p99 %.2fx; "
                        "context switches per round trip: ours %.1f, bare %.1f; CPU per round trip (client included): "
                        "ours %.2f us, bare %.2f us\n",
                        ws_pairs, n, median_of(ours_rate), median_of(ours_p50), median_of(ours_p99), median_of(bare_rate),
                        median_of(bare_p50), median_of(bare_p99), median_of(ratios_ws), median_of(p50_ratios),
                        median_of(p99_ratios), median_of(switches_ours), median_of(switches_bare), median_of(cpu_ours),
                        median_of(cpu_bare));
        if (ws_only || ws_pairs == 0) {
            std::fflush(stdout);
            std::filesystem::remove_all(home);
            std::_Exit(0);
        }
    }

    {
        auto& m = *state->metrics;
        m.pty_pool_invoke_complete(120, 0);
        const int n = 20000;
        std::size_t bytes = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) bytes += m.render().size();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
        std::printf("metrics_render: %.2f us per render (%zu bytes)\n", us, bytes / n);
    }

    {
        const int sessions = 50, lines = 2000;
        std::vector<std::unique_ptr<Ws>> clients;
        for (int i = 0; i < sessions; ++i) {
            clients.push_back(std::make_unique<Ws>(gw_port->load()));
            clients.back()->rpc(connect);
            auto reply = clients.back()->rpc(R"({"type":"req","id":"s","method":"logs.subscribe","params":{}})");
            if (reply.find("\"ok\":true") == std::string::npos) return 1;
        }
        std::atomic<long> received{0};
        std::atomic<long long> last_ns{0};
        const auto t_start = Clock::now();
        std::vector<std::thread> readers;
        for (auto& c : clients)
            readers.emplace_back([&, ws = c.get()] {
                boost::system::error_code ec;
                for (int got = 0; got < lines; ++got) {
                    ws->buf.clear();
                    ws->ws.read(ws->buf, ec);
                    if (ec) return;
                    ++received;
                    last_ns = (Clock::now() - t_start).count();
                }
            });
        auto t0 = Clock::now();
        for (int i = 0; i < lines; ++i) log_feed.push("info", "vellomar_bench::net", fmt::format("line {} token=abc", i));
        auto published = Clock::now();
        const long total = static_cast<long>(sessions) * lines;
        while (received.load() < total && Clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto& t : readers) t.detach();
        double s = (last_ns.load() - (t0 - t_start).count()) / 1e9;
        double pub = std::chrono::duration<double>(published - t0).count();
        std::printf("log_fanout_50_sessions: %ld of %d events delivered in %.3f s = %.0f events/s delivered (publishing took %.3f s)\n",
                    received.load(), sessions * lines, s, received.load() / s, pub);
        std::fflush(stdout);
        std::_Exit(0);  // readers still blocked on dropped events are not waited for
    }

    asio::post(rt.io(), [stop] { stop->cancel(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::filesystem::remove_all(home);
    return 0;
}
