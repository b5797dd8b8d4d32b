#include "net/http_client.hpp"

#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/self_signed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

using namespace vellomar::core;
using namespace vellomar::net;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Seen {
    std::string line;  // "METHOD target HTTP/1.1"
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// A small origin (or, in proxy mode, forward proxy) on 127.0.0.1 and an ephemeral port that
// records what it receives. Each connection carries one exchange.
class LocalServer {
public:
    LocalServer(Runtime& rt, bool proxy = false, ssl::context* tls = nullptr) : state_(std::make_shared<State>()) {
        state_->proxy = proxy;
        tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        state_->port = acceptor.local_endpoint().port();
        asio::co_spawn(rt.io(), serve(std::move(acceptor), state_, tls), asio::detached);
    }
    std::uint16_t port() const { return state_->port; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port()) + path;
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(state_->mu);
        return state_->seen;
    }

private:
    struct State {
        std::mutex mu;
        std::vector<Seen> seen;
        bool proxy = false;
        std::uint16_t port = 0;
    };

    // Beast's parser fed by hand and a written-out reply keep this file quick to compile.
    template <class Stream>
    static asio::awaitable<void> exchange(Stream& stream, std::shared_ptr<State> st) {
        http::request_parser<http::string_body> parser;
        std::string pending;
        std::array<char, 8192> chunk;
        while (!parser.is_done()) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            pending.append(chunk.data(), n);
            boost::system::error_code perr;
            while (!pending.empty() && !parser.is_done()) {
                pending.erase(0, parser.put(asio::buffer(pending), perr));
                if (perr == http::error::need_more) break;
                if (perr) co_return;
            }
        }
        auto& req = parser.get();
        Seen seen{std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1", {}, req.body()};
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers[name] = std::string(f.value());
        }
        {
            std::lock_guard lock(st->mu);
            st->seen.push_back(seen);
        }
        int status = 200;
        std::string extra, body;
        const std::string target(req.target());
        if (st->proxy) {
            if (req.method() == http::verb::connect) status = 403;
            body = "proxied";
        } else if (target == "/get") {
            extra = "X-Test: yes\r\n";
            body = "hello";
        } else if (target == "/echo") {
            body = std::string(req.method_string()) + " " + req.body() + " " + std::string(req[http::field::content_type]);
        } else if (target == "/redirect" || target == "/loop" || target == "/see-other" || target.starts_with("/to?")) {
            status = target == "/see-other" ? 303 : 302;
            extra = "Location: " + (target == "/redirect"    ? std::string("/get")
                                    : target == "/loop"      ? std::string("/loop")
                                    : target == "/see-other" ? std::string("/echo")
                                                             : target.substr(4)) + "\r\n";
        } else if (target == "/hangup") {
            co_return;  // closes without a byte of an answer
        } else if (target.starts_with("/slow")) {
            asio::any_io_executor ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex, 20s);
            co_await timer.async_wait(asio::use_awaitable);
        } else if (target == "/big") {
            body = std::string(100'000, 'b');
        } else if (target == "/chunked" || target == "/until-close" || target == "/truncated") {
            std::string raw = target == "/chunked"
                                  ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n"
                              : target == "/until-close" ? "HTTP/1.1 200 OK\r\n\r\nuntil close"
                                                         : "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
            co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
            co_return;  // closing the connection ends the body
        } else {
            status = 404;
        }
        std::string wire = "HTTP/1.1 " + std::to_string(status) + " Test\r\n" + extra +
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
    }

    static asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<State> st, ssl::context* tls) {
        try {
            if (tls) {
                ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
                co_await exchange(stream, st);
            } else {
                co_await exchange(socket, st);
            }
        } catch (const std::exception&) {
            // The client hung up or failed the handshake; that is what some tests do.
        }
    }

    static asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<State> st, ssl::context* tls) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket), st, tls), asio::detached);
        }
    }

    std::shared_ptr<State> state_;
};

HttpClientOptions no_proxy_options() {
    HttpClientOptions o;
    o.user_agent = "vellomar-test/1";
    o.proxy = HttpProxySettings{};
    return o;
}

