// The gateway's own server across the start: the socket bound first, the dashboard's log and
// event channels, and serving until the stop signal.
#include "gateway/assembly/steps.hpp"

#include "cli_runtime/worker_supervisor.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/bots/webchat/webchat.hpp"
#include "gateway/federation/federation.hpp"
#include "gateway/handlers/accounts_deps.hpp"
#include "gateway/handlers/agents_deps.hpp"
#include "gateway/handlers/analytics_deps.hpp"
#include "gateway/handlers/delegate_deps.hpp"
#include "gateway/handlers/redaction_deps.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/handlers/wiki_deps.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/extension.hpp"
#include "gateway/server/gateway_router.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/shutdown.hpp"
#include "memory/wiki/trust_store.hpp"
#include "net/server.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>

#include <chrono>

namespace vellomar::gateway::assembly {

namespace {

// How long the start after the sign-in flag waits for a first sign-in answer.
constexpr std::chrono::milliseconds FIRST_ANSWER_WAIT{2};

bool is_loopback(const std::string& bind) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(bind, ec);
    return !ec && address.is_loopback();
}

boost::asio::awaitable<void> until_stopped(std::stop_token stop) {
    while (!stop.stop_requested()) co_await core::sleep_for(std::chrono::hours(1), stop);
}

}  // namespace

// The socket comes first: a gateway that cannot listen must not have started bots, schedulers
// or deleted anything on its way to finding out. It accepts from here on, so /health answers
// while the rest starts; every other route answers 503 until the Sign-in step, and those the
// sign-in does not need then wait for the Ready step, once the state they read is filled in.
// Channel routes also answer 503 until their channel's step has run.
StepResult bind_socket(GatewayContext& ctx) {
    auto& p = ctx.params;
    ctx.state = std::make_shared<server::AppState>();
    ctx.state->auth = server::AuthManager(p.auth_token);
    ctx.state->home = p.home;
    ctx.state->version = p.version;
    ctx.state->metrics = ctx.metrics;
    // Every family's record is there before any step publishes into one.
    handlers::put_family_records(*ctx.state);
    auto& records = ctx.state->families;
    auto wiki = records.find<handlers::WikiDeps>();
    wiki->citations = ctx.citations;
    wiki->trust = ctx.trust;
    records.find<handlers::DelegateDeps>()->api_base = ctx.runner->direct_api.base_url();
    records.find<handlers::DelegateDeps>()->ledger = ctx.runner.get();
    ctx.state->extension = p.extension;
    // The board opens after the ready flag: its calls and the turns' task sections wait for it,
    // and a stop ends the wait of those that came too early.
    ctx.state->board_opening = core::Milestone(ctx.stop);
    ctx.runner->prompt.set_task_board_opening(*ctx.state->board_opening);
    auto accounts = records.find<handlers::AccountsDeps>();
    accounts->rotator = [runner = ctx.runner, home = p.home](bool reload) {
        return reload ? runner->rotators.reload_blocking(home) : runner->rotators.get_blocking(home);
    };
    accounts->month_spent_cents = [runner = ctx.runner] { return model::ledger_month_spend_cents(runner->telemetry); };
    accounts->test = [runner = ctx.runner](std::filesystem::path home, std::string account_id)
        -> boost::asio::awaitable<std::expected<std::string, handlers::AccountsDeps::TestFailure>> {
        auto answer = co_await model::test_account(*runner, std::move(home), std::move(account_id));
        if (!answer) co_return std::unexpected(handlers::AccountsDeps::TestFailure{answer.error().text, std::string(agent::debug_name(answer.error().outcome))});
        co_return std::move(*answer);
    };
    // The agent pages show each agent's own spend this month, from the same records the reports read.
    records.find<handlers::AgentsDeps>()->month_spent_cents = [runner = ctx.runner] {
        std::map<std::string, std::uint64_t, std::less<>> cents;
        auto telemetry = runner->telemetry.get();
        if (!telemetry) return cents;
        auto costs = telemetry->month_cost_by_agent();
        if (!costs) {
            log::warn(START_TARGET, "Agent spend unavailable: {}", costs.error());
            return cents;
        }
        for (const auto& [agent, millicents] : *costs) cents.emplace(agent, stores::cents_from_millicents(millicents));
        return cents;
    };
    records.find<handlers::AnalyticsDeps>()->telemetry =
        [runner = ctx.runner]() -> std::expected<std::shared_ptr<stores::CostTelemetry>, std::string> {
        return runner->telemetry.get();
    };
    server::RouterParts parts;
    parts.version = p.version;
    parts.channels = ctx.channels.routes();
    parts.ready = ctx.ready;
    parts.sign_in = ctx.sign_in;
    parts.sign_in_answered = ctx.sign_in_answered;
    ctx.serving = core::Milestone(ctx.stop);
    parts.serving = ctx.serving;
    // The trust store opens at a later step; until then (or for good, when it fails) the route answers 503.
    // A tree lookup unless a sealed secret is set (then one small key file read): no pool hop and
    // no peer parsing before the bind.
    parts.federation = federation::federation_routes([trust = ctx.trust] { return trust->get(); },
                                                     federation::FederationConfig::shared_secret_from_toml(*ctx.config, p.home));
    auto listening = parts.listening_port;
    // Each connection keeps to one of the server's own threads, as many as the io threads. Those
    // made before the ready flag (the start's polls, the first sign-in) run on the io threads
    // instead: no thread is made for them, and none is woken to hand them over.
    auto server_options = p.server;
    if (server_options.connection_threads == 0) server_options.connection_threads = core::default_io_threads();
    server_options.connection_threads_later = true;
    ctx.http = std::make_unique<net::HttpServer>(ctx.executor, server::compose_router(ctx.state, std::move(parts)), server_options);
    const auto address = fmt::format("{}:{}", p.bind, p.port);
    log::info(START_TARGET, "Gateway starting on {}", address);
    auto bound = p.listening ? ctx.http->adopt(std::move(*p.listening)) : co_await ctx.http->bind(address);
    if (!bound) co_return fatal(port_unavailable(bound.error().detail(), p.port, p.bind));
    listening->store(ctx.http->port());
    ctx.http->start_accepting();
    if (!is_loopback(p.bind) && !ctx.state->auth.has_static_token())
        log::warn(START_TARGET,
                  "Gateway listens on {} without a static token: connections from other machines must sign in",
                  address);
    co_return ok();
}

