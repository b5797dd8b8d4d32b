#include "gateway/server/gateway_router.hpp"
#include "gateway/server/app_state.hpp"

#include "core/async.hpp"
#include "gateway/server/dashboard.hpp"
#include "gateway/server/extension.hpp"
#include "gateway/server/endpoints.hpp"
#include "gateway/server/ws_session.hpp"

namespace vellomar::gateway::server {

namespace {
net::HttpResponse starting() {
    auto response = net::HttpResponse::text(503, "Gateway is starting");
    response.headers.emplace_back("Retry-After", "1");
    return response;
}

// What a sign-in needs: the dashboard's page and assets (the fallback has no pattern), the
// account routes, and the status routes that read only the metrics.
bool serves_sign_in(std::string_view pattern) {
    for (std::string_view early : {"", "/assets/{*path}", "/api/login", "/api/refresh", "/api/me", "/metrics",
                                   "/api/runtime/status"})
        if (pattern == early) return true;
    return false;
}

// The start's two flags, as a route sees them.
struct StartGate {
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<std::atomic<bool>> sign_in;  // none: the route waits for `ready` alone
    std::optional<core::Milestone> serving;
    std::optional<core::Milestone> answered;  // a sign-in route's, reached by its first answer

    // Whether the route may serve now, after waiting for the rest of the start when it came
    // between the sign-in and the ready flag. Both flags are stored with release once what they
    // cover is complete, so a route that sees one true also sees everything written before it.
    boost::asio::awaitable<bool> open() const {
        if (ready->load(std::memory_order_acquire)) co_return true;
        if (!sign_in || !sign_in->load(std::memory_order_acquire)) co_return false;
        if (!serving) co_return true;
        co_await core::wait_for(*serving);
        co_return ready->load(std::memory_order_acquire);
    }
};

net::Router::Target until_ready(StartGate gate, const net::Router::Route& route) {
    if (route.pattern == "/health" || route.pattern == "/ready") return route.target;
    // The sign-in's routes wait for no more than the sign-in.
    if (gate.sign_in && serves_sign_in(route.pattern)) gate.serving.reset();
    else gate.answered.reset();
    auto open = std::make_shared<const StartGate>(std::move(gate));
    return std::visit(
        [&open](const auto& inner) -> net::Router::Target {
            using T = std::decay_t<decltype(inner)>;
            if constexpr (std::is_same_v<T, net::Handler>) {
                return net::Handler([open, inner](const net::HttpRequest& req, net::RequestContext& ctx)
                                        -> boost::asio::awaitable<net::HttpResponse> {
                    if (!co_await open->open()) co_return starting();
                    auto response = co_await inner(req, ctx);
                    if (open->answered && !open->ready->load(std::memory_order_relaxed)) open->answered->reach();
                    co_return response;
                });
            } else if constexpr (std::is_same_v<T, net::WsHandler>) {
                return net::WsHandler([open, inner](const net::HttpRequest& req, net::RequestContext& ctx)
                                          -> boost::asio::awaitable<net::WsAdmission> {
                    if (!co_await open->open()) {
                        net::WsAdmission refused;
                        refused.refusal = starting();
                        co_return refused;
                    }
                    co_return co_await inner(req, ctx);
                });
            } else {
                // The gateway serves no event stream; one added later would start before the state
                // it reads exists, so it waits for the start instead.
                return net::SseHandler([ready = open->ready, inner](const net::HttpRequest& req, net::RequestContext& ctx,
                                                                    net::SseWriter& writer) -> boost::asio::awaitable<void> {
                    while (!ready->load(std::memory_order_acquire))
                        co_await core::sleep_for(std::chrono::milliseconds(5), std::stop_token{});
                    co_await inner(req, ctx, writer);
                });
            }
        },
        route.target);
}
}  // namespace

net::Router compose_router(std::shared_ptr<AppState> state, RouterParts parts) {
    if (parts.listening_port) state->listening_port = parts.listening_port;
    net::Router account;
    account.post("/api/login", handle_login(state));
    account.post("/api/refresh", handle_refresh(state));
    account.get("/api/me", handle_me(state));

    net::Router main;
    main.websocket("/ws", ws_handler(state));
    main.get("/health", health_handler());
    main.get("/ready", ready_handler(parts.ready, state->users_pending));
    main.get("/metrics", metrics_handler(state->metrics));
    main.get("/api/runtime/status", runtime_status_handler(state->metrics));
    main.get("/api/mcp/oauth/callback", handle_mcp_oauth_callback(state));
    main.get("/api/reliability/summary", handle_reliability_summary_http(state));
    main.merge(std::move(account));
    for (auto& channel : parts.channels) main.merge(std::move(channel));
    if (parts.federation) main.merge(std::move(*parts.federation));
    auto port = parts.listening_port;
    main.get("/.well-known/mcp-server.json", well_known_mcp_server_card(parts.version));
    main.get("/.well-known/agent.json", well_known_agent_card(parts.version, [port] { return port->load(); }));
    if (state->extension)
        if (auto extra = state->extension->extra_routes()) main.merge(std::move(*extra));
    main.merge(dashboard_router());
    if (parts.ready) {
        StartGate gate{parts.ready, parts.sign_in, parts.serving, parts.sign_in_answered};
        main.wrap_targets([&gate](const net::Router::Route& route) { return until_ready(gate, route); });
    }
    return main;
}

}  // namespace vellomar::gateway::server