Result<ClientResponse> send(Runtime& rt, const HttpClient& client, ClientRequest req) {
    return rt.block_on(client.request(std::move(req)));
}

ClientRequest make(std::string url, int max_redirects = 0) {
    ClientRequest r;
    r.url = std::move(url);
    r.max_redirects = max_redirects;
    return r;
}

}  // namespace

TEST(HttpClient, GetPostHeadersAndUserAgent) {
    Runtime rt(2);
    LocalServer server(rt);
    HttpClient client(no_proxy_options());

    auto res = rt.block_on(client.get(server.url("/get")));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->ok());
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(res->header("x-TEST"), "yes");
    EXPECT_EQ(res->url, server.url("/get"));

    res = rt.block_on(client.post(server.url("/echo"), "payload", "text/plain", {{"X-Extra", "1"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "POST payload text/plain");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].line, "GET /get HTTP/1.1");
    EXPECT_EQ(seen[0].headers["user-agent"], "vellomar-test/1");
    EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[1].headers["x-extra"], "1");
    EXPECT_EQ(seen[1].headers["content-length"], "7");

    // A caller's User-Agent replaces the default; a status of 404 is a response, not a failure.
    auto custom = make(server.url("/nothing"));
    custom.headers = {{"User-Agent", "custom/2"}};
    res = send(rt, client, custom);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(server.seen().back().headers["user-agent"], "custom/2");
}

namespace {

// An origin that answers every request on a connection with HTTP/1.1 keep-alive and counts the
// connections it accepted; with `one_per_connection` it then closes each connection shortly
// after its first answer, as a server does with an idle kept connection.
class KeepAliveOrigin {
public:
    explicit KeepAliveOrigin(Runtime& rt, bool one_per_connection) : st_(std::make_shared<State>()) {
        tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        st_->port = acceptor.local_endpoint().port();
        st_->one_per_connection = one_per_connection;
        asio::co_spawn(rt.io(), serve(std::move(acceptor), st_), asio::detached);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(st_->port) + "/poll"; }
    int connections() const { return st_->connections; }
    int answered() const { return st_->answered; }

private:
    struct State {
        std::uint16_t port = 0;
        bool one_per_connection = false;
        std::atomic<int> connections{0};
        std::atomic<int> answered{0};
    };
    static asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<State> st) {
        std::string pending;
        std::array<char, 4096> chunk;
        for (;;) {
            while (pending.find("\r\n\r\n") == std::string::npos) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                pending.append(chunk.data(), n);
            }
            pending.erase(0, pending.find("\r\n\r\n") + 4);
            const std::string body = "update " + std::to_string(++st->answered);
            const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
            if (st->one_per_connection) {
                asio::steady_timer pause(socket.get_executor(), 20ms);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;  // closes the connection the client keeps
            }
        }
    }
    static asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<State> st) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++st->connections;
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket), st), asio::detached);
        }
    }
    std::shared_ptr<State> st_;
};

}  // namespace

TEST(HttpClient, AKeptConnectionCarriesRequestAfterRequestAndOneTheServerClosedIsReplaced) {
    Runtime rt(2);
    HttpClient client(no_proxy_options());
    {
        KeepAliveOrigin origin(rt, false);
        const auto kept = make_kept_connection();
        for (int i = 1; i <= 3; ++i) {
            auto req = make(origin.url());
            req.keep_alive = kept;
            auto res = send(rt, client, req);
            ASSERT_TRUE(res) << res.error().to_string();
            EXPECT_EQ(res->body, "update " + std::to_string(i));
        }
        EXPECT_EQ(origin.connections(), 1);
        // Without one, every request connects anew.
        ASSERT_TRUE(send(rt, client, make(origin.url())));
        ASSERT_TRUE(send(rt, client, make(origin.url())));
        EXPECT_EQ(origin.connections(), 3);
    }
    {
        KeepAliveOrigin origin(rt, true);
        const auto kept = make_kept_connection();
        for (int i = 1; i <= 3; ++i) {
            auto req = make(origin.url());
            req.keep_alive = kept;
            auto res = send(rt, client, req);
            ASSERT_TRUE(res) << res.error().to_string();
            EXPECT_EQ(res->body, "update " + std::to_string(i));
            std::this_thread::sleep_for(100ms);  // the server closes the kept connection meanwhile
        }
        EXPECT_EQ(origin.connections(), 3);
        // A POST is never sent twice: its closed kept connection is the call's error.
        auto post = make(origin.url());
        post.method = "POST";
        post.keep_alive = kept;
        EXPECT_FALSE(send(rt, client, post));
        EXPECT_EQ(origin.answered(), 3);
    }
}

