// Dashboard method round trips on one WebSocket session of a gateway router on 127.0.0.1: `ping`
// from the method table beside `bench.echo`, which an extension answers before the table is
// consulted (the floor of a round trip through the session), and `agents.status` on the 200-agent
// home. Then `agents.list` over that home (a rescan on every call) beside a bare
// AgentRegistry::scan of the same tree.
#include <benchmark/benchmark.h>

#include "agent/agent_registry.hpp"
#include "agent_home.hpp"
#include "core/log.hpp"
#include "gateway/server/extension.hpp"
#include "ws_gateway.hpp"

#include <nlohmann/json.hpp>

namespace {

namespace gs = vellomar::gateway::server;
namespace asio = boost::asio;
using nlohmann::json;

struct EchoExtension : gs::GatewayExtension {
    asio::awaitable<std::optional<gs::WsFrame>> handle_method(std::string method, json params, vellomar::auth::UserContext) override {
        if (method == "bench.echo") co_return gs::WsFrame::ok_response("", std::move(params));
        co_return std::nullopt;
    }
};

struct Fixture {
    bench_home::Home home;
    bench_ws::Gateway gateway{home.agents().parent_path(),
                              [](gs::AppState& state) { state.extension = std::make_shared<EchoExtension>(); }};
    bench_ws::Session session{gateway.port()};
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
