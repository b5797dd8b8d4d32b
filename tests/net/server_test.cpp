#include "net/server.hpp"

#include "core/async.hpp"

#include "net/test_client.hpp"
#include "net/test_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace vellomar::net;
using namespace std::chrono_literals;
using testnet::HttpConn;
using testnet::http_call;
using testnet::ServerHarness;
using testnet::WsClient;
using testnet::WsMessage;

namespace {

Handler constant(int status, std::string body) {
    return [status, body](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(status, body);
    };
}

// The two ways a server runs its connections: on strands of the runtime's io threads, or each on
// one of two threads of the server's own.
constexpr std::size_t CONNECTION_MODES[] = {0, 2};

ServerOptions in_mode(std::size_t connection_threads, ServerOptions o = {}) {
    o.connection_threads = connection_threads;
    return o;
}

Router basic_router() {
    Router r;
    r.get("/health", constant(200, "ok"));
    r.get("/items/{id}", [](const HttpRequest& req, RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "item " + std::string(*req.param("id")) + " q=" +
                                              req.query_param("q").value_or("-"));
    });
    r.post("/echo", [](const HttpRequest& req, RequestContext& ctx) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, req.body + "|" + ctx.peer_ip + "|" + (ctx.loopback ? "local" : "remote"));
    }, RouteOptions{16});
    r.get("/assets/{*path}", [](const HttpRequest& req, RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "asset " + std::string(*req.param("path")));
    });
    r.fallback(constant(200, "page"));
    return r;
}

}  // namespace

TEST(HttpServer, RoutesMethodsAndFallback) {
    ServerHarness h(basic_router());
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/health", 200, "ok"},
             {"GET", "/items/a%20b?q=x+y", 200, "item a b q=x y"},
             {"GET", "/assets/js/app.js", 200, "asset js/app.js"},
             {"GET", "/assets/%ZZ", 400, "invalid path parameter"},
             {"GET", "/settings", 200, "page"},
             {"GET", "/", 200, "page"},
             {"POST", "/health", 405, "method not allowed"},
             {"POST", "/anything", 405, "method not allowed"},
             {"DELETE", "/echo", 405, "method not allowed"},
         }) {
        auto r = http_call(h.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    auto head = http_call(h.port(), "HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "2");
    EXPECT_EQ(http_call(h.port(), "POST", "/health").header("allow"), "GET,HEAD");
}

TEST(HttpServer, KeepAliveServesManyRequestsOnOneConnection) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        ServerHarness h(basic_router(), in_mode(mode));
        HttpConn c(h.port());
        for (int i = 0; i < 5; ++i) {
            auto r = c.request("GET", "/health");
            EXPECT_EQ(r.body, "ok");
            EXPECT_TRUE(r.keep_alive);
        }
        auto last = c.request("GET", "/health", {{"connection", "close"}});
        EXPECT_FALSE(last.keep_alive);
        EXPECT_TRUE(c.closed_by_server());
    }
}

TEST(HttpServer, OwnThreadsKeepEachConnectionOnOneThreadAndTakeTurns) {
    std::mutex mu;
    std::vector<std::thread::id> seen;
    Router r;
    r.get("/where", [&](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        {
            std::lock_guard lock(mu);
            seen.push_back(std::this_thread::get_id());
        }
        // A wait on a timer resumes on the same thread too.
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        std::lock_guard lock(mu);
        seen.push_back(std::this_thread::get_id());
        co_return HttpResponse::text(200, "ok");
    });
    ServerHarness h(std::move(r), in_mode(2), 4);
    auto threads_of = [&](HttpConn& c) {
        {
            std::lock_guard lock(mu);
            seen.clear();
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.request("GET", "/where").body, "ok");
        std::lock_guard lock(mu);
        return std::set<std::thread::id>(seen.begin(), seen.end());
    };
    HttpConn first(h.port()), second(h.port());
    const auto a = threads_of(first), b = threads_of(second);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(*a.begin(), *b.begin());  // two connections, two threads
    HttpConn third(h.port());
    EXPECT_EQ(threads_of(third), a);  // then the first thread again
}