std::string port_unavailable(std::string_view why, std::uint16_t port, std::string_view bind) {
    return fmt::format("{} — port {} on {} is not available; stop what uses it or set VELLOMAR_PORT to another port", why, port,
                       bind);
}

// A start that fails after the bind closes the socket and the connections it accepted.
StepStop close_socket(GatewayContext& ctx) {
    if (ctx.http) co_await ctx.http->stop();
}

StepResult open_log_channel(GatewayContext& ctx) {
    ctx.log_feed = std::make_unique<server::LogFeed>();
    ctx.state->log_tx = ctx.log_feed->channel();
    co_return ok();
}

StepResult open_event_channel(GatewayContext& ctx) {
    ctx.state->event_tx = server::Broadcast::create();
    ctx.services_ctx.event_tx = ctx.state->event_tx;
    co_return ok();
}

// From here the dashboard's page and its sign-in work: what they read (users.db, the token key,
// the sign-in limits, the metrics) is set before the flag, which is stored with release. The
// other routes take their requests from here on and wait for the Ready step.
// The rest of the start then waits for the first of those answers, briefly: on two cores the
// steps, stores and threads that follow the flag took the CPU from it (the first answer came
// 0.6-1.1 ms after the flag, against 0.3 ms when nothing else ran). A start that nobody asks
// anything of meanwhile goes on after the bound.
StepResult open_sign_in(GatewayContext& ctx) {
    ctx.sign_in->store(true, std::memory_order_release);
    (void)co_await core::wait_for(ctx.sign_in_answered, FIRST_ANSWER_WAIT, ctx.stop);
    if (ctx.openings) sign_in_reached(*ctx.openings);
    co_return ok();
}

// From here every route serves. What opens after this step (the wiki trust store with the
// federation routes, prediction rehydration, the soul evolution loop, the dispatcher) answers
// 503 or its "not yet" until its own step has run, and publishes what it opens atomically. Every
// plain member of the routes' state is set before the flag, which is stored with release; the
// routes that waited for it resume once `serving` is reached, after the flag.
StepResult mark_ready(GatewayContext& ctx) {
    ctx.state->families.find<handlers::RedactionDeps>()->manager = ctx.services_ctx.redaction;
    ctx.ready->store(true, std::memory_order_release);
    if (ctx.serving) ctx.serving->reach();
    ctx.http->start_connection_threads();
    co_return ok();
}

// Serves until the stop signal; the flush runs before the server stops accepting.
StepResult serve(GatewayContext& ctx) {
    server::ShutdownParts shutdown;
    auto prediction = ctx.services.prediction;
    shutdown.flush_user_models = [prediction] { return prediction->flush_all(); };
    shutdown.persist_metacognition = [prediction](const std::filesystem::path& path) {
        return prediction->persist_metacognition(path);
    };
    shutdown.metacognition_path = ctx.params.home / "metacognition.json";
    if (ctx.worker) shutdown.worker_shutdown = [worker = ctx.worker] { return worker->shutdown(); };
    shutdown.wait_for_signal = [stop = ctx.stop] { return until_stopped(stop); };
    co_await ctx.http->serve(server::shutdown_sequence(std::move(shutdown)));
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
