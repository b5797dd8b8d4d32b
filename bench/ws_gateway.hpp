// A gateway router on a free loopback port over a given home, entered with a static token, and a
// blocking WebSocket client of its /ws socket: what the dashboard-method benchmarks call through.
#pragma once

#include "core/runtime.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/gateway_router.hpp"
#include "support/serve_router.hpp"
#include "gateway/server/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

namespace bench_ws {

namespace gs = vellomar::gateway::server;
namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::string_view TOKEN = "bench-token";

class Gateway {
public:
    // `extra` fills in what a benchmark needs beyond the plain state (an extension, a rotator).
    explicit Gateway(const std::filesystem::path& home, const std::function<void(gs::AppState&)>& extra = {}) {
        state_->auth = gs::AuthManager(std::string(TOKEN));
        state_->event_tx = gs::Broadcast::create();
        state_->home = home;
        vellomar::gateway::handlers::fill_state(*state_);
        auto db = vellomar::auth::UserDb::open(home / "users.db");
        if (!db) std::abort();
        state_->user_db = *db;
        auto jwt = vellomar::auth::JwtConfig::from_secret(std::string(48, 'k'));
        state_->jwt_config = std::make_shared<vellomar::auth::JwtConfig>(*jwt);
        if (extra) extra(*state_);
        gs::RouterParts parts;
        parts.version = "bench";
        auto port = parts.listening_port;
        auto wait_for = [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
            co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(rt_.io(), vellomar::test::serve_router(rt_.io().get_executor(), state_, std::move(parts), wait_for(stop_)),
                       [this](std::exception_ptr, vellomar::core::Result<void>) { done_.set_value(); });
        while (port->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        port_ = port->load();
    }
    ~Gateway() {
        asio::post(rt_.io(), [t = stop_] { t->cancel(); });
        done_.get_future().wait();
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    std::uint16_t port() const { return port_; }
    gs::AppState& state() { return *state_; }

private:
    vellomar::core::Runtime rt_{2};
    std::shared_ptr<gs::AppState> state_ = std::make_shared<gs::AppState>();
    std::shared_ptr<asio::steady_timer> stop_ = std::make_shared<asio::steady_timer>(rt_.io(), std::chrono::steady_clock::time_point::max());
    std::promise<void> done_;
    std::uint16_t port_ = 0;
};

class Session {
public:
    explicit Session(std::uint16_t port) : ws_(io_) {
        ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/ws");
        if (!call("connect", nlohmann::json{{"token", TOKEN}})) std::abort();
    }
    // True when the answer is a success.
    bool call(std::string_view method, const nlohmann::json& params) { return answer(method, params).value("ok", false); }
    // The whole response frame.
    nlohmann::json answer(std::string_view method, const nlohmann::json& params) { return nlohmann::json::parse(raw(method, params)); }
    // The response frame's text, for a benchmark that would otherwise time the client's parse
    // of a large answer rather than the gateway.
    std::string raw(std::string_view method, const nlohmann::json& params) {
        ws_.write(asio::buffer(nlohmann::json{{"type", "req"}, {"id", "1"}, {"method", method}, {"params", params}}.dump()));
        buffer_.clear();
        ws_.read(buffer_);
        return beast::buffers_to_string(buffer_.data());
    }

private:
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace bench_ws