TEST(HttpServer, DestroyedWithARequestOnTheBlockingPoolItEndsSafely) {
    std::atomic<bool> entered{false};
    auto finished = std::make_shared<std::promise<void>>();
    Router r;
    r.get("/pool", [&](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        entered = true;
        auto work = [finished] {
            std::this_thread::sleep_for(200ms);
            finished->set_value();
            return 1;
        };
        co_await vellomar::core::on_blocking_pool(std::move(work));
        co_return HttpResponse::text(200, "late");
    });
    vellomar::core::Runtime rt(1);
    auto server = std::make_unique<HttpServer>(rt.io().get_executor(), std::move(r), in_mode(2));
    ASSERT_TRUE(rt.block_on(server->bind("127.0.0.1:0")));
    server->start_accepting();
    HttpConn c(server->port());
    c.send_raw("GET /pool HTTP/1.1\r\nhost: x\r\n\r\n");
    while (!entered) std::this_thread::sleep_for(1ms);
    // Its thread goes with the server while the job still runs: the job's result must find
    // somewhere to go.
    server.reset();
    ASSERT_EQ(finished->get_future().wait_for(2s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // the result is posted back after the job returns
}

TEST(HttpServer, LimitsBodiesAndHeadersAndReportsThePeer) {
    ServerHarness h(basic_router());
    auto ok = http_call(h.port(), "POST", "/echo", {}, std::string(16, 'a'));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::string(16, 'a') + "|127.0.0.1|local");
    EXPECT_EQ(http_call(h.port(), "POST", "/echo", {}, std::string(17, 'a')).status, 413);
    // A client still sending a body far over the limit gets the answer, not a reset.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(http_call(h.port(), "POST", "/echo", {}, std::string(8 << 20, 'a')).status, 413);
    {
        HttpConn chunked(h.port());
        chunked.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
                         "10\r\naaaaaaaaaaaaaaaa\r\n1\r\nb\r\n0\r\n\r\n");
        EXPECT_EQ(chunked.read().status, 413);
    }
    EXPECT_EQ(http_call(h.port(), "GET", "/health", {{"x-big", std::string(20000, 'h')}}).status, 431);
}

TEST(HttpServer, SilentAndSlowClientsLoseTheirConnection) {
    ServerOptions o;
    o.idle_timeout = 150ms;
    o.body_timeout = 150ms;
    ServerHarness h(basic_router(), o);
    {
        HttpConn silent(h.port());
        EXPECT_TRUE(silent.closed_by_server());
    }
    {
        HttpConn slow(h.port());
        slow.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabc");
        EXPECT_TRUE(slow.closed_by_server());
    }
    {
        HttpConn half_header(h.port());
        half_header.send_raw("GET /health HTTP/1.1\r\nhost: x\r\n");
        EXPECT_TRUE(half_header.closed_by_server());
    }
    for (int i = 0; i < 200 && h.server().open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.server().open_connections(), 0u);
}

TEST(HttpServer, AHeaderMustArriveSoonAfterItsFirstByteButKeepAliveMayIdle) {
    ServerOptions o;
    o.header_timeout = 200ms;  // well under the idle time, which stays long
    ServerHarness h(basic_router(), o);
    {
        HttpConn trickle(h.port());
        trickle.send_raw("GET /health HTTP/1.1\r\n");
        std::this_thread::sleep_for(100ms);
        trickle.send_raw("host: x\r\n");  // still arriving, yet the header's time is up
        EXPECT_TRUE(trickle.closed_by_server());
    }
    {
        HttpConn silent(h.port());  // a new connection that never starts a request
        EXPECT_TRUE(silent.closed_by_server());
    }
    HttpConn keep(h.port());
    EXPECT_EQ(keep.request("GET", "/health").body, "ok");
    EXPECT_TRUE(keep.open_and_quiet(400ms));  // between requests the idle time applies
    EXPECT_EQ(keep.request("GET", "/health").body, "ok");
}

