// Dashboard method round trips on one WebSocket session of a gateway router on 127.0.0.1: `ping`
// from the method table beside `bench.echo`, which an extension answers before the table is
// consulted (the floor of a round trip through the session), and `agents.status` on the 200-agent
// home. Then `agents.list` over that home (a rescan on every call) beside a bare
// AgentRegistry::scan of the same tree.
#include <benchmark/benchmark.h>

#include "agent/agent_registry.hpp"
#include "agent_home.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/server/gateway_router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace {

namespace gs = vellomar::gateway::server;
namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;

struct EchoExtension : gs::GatewayExtension {
    asio::awaitable<std::optional<gs::WsFrame>> handle_method(std::string method, json params, vellomar::auth::UserContext) override {
        if (method == "bench.echo") co_return gs::WsFrame::ok_response("", std::move(params));
        co_return std::nullopt;
    }
};

// A gateway router on a free loopback port over the 200-agent home, entered with a static token.
class Gateway {
public:
    explicit Gateway(const std::filesystem::path& home) {
        state_->auth = gs::AuthManager(std::string("bench-token"));
        state_->dispatch = vellomar::gateway::handlers::dispatch;
        state_->event_tx = gs::Broadcast::create();
        state_->home = home;
        state_->extension = std::make_shared<EchoExtension>();
        auto db = vellomar::auth::UserDb::open(home / "users.db");
        if (!db) std::abort();
        state_->user_db = *db;
        auto jwt = vellomar::auth::JwtConfig::from_secret(std::string(48, 'k'));
        state_->jwt_config = std::make_shared<vellomar::auth::JwtConfig>(*jwt);
        gs::RouterParts parts;
        parts.version = "bench";
        auto port = parts.listening_port;
        auto wait_for = [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
            co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(rt_.io(), gs::serve_gateway(rt_.io().get_executor(), state_, std::move(parts), "127.0.0.1", 0, wait_for(stop_)),
                       [this](std::exception_ptr, vellomar::core::Result<void>) { done_.set_value(); });
        while (port->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        port_ = port->load();
    }
    ~Gateway() {
        asio::post(rt_.io(), [t = stop_] { t->cancel(); });
        done_.get_future().wait();
    }
    std::uint16_t port() const { return port_; }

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
        if (!call("connect", json{{"token", "bench-token"}})) std::abort();
    }
    // True when the answer is a success.
    bool call(std::string_view method, const json& params) {
        ws_.write(asio::buffer(json{{"type", "req"}, {"id", "1"}, {"method", method}, {"params", params}}.dump()));
        buffer_.clear();
        ws_.read(buffer_);
        return json::parse(beast::buffers_to_string(buffer_.data())).value("ok", false);
    }

private:
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

struct Fixture {
    bench_home::Home home;
    Gateway gateway{home.agents().parent_path()};
    Session session{gateway.port()};
};

Fixture& fixture() {
    vellomar::log::set_filter(*vellomar::log::Filter::parse("error"));
    static Fixture f;
    return f;
}

void round_trips(benchmark::State& state, std::string_view method, const json& params) {
    auto& f = fixture();
    for (auto _ : state)
        if (!f.session.call(method, params)) state.SkipWithError("the method failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_EchoByExtension(benchmark::State& state) { round_trips(state, "bench.echo", json{{"n", 1}}); }
void BM_Ping(benchmark::State& state) { round_trips(state, "ping", json::object()); }
void BM_AgentsStatus(benchmark::State& state) { round_trips(state, "agents.status", json{{"agent_id", "agent7"}}); }
void BM_AgentsList(benchmark::State& state) { round_trips(state, "agents.list", json::object()); }

void BM_RegistryScanSameHome(benchmark::State& state) {
    auto& f = fixture();
    vellomar::agent::AgentRegistry registry(f.home.agents());
    for (auto _ : state)
        if (!registry.scan()) state.SkipWithError("scan failed");
}

BENCHMARK(BM_EchoByExtension);
BENCHMARK(BM_Ping);
BENCHMARK(BM_AgentsStatus);
BENCHMARK(BM_AgentsList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryScanSameHome)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