TEST(HttpClient, RefusesMalformedRequestsAndOversizedBodies) {
    Runtime rt(1);
    LocalServer server(rt);
    HttpClient client(no_proxy_options());
    auto injected = make(server.url("/get"));
    injected.headers = {{"X-Note", "a\r\nX-Evil: 1"}};
    EXPECT_FALSE(send(rt, client, injected));
    for (auto url : {"ftp://127.0.0.1/x", "not a url", "http:///nohost"}) EXPECT_FALSE(send(rt, client, make(url))) << url;
    EXPECT_TRUE(server.seen().empty());

    auto small = no_proxy_options();
    small.max_body_bytes = 1000;
    auto res = send(rt, HttpClient(small), make(server.url("/big")));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().to_string().find("too large"), std::string::npos) << res.error().to_string();
}

TEST(HttpClient, BodiesEndByLengthChunksOrCloseAndACutBodyIsAnError) {
    Runtime rt(1);
    LocalServer server(rt);
    HttpClient client(no_proxy_options());
    auto res = send(rt, client, make(server.url("/chunked")));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "abcdefg");
    res = send(rt, client, make(server.url("/until-close")));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "until close");
    EXPECT_FALSE(send(rt, client, make(server.url("/truncated"))));
}

// Streams a response, recording the order in which the head and the pieces of the body arrive.
struct StreamLog {
    std::vector<std::string> events;
    std::string body;
    Result<StreamEnd> run(Runtime& rt, const HttpClient& client, ClientRequest req, bool want_body = true,
                          std::size_t stop_after = SIZE_MAX) {
        StreamHandlers h;
        h.on_head = [this, want_body](const StreamHead& head) {
            events.push_back("head " + std::to_string(head.status));
            return want_body;
        };
        h.on_chunk = [this, stop_after](std::string_view chunk) {
            if (events.empty() || events.back() != "body") events.push_back("body");
            body.append(chunk);
            return body.size() < stop_after;
        };
        return rt.block_on(client.stream(std::move(req), std::move(h)));
    }
};

TEST(HttpClient, StreamsTheHeadFirstThenTheBodyWithoutTheBodyCap) {
    Runtime rt(1);
    LocalServer server(rt);
    auto small = no_proxy_options();
    small.max_body_bytes = 1000;  // the streamed body is not held, so no cap applies
    HttpClient client(small);

    struct Case {
        std::string path;
        int max_redirects;
        std::string body;
    };
    for (const Case& c : {Case{"/big", 0, std::string(100'000, 'b')}, Case{"/chunked", 0, "abcdefg"},
                          Case{"/until-close", 0, "until close"}, Case{"/redirect", 2, "hello"}}) {
        StreamLog log;
        auto end = log.run(rt, client, make(server.url(c.path), c.max_redirects));
        ASSERT_TRUE(end) << c.path << end.error().to_string();
        EXPECT_TRUE(end->body_complete) << c.path;
        EXPECT_EQ(end->head.status, 200);
        EXPECT_EQ(log.events, (std::vector<std::string>{"head 200", "body"})) << c.path;
        EXPECT_EQ(log.body, c.body) << c.path;
    }
    // A redirect not followed is a head like any other; a head refused reads no body.
    StreamLog redirect;
    auto end = redirect.run(rt, client, make(server.url("/redirect")));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->head.header("location"), "/get");
    StreamLog refused;
    end = refused.run(rt, client, make(server.url("/big")), false);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->body_complete);
    EXPECT_EQ(refused.events, std::vector<std::string>{"head 200"});
    // A sink that has enough stops the body there; a body cut short is an error after the head.
    StreamLog stopped;
    end = stopped.run(rt, client, make(server.url("/big")), true, 10);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->body_complete);
    EXPECT_LT(stopped.body.size(), 100'000u);
    StreamLog cut;
    end = cut.run(rt, client, make(server.url("/truncated")));
    EXPECT_FALSE(end);
    EXPECT_EQ(cut.events, (std::vector<std::string>{"head 200", "body"}));
    EXPECT_EQ(cut.body, "short");
    StreamLog hangup;
    EXPECT_FALSE(hangup.run(rt, client, make(server.url("/hangup"))));
    EXPECT_TRUE(hangup.events.empty());
}