TEST(HttpServer, OneAddressCannotTakeEverySlot) {
    ServerOptions o;
    o.max_connections_per_address = 2;
    ServerHarness h(basic_router(), o);
    auto a = std::make_unique<HttpConn>(h.port());
    HttpConn b(h.port());
    EXPECT_EQ(a->request("GET", "/health").body, "ok");
    EXPECT_EQ(b.request("GET", "/health").body, "ok");
    {
        HttpConn third(h.port());
        EXPECT_TRUE(third.closed_by_server());
    }
    a.reset();  // a slot of that address comes free once its connection has gone
    for (int i = 0; i < 200 && h.server().open_connections() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(http_call(h.port(), "GET", "/health").body, "ok");
}

TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    Router r = basic_router();
    r.get("/hold", [&](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        ++entered;
        // Bounded, so that a failed run still lets the server stop.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (released.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return HttpResponse::text(200, "held");
    });
    ServerOptions o;
    o.max_connections = 2;
    o.connection_threads = 2;  // the eviction reaches a connection on another thread
    ServerHarness h(std::move(r), o);
    HttpConn oldest(h.port()), newer(h.port());
    EXPECT_EQ(oldest.request("GET", "/health").body, "ok");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(newer.request("GET", "/health").body, "ok");
    std::this_thread::sleep_for(20ms);  // its connection is back to waiting for the next request

    HttpConn busy(h.port());  // takes the place of the longest idle one
    EXPECT_TRUE(oldest.closed_by_server());
    busy.send_raw("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
    while (entered == 0) std::this_thread::sleep_for(1ms);
    HttpConn next(h.port());  // takes the place of the one left idle
    EXPECT_TRUE(newer.closed_by_server());
    {
        // Two busy connections and nothing idle: a new one is turned away.
        next.send_raw("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
        for (int i = 0; i < 3000 && entered < 2; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(entered.load(), 2);
        HttpConn refused(h.port());
        EXPECT_TRUE(refused.closed_by_server());
    }
    release.set_value();
    EXPECT_EQ(busy.read().body, "held");
    EXPECT_EQ(next.read().body, "held");
}

// Held back, the connection threads are not made: a connection accepted meanwhile is served on
// the server's executor for its whole life, keep-alive requests after the release included;
// one accepted after the release goes to a thread of the server's own.
TEST(HttpServer, ConnectionThreadsHeldBackServeOnTheExecutorUntilStarted) {
    Router r;
    r.get("/thread", [](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        co_return HttpResponse::text(200, name);
    });
    ServerOptions o;
    o.connection_threads = 2;
    o.connection_threads_later = true;
    ServerHarness h(std::move(r), o);
    HttpConn early(h.port());
    EXPECT_NE(early.request("GET", "/thread").body, "vellomar-conn");
    EXPECT_NE(http_call(h.port(), "GET", "/thread").body, "vellomar-conn");
    h.server().start_connection_threads();
    EXPECT_NE(early.request("GET", "/thread").body, "vellomar-conn") << "a connection stays where it was accepted";
    EXPECT_EQ(http_call(h.port(), "GET", "/thread").body, "vellomar-conn");
    HttpConn later(h.port());
    EXPECT_EQ(later.request("GET", "/thread").body, "vellomar-conn");
}

TEST(HttpServer, AStalledBodyOrWriteEndsTheConnection) {
    // Short body and write limits behind a long idle one: the shorter deadline must still hold.
    ServerOptions o;
    o.body_timeout = 150ms;
    o.write_timeout = 150ms;
    Router r = basic_router();
    r.get("/big", constant(200, std::string(32 << 20, 'b')));
    ServerHarness h(std::move(r), o);
    {
        HttpConn slow(h.port());
        slow.send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabc");
        EXPECT_TRUE(slow.closed_by_server());
    }
    HttpConn reader(h.port());
    EXPECT_EQ(reader.request("GET", "/health").body, "ok");  // a served request leaves the later deadlines working
    reader.send_raw("GET /big HTTP/1.1\r\nhost: x\r\n\r\n");  // and then never reads the answer
    for (int i = 0; i < 2000 && h.server().open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.server().open_connections(), 0u);
}

TEST(HttpServer, HandlerHeadersCannotBreakTheResponseFraming) {
    Router r;
    r.get("/h", [](const HttpRequest& req, RequestContext&) -> asio::awaitable<HttpResponse> {
        HttpResponse res = HttpResponse::text(200, "body");
        res.headers.emplace_back("location", "/next" + std::string(req.query == "crlf" ? "\r\nx-injected: 1" : ""));
        res.headers.emplace_back("bad name", "v");
        res.headers.emplace_back("content-length", "99");
        res.headers.emplace_back("connection", "upgrade");
        res.headers.emplace_back("x-kept", "yes");
        co_return res;
    });
    r.get("/none", [](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(204, "dropped");
    });
    ServerHarness h(std::move(r));
    HttpConn c(h.port());
    auto plain = c.request("GET", "/h");
    EXPECT_EQ(plain.header("location"), "/next");
    EXPECT_EQ(plain.header("content-length"), "4");
    EXPECT_EQ(plain.header("x-kept"), "yes");
    EXPECT_TRUE(plain.keep_alive);
    auto injected = c.request("GET", "/h?crlf");
    EXPECT_EQ(injected.header("location"), std::nullopt);
    EXPECT_EQ(injected.header("x-injected"), std::nullopt);
    EXPECT_EQ(injected.header("bad name"), std::nullopt);
    EXPECT_EQ(injected.body, "body");
    auto none = c.request("GET", "/none");  // the connection stays in step after a bodiless status
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(c.request("GET", "/h").body, "body");
    EXPECT_EQ(http_call(h.port(), "GET", "/missing").header("content-type"), "text/plain; charset=utf-8");
}

TEST(HttpServer, ShutdownLetsARequestInFlightFinishThenReturns) {
    std::atomic<bool> entered{false};
    Router r;
    r.get("/slow", [&](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        entered = true;
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return HttpResponse::text(200, "done");
    });
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        entered = false;
        ServerHarness h(Router(r), in_mode(mode));
        HttpConn idle(h.port());  // an idle keep-alive connection must not hold the stop up
        testnet::Reply reply;
        std::thread client([&] { reply = http_call(h.port(), "GET", "/slow"); });
        while (!entered) std::this_thread::sleep_for(1ms);
        h.trigger();
        client.join();
        EXPECT_EQ(reply.body, "done");
        EXPECT_FALSE(reply.keep_alive);
        EXPECT_TRUE(h.finished_within(2s));
        EXPECT_THROW(http_call(h.port(), "GET", "/slow"), boost::system::system_error);
    }
}

TEST(HttpServer, BindFailureNamesTheOperatingSystemError) {
    ServerHarness h(basic_router());
    vellomar::core::Runtime rt(1);
    HttpServer second(rt.io().get_executor(), Router{});
    auto r = rt.block_on(second.bind("127.0.0.1:" + std::to_string(h.port())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "Address already in use (os error 98)");
    auto bad = rt.block_on(second.bind("no-such-host.invalid:80"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail(), "could not resolve to any address");
    // A name still goes through the resolver; a literal with a port that is not a number is
    // refused there too, not bound to port 0.
    HttpServer named(rt.io().get_executor(), Router{});
    EXPECT_TRUE(rt.block_on(named.bind("localhost:0")));
    EXPECT_NE(named.port(), 0);
    HttpServer odd_port(rt.io().get_executor(), Router{});
    EXPECT_FALSE(rt.block_on(odd_port.bind("127.0.0.1:http8")));
}

// A socket made listening before its server: a taken port and a name are refused with the
// system's text, and a server that adopts the socket answers on it.
TEST(HttpServer, AdoptsASocketListeningBeforeIt) {
    auto first = vellomar::net::listen_on("127.0.0.1", 0);
    ASSERT_TRUE(first) << first.error().detail();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(first->fd.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const auto port = ntohs(bound.sin_port);
    auto taken = vellomar::net::listen_on("127.0.0.1", port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().detail(), "Address already in use (os error 98)");
    EXPECT_FALSE(vellomar::net::listen_on("localhost", port));

    vellomar::core::Runtime rt(1);
    HttpServer server(rt.io().get_executor(), basic_router());
    ASSERT_TRUE(server.adopt(std::move(*first)));
    EXPECT_EQ(server.port(), port);
    server.start_accepting();
    EXPECT_EQ(http_call(port, "GET", "/health").body, "ok");
    rt.block_on(server.stop());
}

namespace {

// Echoes text, records how the connection ended, and can be told to close or flood. A text
// "now ..." is answered at once, from the read buffer; every other message takes on_message,
// which records what it was given.
struct EchoSession : WsSession {
    std::shared_ptr<WsConnection> conn;
    int dropped = 0;
    std::shared_ptr<std::promise<WsEnd>> ended = std::make_shared<std::promise<WsEnd>>();
    std::mutex mu;
    std::vector<std::string> full_way;

    asio::awaitable<void> on_open(std::shared_ptr<WsConnection> c) override {
        conn = c;
        c->send("hello");
        co_return;
    }
    bool on_message_now(WsConnection& c, std::string_view data, bool text) override {
        if (!text || !data.starts_with("now ")) return false;
        const auto rest = data.substr(4);
        if (rest == "throw") throw std::runtime_error("handler fault");
        c.send_reply("at once " + std::string(rest));
        if (rest == "and close") c.close();
        return true;
    }
    std::vector<std::string> given_to_on_message() {
        std::lock_guard lock(mu);
        return full_way;
    }
    asio::awaitable<void> on_message(WsConnection& c, std::string data, bool text) override {
        {
            std::lock_guard lock(mu);
            full_way.push_back(data);
        }
        if (!text) co_return;
        if (data == "close") c.close();
        else if (data == "flood") {
            for (int i = 0; i < 100; ++i)
                if (!c.send("x" + std::to_string(i), WsOverflow::Drop)) ++dropped;
        } else if (data == "count") {
            c.send("dropped " + std::to_string(dropped));
        } else if (data == "overflow") {
            for (int i = 0; i < 100; ++i) c.send("y");
        } else if (data == "long turn") {
            // Longer than the pong time-out, and a reply too big for the sockets to take at once.
            co_await vellomar::core::sleep_for(5100ms, {});
            c.send(std::string(15 << 20, 'z'));
        } else c.send("echo " + data);
        co_return;
    }
    void on_close(WsConnection&, const WsEnd& end) override {
        conn.reset();
        ended->set_value(end);
    }
};

struct WsFixture {
    std::shared_ptr<EchoSession> session = std::make_shared<EchoSession>();
    std::future<WsEnd> ended = session->ended->get_future();
    WsOptions options;

    Router router() {
        Router r;
        r.websocket("/ws", [this](const HttpRequest& req, RequestContext&) -> asio::awaitable<WsAdmission> {
            WsAdmission a;
            if (req.header("origin") == "http://evil") a.refusal = HttpResponse::empty(403);
            else a.session = session;
            a.options = options;
            co_return a;
        });
        return r;
    }
    WsEnd end() {
        EXPECT_EQ(ended.wait_for(3s), std::future_status::ready);
        return ended.get();
    }
};

// The echo route served in one connection mode, with a client connected and past its greeting.
struct WsEcho {
    explicit WsEcho(std::size_t mode, WsOptions o = {}) : h((f.options = o, f.router()), in_mode(mode)) {
        connected = c.connect(h.port()) == 101;
        if (connected) c.read_text();
    }
    WsFixture f;
    ServerHarness h;
    WsClient c;
    bool connected = false;
};

}  // namespace

TEST(WebSocket, EchoPingPongAndClientClose) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        WsFixture f;
        ServerHarness h(f.router(), in_mode(mode));
        WsClient c;
        ASSERT_EQ(c.connect(h.port()), 101);
        EXPECT_EQ(c.read_text().data, "hello");
        c.send("hi");
        EXPECT_EQ(c.read_text().data, "echo hi");
        c.send_binary("ignored");
        c.ping("abc");
        c.send("again");
        EXPECT_EQ(c.read_text().data, "echo again");
        EXPECT_EQ(c.pongs, std::vector<std::string>{"abc"});
        EXPECT_GE(c.pings, 1);  // the first server ping goes out at once
        c.close();
        EXPECT_EQ(f.end().kind, WsEnd::Kind::ClientClose);
    }
}

// A message the session answers at once never reaches on_message, and one it declines (a binary
// one among them) reaches it whole; replies keep their requests' order whichever way each took;
// an answer given at once goes out ahead of the close it asks for, and a fault in answering ends
// the connection as a fault in on_message does.
TEST(WebSocket, AMessageAnsweredAtOnceTakesNoOtherWay) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        {
            WsEcho e(mode);
            ASSERT_TRUE(e.connected);
            e.c.send("now a");
            e.c.send("b");
            e.c.send("now c");
            e.c.send_binary("now d");
            e.c.send("e");
            for (std::string want : {"at once a", "echo b", "at once c", "echo e"}) EXPECT_EQ(e.c.read_text().data, want);
            EXPECT_EQ(e.f.session->given_to_on_message(), (std::vector<std::string>{"b", "now d", "e"}));
            e.c.send("now and close");
            ASSERT_EQ(e.c.read_text().data, "at once and close");
            EXPECT_EQ(e.c.read().kind, WsMessage::Closed);
            e.c.close_socket();
            EXPECT_EQ(e.f.end().kind, WsEnd::Kind::ServerClose);
        }
        {
            WsEcho e(mode);
            ASSERT_TRUE(e.connected);
            e.c.send("now throw");
            ASSERT_NE(e.c.read().kind, WsMessage::Text) << "a fault answers nothing";
            EXPECT_EQ(e.f.end().kind, WsEnd::Kind::ServerClose);
            EXPECT_TRUE(e.f.session->given_to_on_message().empty());
        }
    }
}

TEST(WebSocket, APeerThatResetsHasGoneAwayRatherThanFailed) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        WsEcho e(mode);
        ASSERT_TRUE(e.connected);
        e.c.reset_socket();
        const auto end = e.f.end();
        EXPECT_EQ(end.kind, WsEnd::Kind::EndOfStream) << end.error;
    }
}

