#include "gateway/server/gateway_router.hpp"

#include "core/log.hpp"
#include "gateway/server/dashboard.hpp"
#include "gateway/server/endpoints.hpp"
#include "gateway/server/ws_session.hpp"

namespace vellomar::gateway::server {

namespace {
constexpr std::string_view GATEWAY_ROUTER_TARGET = "vellomar_gateway::server";
}

net::Router compose_router(std::shared_ptr<AppState> state, RouterParts parts) {
    net::Router account;
    account.post("/api/login", handle_login(state));
    account.post("/api/refresh", handle_refresh(state));
    account.get("/api/me", handle_me(state));

    net::Router main;
    main.websocket("/ws", ws_handler(state));
    main.get("/health", health_handler());
    main.get("/metrics", metrics_handler());
    main.get("/api/runtime/status", runtime_status_handler());
    main.get("/api/mcp/oauth/callback", handle_mcp_oauth_callback(state));
    main.get("/api/reliability/summary", handle_reliability_summary_http(state));
    main.merge(std::move(account));
    if (parts.web_chat) main.merge(std::move(*parts.web_chat));
    if (parts.federation) main.merge(std::move(*parts.federation));
    auto port = parts.listening_port;
    main.get("/.well-known/mcp-server.json", well_known_mcp_server_card(parts.version));
    main.get("/.well-known/agent.json", well_known_agent_card(parts.version, [port] { return port->load(); }));
    if (parts.line) main.merge(std::move(*parts.line));
    if (state->extension)
        if (auto extra = state->extension->extra_routes()) main.merge(std::move(*extra));
    main.merge(dashboard_router());
    return main;
}

boost::asio::awaitable<core::Result<void>> serve_gateway(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<AppState> state, RouterParts parts,
                                                         std::string bind, std::uint16_t port,
                                                         boost::asio::awaitable<void> shutdown_trigger,
                                                         net::ServerOptions options) {
    auto listening = parts.listening_port;
    net::HttpServer server(executor, compose_router(std::move(state), std::move(parts)), options);
    auto address = fmt::format("{}:{}", bind, port);
    log::info(GATEWAY_ROUTER_TARGET, "Gateway starting on {}", address);
    auto bound = co_await server.bind(address);
    if (!bound) co_return core::fail(core::Error::gateway(bound.error().detail()));
    listening->store(server.port());
    co_await server.serve(std::move(shutdown_trigger));
    co_return core::Result<void>{};
}

}  // namespace vellomar::gateway::server
