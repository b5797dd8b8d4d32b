// Discord gateway figures against a local gateway stand-in (ws:// on 127.0.0.1, one process):
//  1. frames per second one gateway session reads while every message handler sleeps, beside a
//     bare Beast WebSocket client reading the same stream (the same frames from the same server);
//  2. heartbeat lateness while the stand-in pushes 1,000 MESSAGE_CREATE per second and all ten
//     handler permits are held: each beat's gap after the one before, minus the interval.
// Prints one line per figure.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/bots/discord/session.hpp"
#include "gateway/bots/discord/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace discord = vellomar::gateway::bots::discord;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string message_frame(std::uint64_t seq) {
    nlohmann::json d = {
        {"id", std::to_string(1100000000000000000ull + seq)},
        {"channel_id", "1200000000000000000"},
        {"guild_id", "1300000000000000000"},
        {"content", std::string(400, 'x')},
        {"author", {{"id", "1400000000000000000"}, {"username", "someone"}, {"bot", false}}},
        {"mentions", nlohmann::json::array()},
        {"attachments", nlohmann::json::array()},
        {"timestamp", "2026-12-18T00:00:00.000000+00:00"},
    };
    return nlohmann::json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", seq}, {"d", d}}.dump();
}

struct Stream {
    std::size_t frames = 0;
    std::chrono::milliseconds pace{0};  // between frames; 0: as fast as the socket takes them
    std::chrono::milliseconds hold{0};  // keep pushing this long instead of `frames`
    std::uint64_t heartbeat_ms = 3'600'000;
};

// The stand-in: HELLO, waits for the handshake, READY, then the stream of MESSAGE_CREATE; ACKs
// heartbeats and records when they came; closes with 4004 at the end, which stops a session.
class FakeGateway {
public:
    FakeGateway(asio::io_context& io, Stream stream) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), stream_(stream) {
        for (std::size_t i = 0; i < 256; ++i) frames_.push_back(message_frame(i + 2));
        hello_ = nlohmann::json{{"op", 10}, {"d", {{"heartbeat_interval", stream_.heartbeat_ms}}}}.dump();
        asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::vector<Clock::time_point> beats() {
        std::lock_guard lock(mu_);
        return beats_;
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto strand = asio::make_strand(acceptor_.get_executor());
            asio::co_spawn(strand, serve(tcp::socket(strand, tcp::v4(), socket.release())), asio::detached);
        }
    }

    using Outbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;

    asio::awaitable<void> serve(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        try {
            co_await ws.async_accept(asio::use_awaitable);
            ws.text(true);
            co_await ws.async_write(asio::buffer(hello_), asio::use_awaitable);
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, asio::use_awaitable);  // IDENTIFY, or nothing for the bare client
            Outbox outbox(ws.get_executor(), 64);
            bool reader_done = false;
            asio::co_spawn(ws.get_executor(), read_beats(ws, outbox, reader_done), asio::detached);
            const std::string ready = R"({"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":"x"}})";
            co_await ws.async_write(asio::buffer(ready), asio::use_awaitable);
            const auto until = Clock::now() + stream_.hold;
            asio::steady_timer pace(ws.get_executor());
            auto next = Clock::now();
            for (std::size_t i = 0; stream_.hold.count() ? Clock::now() < until : i < stream_.frames; ++i) {
                std::string ack;
                while (outbox.try_receive([&](boost::system::error_code, std::string a) { ack = std::move(a); })) {
                    co_await ws.async_write(asio::buffer(ack), asio::use_awaitable);
                }
                co_await ws.async_write(asio::buffer(frames_[i % frames_.size()]), asio::use_awaitable);
                if (stream_.pace.count()) {
                    next += stream_.pace;
                    pace.expires_at(next);
                    co_await pace.async_wait(asio::use_awaitable);
                }
            }
            co_await ws.async_close(websocket::close_reason(4004), asio::as_tuple(asio::use_awaitable));
            outbox.close();
            // The reader refers to this frame's stream: wait until it has seen the end.
            while (!reader_done) {
                pace.expires_after(1ms);
                co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> read_beats(websocket::stream<tcp::socket>& ws, Outbox& outbox, bool& done) {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                done = true;
                co_return;
            }
            {
                std::lock_guard lock(mu_);
                beats_.push_back(Clock::now());
            }
            outbox.try_send(boost::system::error_code{}, std::string(R"({"op":11})"));
        }
    }

    tcp::acceptor acceptor_;
    Stream stream_;
    std::vector<std::string> frames_;
    std::string hello_;
    std::mutex mu_;
    std::vector<Clock::time_point> beats_;
};