TEST(WebSocket, RefusalIsPlainHttpAndNonUpgradeIsRefused) {
    WsFixture f;
    ServerHarness h(f.router());
    WsClient c;
    EXPECT_EQ(c.connect(h.port(), "/ws", {{"origin", "http://evil"}}), 403);
    EXPECT_EQ(http_call(h.port(), "GET", "/ws").status, 400);
}

TEST(WebSocket, ServerCloseOversizeFloodAndHeartbeat) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        {
            WsEcho e(mode);
            ASSERT_TRUE(e.connected);
            e.c.send("close");
            EXPECT_EQ(e.c.read().kind, WsMessage::Closed);
            EXPECT_EQ(e.c.close_reason().code, testnet::close_code::none);
            e.c.close_socket();
            EXPECT_EQ(e.f.end().kind, WsEnd::Kind::ServerClose);
        }
        {
            WsOptions o;
            o.max_message_bytes = 1024;
            WsEcho e(mode, o);
            ASSERT_TRUE(e.connected);
            e.c.send(std::string(1024, 'a'));
            EXPECT_EQ(e.c.read_text().data, "echo " + std::string(1024, 'a'));
            e.c.send(std::string(1025, 'a'));
            {
                // Failing the connection, the server need not wait for the client's close reply, so
                // the client's own teardown may end in an error; the close frame and its code arrived.
                auto m = e.c.read();
                EXPECT_TRUE(m.kind == WsMessage::Closed || m.kind == WsMessage::Error) << m.data;
            }
            EXPECT_EQ(e.c.close_reason().code, testnet::close_code::too_big);
            e.c.close_socket();
            auto end = e.f.end();
            EXPECT_EQ(end.kind, WsEnd::Kind::ReceiveError);
            EXPECT_FALSE(end.error.empty());
        }
        {
            WsOptions o;
            o.max_queued_messages = 10;
            WsEcho e(mode, o);
            ASSERT_TRUE(e.connected);
            // A reader that falls behind loses the oldest broadcasts and keeps the newest.
            e.c.send("flood");
            for (int i = 90; i < 100; ++i) EXPECT_EQ(e.c.read_text().data, "x" + std::to_string(i));
            e.c.send("count");
            EXPECT_EQ(e.c.read_text().data, "dropped 0");
            // A reply that does not fit ends the connection rather than vanish.
            e.c.send("overflow");
            auto end = e.f.end();
            EXPECT_EQ(end.kind, WsEnd::Kind::SendFailed);
            EXPECT_EQ(end.error, "send queue full");
        }
        {
            // A client that never reads never answers pings.
            WsFixture f;
            f.options.ping_interval = 20ms;
            f.options.pong_timeout = 100ms;
            ServerHarness h(f.router(), in_mode(mode));
            WsClient c;
            ASSERT_EQ(c.connect(h.port()), 101);
            EXPECT_EQ(f.end().kind, WsEnd::Kind::HeartbeatTimeout);
        }
    }
}

