/*
 * Runs the TLS WebSocket client against a scripted peer that lives on the same Runtime as the
 * client. A script is a coroutine that plays the server's side of one connection, while
 * on_strand() runs the client's side and blocks the test thread until it has a result. Most checks
 * are then made on that returned value, outside the coroutine. The last test replaces the scripted
 * peer with a bare TCP listener.
 */
#include "net/ws_client.hpp"

#include "core/runtime.hpp"
#include "fakes/ws_fake_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace asio = boost::asio;
using vellomar::core::Runtime;
using vellomar::net::WsClient;
using vellomar::net::WsClientOptions;
using vellomar::net::WsMessage;
using vellomar::test::WsFakeServer;
using vellomar::test::WsPeer;
using namespace std::chrono_literals;

// Adds the fake server's own CA to the client's trust, without which the handshake is refused, as
// the first certificate case below expects.
WsClientOptions trusting(const WsFakeServer& server) {
    WsClientOptions o;
    o.extra_ca_pem = server.ca_pem();
    return o;
}

template <class F>
auto on_strand(Runtime& rt, F f) {
    // The Runtime may have several threads; the strand keeps the steps of the client coroutine
    // from overlapping. Lambdas can capture test locals by reference because block_on() returns
    // only after the coroutine has finished.
    return rt.block_on(asio::co_spawn(asio::make_strand(rt.io()), std::move(f), asio::use_awaitable));
}

TEST(WsClient, ExchangesFramesPingsAndCloseCodesOverTls) {
    Runtime rt(2);
    WsFakeServer server(rt.io(), {[](WsPeer& peer) -> asio::awaitable<void> {
        auto first = co_await peer.recv(5s);
        // A message that never came shows up as "echo:?" in the comparison below.
        co_await peer.send("echo:" + first.value_or("?") + ":" + peer.target());
        co_await peer.send_binary("bin\x01");
        // The ping sits between two data messages, so the client has to deal with it in the middle
        // of its reads.
        co_await peer.ping("p1");
        co_await peer.send("after-ping");
        co_await peer.close(4004, "Authentication failed.");
    }});

    // Lives outside the coroutine, since the callback fills it by reference and it is checked
    // after the coroutine has ended.
    std::vector<std::string> controls;
    auto seen = on_strand(rt, [&]() -> asio::awaitable<std::vector<WsMessage>> {
        auto c = co_await WsClient::connect(server.url() + "/?v=10&encoding=json", trusting(server));
        // Throws because the ASSERT macros expand to a plain return, which a coroutine may not
        // contain.
        if (!c) throw std::runtime_error(c.error().to_string());
        auto& ws = **c;
        EXPECT_EQ(ws.upgrade_status(), "101 Switching Protocols");
        ws.on_control([&](bool ping, std::string_view payload) { controls.push_back((ping ? "ping:" : "pong:") + std::string(payload)); });
        EXPECT_TRUE(co_await ws.write_text("hi"));
        std::vector<WsMessage> out;
        // Four of the reads match the text, the binary, the second text and the close. The ping
        // takes no slot, and the fifth read asks again after the close.
        for (int i = 0; i < 5; ++i) out.push_back(co_await ws.read());
        co_return out;
    });
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].kind, WsMessage::Kind::Text);
    // The peer's target includes the query, so this also shows that the URL's query reaches the
    // server unchanged.
    EXPECT_EQ(seen[0].data, "echo:hi:/?v=10&encoding=json");
    EXPECT_EQ(seen[1].kind, WsMessage::Kind::Binary);
    EXPECT_EQ(seen[1].data, "bin\x01");
    EXPECT_EQ(seen[2].data, "after-ping");
    EXPECT_EQ(seen[3].kind, WsMessage::Kind::Closed);
    EXPECT_EQ(seen[3].close_code, 4004);
    EXPECT_EQ(seen[3].close_reason, "Authentication failed.");
    EXPECT_EQ(seen[4].kind, WsMessage::Kind::Ended);  // reads after the end stay ended
    EXPECT_EQ(controls, std::vector<std::string>{"ping:p1"});
}

TEST(WsClient, CloseWithoutCodeAndDroppedConnection) {
    Runtime rt(2);
    // The scripts are used in the order of the connections, so the expected kinds in the loop
    // below must keep the same order.
    WsFakeServer server(rt.io(), {[](WsPeer& peer) -> asio::awaitable<void> { co_await peer.close(0); },
                                  [](WsPeer& peer) -> asio::awaitable<void> {
                                      peer.drop();
                                      co_return;
                                  }});
    for (auto expected : {WsMessage::Kind::Closed, WsMessage::Kind::Ended}) {
        auto m = on_strand(rt, [&]() -> asio::awaitable<WsMessage> {
            auto c = co_await WsClient::connect(server.url(), trusting(server));
            if (!c) throw std::runtime_error(c.error().to_string());
            co_return co_await (*c)->read();
        });
        EXPECT_EQ(m.kind, expected);
        // A close frame without a code reads as no value, not as 0.
        EXPECT_FALSE(m.close_code.has_value());
    }
}

TEST(WsClient, RefusesUntrustedOrMismatchedCertificatesAndNamesOnlyTheOrigin) {
    Runtime rt(2);
    WsFakeServer server(rt.io(), {[](WsPeer& peer) -> asio::awaitable<void> { co_await peer.recv(2s); }});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        bool trust;
    };
    // The certificate names "localhost" only, so 127.0.0.1 fails hostname verification even
    // when trusted.
    for (const auto& c : {Case{"wss://localhost:" + port + "/?token=secret", false},
                          Case{"wss://127.0.0.1:" + port + "/?token=secret", true}}) {
        auto r = on_strand(rt, [&]() -> asio::awaitable<std::string> {
            // The first case leaves out the CA, so trust is what fails. The second supplies it,
            // which leaves the host name as the only reason to refuse.
            WsClientOptions options = c.trust ? trusting(server) : WsClientOptions{};
            auto client = co_await WsClient::connect(c.url, std::move(options));
            co_return client ? std::string("connected") : client.error().to_string();
        });
        EXPECT_NE(r, "connected") << c.url;
        // The error may name host and port but must not repeat the query, where the token is.
        EXPECT_EQ(r.find("secret"), std::string::npos) << r;
        EXPECT_NE(r.find(":" + port), std::string::npos) << r;
    }
    // The scheme alone is wrong here: an https URL is refused even though the port is the
    // server's.
    auto bad = on_strand(rt, [&]() -> asio::awaitable<std::string> {
        auto client = co_await WsClient::connect("https://localhost:" + port);
        co_return client ? std::string("connected") : client.error().to_string();
    });
    EXPECT_NE(bad.find("invalid or unsupported URL"), std::string::npos);
}

TEST(WsClient, OpeningIsBoundedByTheConnectTimeout) {
    Runtime rt(2);
    // Accepts TCP but never speaks TLS.
    asio::ip::tcp::acceptor silent(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
    // Nothing calls accept(), yet the kernel completes the TCP connection from the listen backlog,
    // so the client gets as far as its TLS handshake and waits there.
    const auto port = silent.local_endpoint().port();
    WsClientOptions o;
    o.connect_timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    auto r = on_strand(rt, [&]() -> asio::awaitable<std::string> {
        auto client = co_await WsClient::connect("wss://localhost:" + std::to_string(port), o);
        co_return client ? std::string("connected") : client.error().to_string();
    });
    EXPECT_NE(r.find("timed out"), std::string::npos) << r;
    // Far above the 200 ms limit to allow for a slow machine, but still low enough to catch a wait
    // without a bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