// The reference reader: Beast with nothing of ours, counting frames until the close.
asio::awaitable<std::size_t> bare_client(std::string port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    websocket::stream<tcp::socket> ws(ex);
    auto endpoints = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
    co_await asio::async_connect(ws.next_layer(), endpoints, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/?v=10&encoding=json", asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // HELLO
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string(R"({"op":2,"d":{}})")), asio::use_awaitable);
    std::size_t frames = 0;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        ++frames;
    }
    co_return frames;
}

discord::BotSession bot_for(const std::string& url) {
    discord::BotSession b;
    b.token = "bench";
    b.gateway_url = url + "/?v=10&encoding=json";
    b.label = "discord";
    b.http = std::make_shared<vellomar::net::HttpClient>();
    b.api_base = "http://127.0.0.1:9/api/v10";
    return b;
}

// Runs one session until the stand-in's close stops it; handlers sleep while they hold a permit.
double session_seconds(vellomar::core::Runtime& rt, const std::string& url, std::chrono::milliseconds handler_sleep,
                       std::atomic<std::size_t>& handled) {
    discord::GatewayEnv env;
    env.permits = discord::HandlerPermits::make(rt.io().get_executor());
    env.on_message = [&handled, handler_sleep](discord::EventData) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(handler_sleep);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        ++handled;
    };
    std::stop_source stop;
    const auto started = Clock::now();
    std::promise<void> done;
    asio::co_spawn(rt.io(), discord::gateway_loop(bot_for(url), std::move(env), stop.get_token()),
                   [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void frames_per_second() {
    // Every frame's handler task waits for a permit, so the run keeps FRAMES tasks alive.
    constexpr std::size_t FRAMES = 20'000;
    std::vector<double> ours, bare;
    for (int round = 0; round < 5; ++round) {
        {
            vellomar::core::Runtime rt(2);
            FakeGateway gw(rt.io(), Stream{FRAMES});
            std::atomic<std::size_t> handled{0};
            const double secs = session_seconds(rt, gw.url(), 50ms, handled);
            ours.push_back(static_cast<double>(FRAMES) / secs);
        }
        {
            vellomar::core::Runtime rt(2);
            FakeGateway gw(rt.io(), Stream{FRAMES});
            const auto port = gw.url().substr(gw.url().rfind(':') + 1);
            const auto started = Clock::now();
            const auto n = rt.block_on(bare_client(port));
            bare.push_back(static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - started).count());
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(bare.begin(), bare.end());
    const double o = ours[ours.size() / 2], b = bare[bare.size() / 2];
    // What the session spends on reading each frame into its value tree, which the bare client skips.
    const std::string frame = message_frame(7);
    const auto parse_start = Clock::now();
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < FRAMES; ++i) parsed += discord::parse_payload(frame).has_value();
    const double parse_us = std::chrono::duration<double, std::micro>(Clock::now() - parse_start).count() / static_cast<double>(parsed);
    fmt::print("discord gateway read, {} MESSAGE_CREATE of ~0.7 KB, handlers sleeping: session {:.0f} frames/s, bare Beast {:.0f} "
               "frames/s, {:.0f}% (median of 5); reading one frame into its value tree takes {:.1f} us\n",
               FRAMES, o, b, 100.0 * o / b, parse_us);
}

void heartbeat_lateness() {
    vellomar::core::Runtime rt(2);
    constexpr std::uint64_t INTERVAL_MS = 50;
    FakeGateway gw(rt.io(), Stream{0, 1ms, 10s, INTERVAL_MS});
    std::atomic<std::size_t> handled{0};
    // Every handler holds its permit past the end of the run.
    session_seconds(rt, gw.url(), 60s, handled);
    auto beats = gw.beats();
    std::vector<double> late;
    for (std::size_t i = 1; i < beats.size(); ++i)
        late.push_back(std::chrono::duration<double, std::milli>(beats[i] - beats[i - 1]).count() - static_cast<double>(INTERVAL_MS));
    if (late.empty()) {
        fmt::print("discord heartbeat lateness: no heartbeats seen\n");
        return;
    }
    std::sort(late.begin(), late.end());
    auto at = [&](double q) { return late[std::min(late.size() - 1, static_cast<std::size_t>(q * static_cast<double>(late.size())))]; };
    fmt::print("discord heartbeat lateness at 1,000 MESSAGE_CREATE/s, 10 permits held, {} beats every {} ms: p50 {:.2f} ms, "
               "p99 {:.2f} ms, max {:.2f} ms\n",
               late.size(), INTERVAL_MS, at(0.5), at(0.99), late.back());
}

}  // namespace

int main() {
    vellomar::log::set_filter(vellomar::log::Filter{vellomar::log::Level::Off, {}});
    frames_per_second();
    heartbeat_lateness();
    return 0;
}