// The turn's silence is not the peer's: a heartbeat tick while a long turn's reply is still being
// written counts from the end of the turn, and a peer taking the reply slowly is alive while it
// does, though it can answer no ping until it has read the whole reply.
TEST(WebSocket, ALongTurnsReplyIsNotCutOffByTheHeartbeat) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        WsOptions o;
        o.hold_pings_while_handling = true;
        o.ping_interval = 20ms;
        // Seconds rather than tenths, so that a loaded two-core machine's scheduling delays stay
        // well inside every margin.
        o.pong_timeout = 4500ms;
        WsEcho e(mode, o);
        ASSERT_TRUE(e.connected);
        e.c.send("long turn");
        // The reply's write waits for this reader, which starts 300 ms after the turn has ended
        // and takes longer than the time-out over the first 10 MiB (40 pauses of 180 ms), while
        // what the sockets hold is still less than the rest; then it reads the rest at once.
        std::this_thread::sleep_for(5400ms);
        EXPECT_EQ(e.c.read_slowly(256 << 10, 180ms, 10 << 20).data.size(), std::size_t{15} << 20);
        e.c.send("hi");
        EXPECT_EQ(e.c.read_text().data, "echo hi");
        e.c.close();
        EXPECT_EQ(e.f.end().kind, WsEnd::Kind::ClientClose);
    }
}