TEST(HttpClient, RedirectsOnlyWhenAllowed) {
    Runtime rt(2);
    LocalServer server(rt);
    HttpClient client(no_proxy_options());

    auto res = send(rt, client, make(server.url("/redirect")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->header("location"), "/get");

    res = send(rt, client, make(server.url("/redirect"), 5));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(res->url, server.url("/get"));

    res = send(rt, client, make(server.url("/loop"), 3));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().to_string().find("too many redirects"), std::string::npos);

    // 303 turns a POST into a GET without the body.
    auto post = make(server.url("/see-other"), 2);
    post.method = "POST";
    post.body = "form";
    post.headers = {{"Content-Type", "text/plain"}};
    res = send(rt, client, post);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET  ");
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
    Runtime rt(2);
    LocalServer a(rt), b(rt);
    HttpClient client(no_proxy_options());
    auto req = make(a.url("/to?" + a.url("/to?" + b.url("/get"))), 5);
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};
    auto res = send(rt, client, req);
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "hello");
    auto at_a = a.seen();
    ASSERT_EQ(at_a.size(), 2u);
    EXPECT_EQ(at_a[1].headers["authorization"], "Bearer secret");  // same origin keeps it
    auto at_b = b.seen();
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].headers.count("authorization"), 0u);
    EXPECT_EQ(at_b[0].headers.count("cookie"), 0u);
    EXPECT_EQ(at_b[0].headers["x-keep"], "k");
}

