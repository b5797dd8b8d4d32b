// The web chat socket with a pipeline that answers at once: 10 sockets x 1,000 messages each,
// every round trip timed (user_message out, assistant_done back), beside the dashboard socket's
// request/response round trip on the same gateway router, 10 sessions x 1,000 requests. Prints
// the median and p99 of each and their ratio. A plain program: it prints its figures.
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "core/runtime.hpp"
#include "gateway/bots/webchat/webchat.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/gateway_router.hpp"
#include "support/serve_router.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/rate_limit.hpp"
#include "gateway/server/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace gs = vellomar::gateway::server;
namespace wc = vellomar::gateway::bots::webchat;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SOCKETS = 10;
constexpr int MESSAGES = 1000;

asio::awaitable<void> wait_forever(std::shared_ptr<asio::steady_timer> t) {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;
    Client(std::uint16_t port, const char* path) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{5, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws.handshake("127.0.0.1", path);
        ws.text(true);
    }
    std::string read() {
        buf.clear();
        ws.read(buf);
        return beast::buffers_to_string(buf.data());
    }
    std::string rpc(const std::string& text) {
        ws.write(asio::buffer(text));
        return read();
    }
};

// Every socket on a thread of its own, all sending at once; the round trips of all, in us.
std::vector<double> run_sockets(std::uint16_t port, const char* path, const std::string& opening, const std::string& message,
                                bool read_greeting) {
    std::vector<double> all;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int s = 0; s < SOCKETS; ++s)
        threads.emplace_back([&] {
            Client c(port, path);
            if (read_greeting) c.read();
            if (!opening.empty()) c.rpc(opening);
            std::vector<double> mine;
            mine.reserve(MESSAGES);
            for (int i = 0; i < MESSAGES; ++i) {
                const auto t0 = Clock::now();
                c.rpc(message);
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            std::lock_guard lock(mu);
            all.insert(all.end(), mine.begin(), mine.end());
        });
    for (auto& t : threads) t.join();
    std::sort(all.begin(), all.end());
    return all;
}

double at(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * q))];
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vellomar::core::Runtime rt(4);
    auto stop = std::make_shared<asio::steady_timer>(rt.io(), Clock::time_point::max());

    auto home = std::filesystem::temp_directory_path() / ("vellomar-webchat-bench-" + std::to_string(::getpid()));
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
    state->ws_limiter = std::make_unique<gs::RateLimiter>(
        gs::RateLimiter::Settings{std::chrono::seconds(60), 1'000'000, 1000});

    wc::WebChatDeps deps;
    deps.reply = [](std::string text, std::string, std::string,
                    vellomar::gateway::model::ProgressCallback, std::optional<std::string>,
                    std::shared_ptr<const vellomar::agent::AgentRegistry>) -> asio::awaitable<std::string> {
        co_return "echo: " + text;
    };
    // All sockets come from 127.0.0.1: the per-address limit would refuse seven of them.
    auto chat = wc::WebChatState::create(std::move(deps), wc::WebChatLimits{SOCKETS, SOCKETS});
    vellomar::net::Router chat_routes;
    chat_routes.websocket(std::string(wc::CHAT_PATH), chat->handler());

    gs::RouterParts parts;
    parts.channels.push_back(std::move(chat_routes));
    auto port = parts.listening_port;
    asio::co_spawn(rt.io(), vellomar::test::serve_router(rt.io().get_executor(), state, std::move(parts), wait_forever(stop)),
                   asio::detached);
    while (port->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string chat_message = R"({"type":"user_message","content":"ping"})";
    const std::string connect = R"({"type":"req","id":"c","method":"connect","params":{"token":"bench-token"}})";
    const std::string request = R"({"type":"req","id":"1","method":"logs.unsubscribe","params":{}})";
    // Paired runs, the order alternating, so that a change in machine load hits both sides alike.
    int pairs = 4;
    if (const char* n = std::getenv("VELLOMAR_BENCH_WEBCHAT_PAIRS"); n && std::atoi(n) > 0) pairs = std::atoi(n);
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        std::vector<double> chat_times, dash_times;
        auto run_chat = [&] { chat_times = run_sockets(port->load(), "/ws/chat", "", chat_message, true); };
        auto run_dash = [&] { dash_times = run_sockets(port->load(), "/ws", connect, request, false); };
        if (i % 2 == 0) run_chat(), run_dash();
        else run_dash(), run_chat();
        ratios.push_back(at(dash_times, 0.99) > 0 ? at(chat_times, 0.99) / at(dash_times, 0.99) : 0);
        std::printf("pass %d: webchat median %.1f us p99 %.1f us; dashboard median %.1f us p99 %.1f us; p99 ratio %.2fx\n", i + 1,
                    at(chat_times, 0.5), at(chat_times, 0.99), at(dash_times, 0.5), at(dash_times, 0.99), ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("webchat/dashboard p99 round trip (%d sockets x %d messages): median %.2fx over %d pairs (range %.2fx-%.2fx; "
                "aim: at most 1.5x)\n",
                SOCKETS, MESSAGES, at(ratios, 0.5), pairs, ratios.front(), ratios.back());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::fflush(stdout);
    std::_Exit(0);
}