TEST(WebSocket, ACloseCodeOutsideTheValidRangesIsAnsweredAsAProtocolError) {
    struct Case {
        std::uint16_t sent, answered;
        WsEnd::Kind end;
    };
    for (const auto& c : std::vector<Case>{{1000, 1000, WsEnd::Kind::ClientClose},
                                           {4999, 4999, WsEnd::Kind::ClientClose},
                                           {5000, 1002, WsEnd::Kind::ReceiveError},
                                           {65535, 1002, WsEnd::Kind::ReceiveError}}) {
        WsEcho e(0);
        ASSERT_TRUE(e.connected);
        e.c.close(c.sent);
        EXPECT_EQ(e.c.close_reason().code, c.answered) << c.sent;
        EXPECT_EQ(e.f.end().kind, c.end) << c.sent;
    }
}

TEST(WebSocket, ShutdownClosesSessions) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        WsEcho e(mode);
        ASSERT_TRUE(e.connected);
        e.h.trigger();
        EXPECT_EQ(e.c.read_text().kind, WsMessage::Closed);
        EXPECT_EQ(e.f.end().kind, WsEnd::Kind::Shutdown);
        EXPECT_TRUE(e.h.finished_within(2s));
    }
}

TEST(WebSocket, APeerThatNeverAnswersTheCloseDoesNotHoldUpTheStop) {
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        WsFixture f;
        ServerOptions o = in_mode(mode);
        o.drain_timeout = std::chrono::minutes(10);
        ServerHarness h(f.router(), o);
        WsClient c;
        ASSERT_EQ(c.connect(h.port()), 101);
        EXPECT_EQ(c.read_text().data, "hello");
        // The client reads nothing more, so the server's Close is never answered.
        h.trigger();
        EXPECT_TRUE(h.finished_within(60s));
        EXPECT_EQ(f.end().kind, WsEnd::Kind::Shutdown);
    }
}