TEST(HttpClient, TimeoutsAndRefusedConnectionsAreErrorsThatHideThePath) {
    Runtime rt(2);
    LocalServer server(rt);
    HttpClient client(no_proxy_options());
    auto slow = make(server.url("/slow/botSECRET-TOKEN?key=SECRET"));
    slow.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto res = send(rt, client, slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_FALSE(res);
    const auto text = res.error().to_string();
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

    std::uint16_t closed_port;
    {
        tcp::acceptor probe(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = probe.local_endpoint().port();
    }
    EXPECT_FALSE(send(rt, client, make("http://127.0.0.1:" + std::to_string(closed_port) + "/")));
    // A peer that hangs up before answering is a failed exchange.
    EXPECT_FALSE(send(rt, client, make(server.url("/hangup"))));
}

// A caller that stops waiting (here the other arm of `||`) ends the request at once, however
// often it races the request's own end.
TEST(HttpClient, ACancelledRequestEndsPromptly) {
    Runtime rt(4);
    LocalServer server(rt);
    HttpClient client(no_proxy_options());
    for (int i = 0; i < 20; ++i) {
        auto slow = make(server.url("/slow"));
        slow.timeout = 30s;
        const auto start = std::chrono::steady_clock::now();
        auto race = [&]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20 + i));
            auto first = co_await (client.request(slow) || timer.async_wait(asio::use_awaitable));
            co_return first.index() == 1;
        };
        EXPECT_TRUE(rt.block_on(race()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST(HttpClient, ProxiesPlainHttpInAbsoluteFormAndHttpsThroughConnect) {
    Runtime rt(2);
    LocalServer origin(rt), proxy(rt, true);
    HttpClientOptions options = no_proxy_options();
    const std::string proxy_addr = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    options.proxy = HttpProxySettings{proxy_addr, proxy_addr, "internal.example"};
    HttpClient client(options);

    // Names below .invalid never resolve: only the proxy is ever contacted.
    auto res = send(rt, client, make("http://api.example.invalid/v1/x?q=1"));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "proxied");
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line, "GET http://api.example.invalid/v1/x?q=1 HTTP/1.1");
    EXPECT_EQ(seen[0].headers["host"], "api.example.invalid");
    EXPECT_EQ(seen[0].headers["proxy-authorization"], "Basic dXNlcjpwQHNz");

    res = send(rt, client, make("https://secure.example.invalid/path"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().to_string().find("403"), std::string::npos) << res.error().to_string();
    seen = proxy.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].line, "CONNECT secure.example.invalid:443 HTTP/1.1");
    EXPECT_EQ(seen[1].headers["proxy-authorization"], "Basic dXNlcjpwQHNz");

    // Loopback is reached directly.
    res = send(rt, client, make(origin.url("/get")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(proxy.seen().size(), 2u);
}

TEST(HttpProxy, NoProxyMatching) {
    struct Case {
        std::string_view host, no_proxy;
        bool bypass;
    };
    for (auto [host, no_proxy, bypass] : {
             Case{"api.example.com", "", false},
             {"api.example.com", "*", true},
             {"api.example.com", "example.com", true},
             {"example.com", "example.com", true},
             {"api.example.com", ".example.com", true},
             {"api.example.com", "*.example.com", true},
             {"badexample.com", "example.com", false},
             {"example.com.evil.net", "example.com", false},
             {"API.Example.COM", " other.org , example.com:8443 ", true},
             {"10.1.2.3", "10.0.0.0/8", true},
             {"11.1.2.3", "10.0.0.0/8", false},
             {"192.168.1.5", "192.168.1.5", true},
             {"2001:db8::1", "2001:db8::/32", true},
             {"2001:db9::1", "[2001:db8::1]", false},
             {"localhost", "", true},
             {"127.8.9.10", "", true},
             {"::1", "", true},
             {"10.0.0.1", "", false},
         }) {
        EXPECT_EQ(bypasses_proxy(host, no_proxy), bypass) << host << " / " << no_proxy;
    }
}

TEST(HttpProxy, SettingsComeFromTheEnvironment) {
    const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
    std::map<std::string, std::optional<std::string>> saved;
    for (auto n : names) {
        if (const char* v = std::getenv(n)) saved[n] = v;
        else saved[n] = std::nullopt;
        ::unsetenv(n);
    }
    ::setenv("http_proxy", "http://lower:1", 1);
    ::setenv("HTTPS_PROXY", "http://upper:2", 1);
    ::setenv("NO_PROXY", "", 1);
    ::setenv("no_proxy", "corp.example", 1);
    auto s = HttpProxySettings::from_environment();
    EXPECT_EQ(s.http_proxy, "http://lower:1");
    EXPECT_EQ(s.https_proxy, "http://upper:2");
    EXPECT_EQ(s.no_proxy, "corp.example");
    for (auto& [n, v] : saved) {
        if (v) ::setenv(n.c_str(), v->c_str(), 1);
        else ::unsetenv(n.c_str());
    }
}


TEST(HttpClient, TlsVerifiesTheChainAndTheHostName) {
    auto cert = vellomar::test::make_self_signed("localhost");
    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    server_tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    Runtime rt(2);
    LocalServer server(rt, false, &server_tls);
    const std::string port = std::to_string(server.port());

    auto trusting = no_proxy_options();
    trusting.extra_ca_pem = cert.cert_pem;
    auto res = send(rt, HttpClient(trusting), make("https://localhost:" + port + "/get"));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "hello");

    // Unknown issuer, and a name the certificate does not carry.
    for (auto [options, url] : {std::pair{no_proxy_options(), "https://localhost:" + port + "/get"},
                                {trusting, "https://127.0.0.1:" + port + "/get"}}) {
        res = send(rt, HttpClient(options), make(url));
        ASSERT_FALSE(res) << url;
        EXPECT_NE(res.error().to_string().find("certificate verify failed"), std::string::npos) << res.error().to_string();
    }
}
