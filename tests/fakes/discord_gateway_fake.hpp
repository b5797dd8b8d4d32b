// Frames and moves of a Discord gateway, for scripts served by WsFakeServer: HELLO, READY with a
// resume URL, dispatches, op 7, op 9, heartbeat ACKs, and reading what the bot sent.
#pragma once

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/ws_fake_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

namespace vellomar::test::discord_fake {

inline std::string hello(std::optional<nlohmann::json> interval) {
    nlohmann::json d = nlohmann::json::object();
    if (interval) d["heartbeat_interval"] = *interval;
    return nlohmann::json{{"op", 10}, {"d", d}}.dump();
}

inline std::string dispatch(const std::string& t, const nlohmann::json& d, std::uint64_t s) {
    return nlohmann::json{{"op", 0}, {"t", t}, {"s", s}, {"d", d}}.dump();
}

inline std::string ready(const std::string& session_id, const std::string& resume_url, std::uint64_t s) {
    return dispatch("READY", {{"session_id", session_id}, {"resume_gateway_url", resume_url}, {"v", 10}}, s);
}

inline std::string invalid_session(bool resumable) { return nlohmann::json{{"op", 9}, {"d", resumable}}.dump(); }
inline std::string reconnect() { return R"({"op":7,"d":null})"; }
inline std::string ack() { return R"({"op":11})"; }

// Reads the bot's frames until one with `op` arrives (heartbeats met on the way are ACKed when
// `ack_heartbeats`); none when the bot went away or nothing came in time.
inline boost::asio::awaitable<std::optional<nlohmann::json>> expect_op(WsPeer& peer, int op, std::chrono::milliseconds wait,
                                                                       bool ack_heartbeats = true) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return std::nullopt;
        auto text = co_await peer.recv(left);
        if (!text) co_return std::nullopt;
        auto frame = nlohmann::json::parse(*text, nullptr, false);
        if (frame.is_discarded()) continue;
        if (frame.value("op", -1) == op) co_return frame;
        if (frame.value("op", -1) == 1 && ack_heartbeats) co_await peer.send(ack());
    }
}

// Discord for a gateway under test (VELLOMAR_DISCORD_API_BASE at `rest`): every connection to its
// gateway socket gets HELLO, READY once the bot identifies, then `message` (the first time as a
// new dispatch, later as a replay of the same one); the REST API answers the bot's start-up
// questions and everything else with {"id":"888"}.
class OneMessageService {
public:
    explicit OneMessageService(nlohmann::json message)
        : message_(std::move(message)),
          socket_(rt_.io(),
                  {[this](WsPeer& peer) -> boost::asio::awaitable<void> {
                      const int n = ++connections_;
                      co_await peer.send(hello(45000));
                      if (!co_await expect_op(peer, 2, std::chrono::seconds(60))) co_return;
                      co_await peer.send(ready("sess", "", 1));
                      co_await peer.send(dispatch("MESSAGE_CREATE", message_, n == 1 ? 2 : 1));
                      while (co_await expect_op(peer, 99, std::chrono::seconds(300))) {
                      }
                  }},
                  false) {
        rest.on("/api/v10/users/@me", FakeResponse{200, R"({"id":"100","username":"vbot"})"});
        rest.on("/api/v10/applications/@me", FakeResponse{200, R"({"id":"555"})"});
        rest.on("/api/v10/gateway/bot", FakeResponse{200, nlohmann::json{{"url", socket_.url()}}.dump()});
        rest.respond(200, R"({"id":"888"})");
    }
    // How many times a bot connected to the gateway socket.
    int connections() const { return connections_.load(); }

    FakeHttpServer rest;

private:
    nlohmann::json message_;
    std::atomic<int> connections_{0};
    core::Runtime rt_{2};
    WsFakeServer socket_;
};

// Discord for a gateway under test whose messages the test sends while the bot is connected:
// every connection gets HELLO and READY, then each message given to send() as a new dispatch,
// heartbeats answered meanwhile; the REST API answers as OneMessageService's does.
class LiveService {
public:
    LiveService()
        : socket_(rt_.io(),
                  {[this](WsPeer& peer) -> boost::asio::awaitable<void> {
                      co_await peer.send(hello(45000));
                      if (!co_await expect_op(peer, 2, std::chrono::seconds(60))) co_return;
                      co_await peer.send(ready("sess", "", 1));
                      connected_ = true;
                      std::uint64_t seq = 1;
                      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                      while (!stopped_) {
                          std::vector<nlohmann::json> due;
                          {
                              std::lock_guard lock(mu_);
                              due.swap(queued_);
                          }
                          for (const auto& m : due) co_await peer.send(dispatch("MESSAGE_CREATE", m, ++seq));
                          auto text = co_await peer.recv(std::chrono::milliseconds(20));
                          if (!text) {
                              // Nothing came, or the bot went away (then recv answers at once).
                              pause.expires_after(std::chrono::milliseconds(10));
                              co_await pause.async_wait(boost::asio::use_awaitable);
                              continue;
                          }
                          auto frame = nlohmann::json::parse(*text, nullptr, false);
                          if (frame.is_object() && frame.value("op", -1) == 1) co_await peer.send(ack());
                      }
                  }},
                  false) {
        rest.on("/api/v10/users/@me", FakeResponse{200, R"({"id":"100","username":"vbot"})"});
        rest.on("/api/v10/applications/@me", FakeResponse{200, R"({"id":"555"})"});
        rest.on("/api/v10/gateway/bot", FakeResponse{200, nlohmann::json{{"url", socket_.url()}}.dump()});
        rest.respond(200, R"({"id":"888"})");
    }
    ~LiveService() { stopped_ = true; }
    void send(nlohmann::json message) {
        std::lock_guard lock(mu_);
        queued_.push_back(std::move(message));
    }
    bool connected() const { return connected_.load(); }

    FakeHttpServer rest;

private:
    std::mutex mu_;
    std::vector<nlohmann::json> queued_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopped_{false};
    core::Runtime rt_{2};
    WsFakeServer socket_;
};

}  // namespace vellomar::test::discord_fake