TEST(EventStream, WritesEventsAndRefusals) {
    Router r;
    r.sse("GET", "/events", [](const HttpRequest& req, RequestContext&, SseWriter& w) -> asio::awaitable<void> {
        if (req.query_param("deny")) {
            co_await w.respond(HttpResponse::text(401, "no"));
            co_return;
        }
        w.add_header("x-session", "s1");
        co_await w.send("endpoint", "/messages?s=1");
        co_await w.comment("keep");
        co_await w.send("", "two\nlines", "7");
    });
    ServerHarness h(std::move(r));
    auto denied = http_call(h.port(), "GET", "/events?deny=1");
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.body, "no");
    auto ok = http_call(h.port(), "GET", "/events");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "text/event-stream");
    EXPECT_EQ(ok.header("x-session"), "s1");
    EXPECT_EQ(ok.body, "event: endpoint\ndata: /messages?s=1\n\n: keep\n\nid: 7\ndata: two\ndata: lines\n\n");
}

TEST(EventStream, WakesFromAnotherThreadAndEndsWhenTheClientLeaves) {
    struct Shared {
        std::mutex mu;
        std::vector<std::string> pending;
        std::function<void()> wake;
        std::promise<void> ready, ended;
    };
    auto shared = std::make_shared<Shared>();
    Router r;
    r.sse("GET", "/events", [shared](const HttpRequest&, RequestContext&, SseWriter& w) -> asio::awaitable<void> {
        {
            std::lock_guard lock(shared->mu);
            shared->wake = w.waker();
        }
        bool open = co_await w.send("hello", "");
        shared->ready.set_value();
        while (open && co_await w.wait(30s)) {
            std::vector<std::string> batch;
            {
                std::lock_guard lock(shared->mu);
                batch.swap(shared->pending);
            }
            for (auto& text : batch) open = open && co_await w.send("", text);
        }
        shared->ended.set_value();
    });
    ServerHarness h(std::move(r), in_mode(2));  // the waker reaches a connection on the server's own thread
    HttpConn c(h.port());
    c.send_raw("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_NE(c.read_until("event: hello\ndata: \n\n"), "");
    shared->ready.get_future().wait();
    std::thread producer([&] {
        std::lock_guard lock(shared->mu);
        shared->pending.push_back("from afar");
        shared->wake();
    });
    producer.join();
    EXPECT_EQ(c.read_until("\n\n"), "data: from afar\n\n");
    c.close();
    EXPECT_EQ(shared->ended.get_future().wait_for(2s), std::future_status::ready);
    for (int i = 0; i < 200 && h.server().open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.server().open_connections(), 0u);
    h.stop();
    shared->wake();  // after the stream and the server have gone it does nothing
}

TEST(EventStream, StoppingTheServerEndsAWaitingStream) {
    std::atomic<bool> waiting{false};
    Router r;
    r.sse("GET", "/events", [&](const HttpRequest&, RequestContext&, SseWriter& w) -> asio::awaitable<void> {
        co_await w.comment("open");
        waiting = true;
        while (co_await w.wait(30s)) {
        }
    });
    for (auto mode : CONNECTION_MODES) {
        SCOPED_TRACE(mode);
        waiting = false;
        ServerHarness h(Router(r), in_mode(mode));
        HttpConn c(h.port());
        c.send_raw("GET /events HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_NE(c.read_until(": open\n\n"), "");
        while (!waiting) std::this_thread::sleep_for(1ms);
        h.trigger();
        EXPECT_TRUE(h.finished_within(2s));
        EXPECT_TRUE(c.closed_by_server());
    }
}

TEST(HttpRequestParts, LoopbackAndDecoding) {
    for (auto [ip, want] : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1", true}, {"127.9.8.7", true}, {"::1", true}, {"::ffff:127.0.0.1", false},
             {"10.0.0.1", false}, {"::2", false}, {"nonsense", false}}) {
        EXPECT_EQ(is_loopback_address(ip), want) << ip;
    }
    EXPECT_EQ(percent_decode("a%2Fb+c"), "a/b+c");
    EXPECT_EQ(percent_decode("a+c", true), "a c");
    EXPECT_EQ(percent_decode("%4"), std::nullopt);
    HttpRequest req;
    req.query = "code=a%3Db&state=&flag&code=second";
    EXPECT_EQ(req.query_param("code"), "a=b");
    EXPECT_EQ(req.query_param("state"), "");
    EXPECT_EQ(req.query_param("flag"), "");
    EXPECT_EQ(req.query_param("none"), std::nullopt);
}

TEST(HttpRequestParts, StatusPhrasesAndJsonContentTypes) {
    EXPECT_EQ(reason_phrase(400), "Bad Request");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    for (int unknown : {529, 0, -1, 1000}) EXPECT_EQ(reason_phrase(unknown), "") << unknown;
    for (auto [type, want] : std::vector<std::pair<std::string, bool>>{
             {"application/json", true}, {" Application/JSON ; charset=utf-8", true}, {"application/problem+json", true},
             {"text/json", false}, {"application/jsonx", false}, {"", false}}) {
        EXPECT_EQ(is_json_content_type(type), want) << type;
    }
}

// A connection thread is started only when every running one has a connection: clients held
// open at once each get their own, up to the bound, past which they share.
TEST(HttpServer, ConnectionThreadsStartOnlyWhenTheRunningOnesAreTaken) {
    Router r;
    r.get("/thread", [](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    });
    ServerHarness h(std::move(r), in_mode(3));
    std::vector<std::unique_ptr<HttpConn>> held;
    std::set<std::string> at_once;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<HttpConn>(h.port()));
        at_once.insert(held.back()->request("GET", "/thread").body);
    }
    EXPECT_EQ(at_once.size(), 3u);
}
