// Health, discovery cards, metrics, runtime status, reliability summary, MCP OAuth callback.
#include "gateway/server/endpoints.hpp"

#include "core/home_lock.hpp"
#include "core/subprocess_guard.hpp"
#include "core/uuid.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/mcp_oauth.hpp"

#include "core/env.hpp"
#include "core/html.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/config_file.hpp"
#include "core/metrics.hpp"
#include "net/jsonrpc.hpp"


#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::server {

namespace {

constexpr std::string_view ENDPOINTS_TARGET = "vellomar_gateway::server";

using nlohmann::json;
using nlohmann::ordered_json;

// The value of a query parameter, refusing a malformed one and one given twice.
std::expected<std::optional<std::string>, net::HttpResponse> single_query(const net::HttpRequest& req, std::string_view name) {
    auto values = req.query_values(name);
    if (!values) return std::unexpected(net::HttpResponse::text(400, "Failed to deserialize query string: invalid percent-encoding"));
    if (values->size() > 1)
        return std::unexpected(net::HttpResponse::text(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name)));
    if (values->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(values->front()));
}

net::HttpResponse oauth_page(std::string body) { return net::HttpResponse::html(200, std::move(body)); }

}  // namespace

net::Handler health_handler() {
    return [](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        auto response = net::HttpResponse::text(200, "ok");
        // Which process answers (`vellomar status` holds it to the home's record), and whether its
        // children are guarded; the body stays what monitors read.
        response.headers.emplace_back(std::string(core::HEALTH_INSTANCE_HEADER), core::process_instance_id());
        response.headers.emplace_back(std::string(core::HEALTH_GUARD_HEADER), core::child_guard::containment());
        co_return response;
    };
}

net::Handler ready_handler(std::shared_ptr<std::atomic<bool>> ready, std::shared_ptr<std::atomic<bool>> users_pending) {
    return [ready, users_pending](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        const bool serving = !ready || ready->load(std::memory_order_acquire);
        if (serving && !users_pending->load(std::memory_order_acquire)) co_return net::HttpResponse::text(200, "ready");
        auto response = net::HttpResponse::text(503, "Gateway is starting");
        response.headers.emplace_back("Retry-After", "1");
        co_return response;
    };
}

net::Handler well_known_mcp_server_card(std::string version) {
    return [version](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        json tools = json::array();
        for (auto [name, description] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"send_message", "Send message to channel"},
                 {"memory_search", "Search agent memory"},
                 {"memory_store", "Store memory entry"},
                 {"execute_program", "Execute PTC script"},
                 {"skill_bank_search", "Search skill bank"},
                 {"session_restore_context", "Restore hidden context"},
                 {"create_agent", "Create sub-agent"},
                 {"send_to_agent", "Delegate to agent"}})
            tools.push_back(json{{"name", name}, {"description", description}});
        json card{{"name", "Vellomar MCP Server"},
                  {"version", version},
                  {"description", "Claude Code extension layer with channel routing, memory, agent orchestration, and local inference"},
                  {"tools", std::move(tools)},
                  {"capabilities", {"memory", "agents", "channels", "inference", "skills", "evolution"}}};
        co_return net::HttpResponse::json(200, card.dump());
    };
}

net::Handler well_known_agent_card(std::string version, std::function<std::uint16_t()> listening_port) {
    return [version, listening_port](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        // The number as the gateway's start reads it: "+28912" names 28912, and text that is no
        // port leaves the one the gateway listens on.
        const auto named = core::env::text("VELLOMAR_PORT");
        const auto parsed = named ? core::parse_port(*named) : std::nullopt;
        const auto port = std::to_string(parsed && *parsed != 0 ? *parsed : listening_port());
        json skills = json::array();
        for (auto [name, description, tag] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
                 {"chat", "Multi-turn conversation", "conversation"},
                 {"channel_messaging", "Telegram/LINE/Discord messaging", "messaging"},
                 {"memory", "Search and store memories", "memory"}})
            skills.push_back(json{{"name", name}, {"description", description}, {"tags", {tag}}});
        json card{{"name", "Vellomar Agent"},
                  {"description", "AI agent with channel routing, memory, and self-evolution"},
                  {"url", "http://localhost:" + port},
                  {"version", version},
                  {"capabilities", {{"streaming", true}, {"multi_turn", true}, {"tool_use", true}}},
                  {"skills", std::move(skills)}};
        co_return net::HttpResponse::json(200, card.dump());
    };
}

net::Handler metrics_handler(std::shared_ptr<const core::MetricsRegistry> metrics) {
    return [metrics](const net::HttpRequest&, net::RequestContext& ctx) -> boost::asio::awaitable<net::HttpResponse> {
        if (!ctx.loopback) co_return net::HttpResponse::text(403, "Metrics only available from localhost");
        co_return net::HttpResponse(200, {{"content-type", "text/plain; version=0.0.4; charset=utf-8"}}, metrics->render());
    };
}

net::Handler runtime_status_handler(std::shared_ptr<const core::MetricsRegistry> metrics) {
    return [metrics](const net::HttpRequest&, net::RequestContext& ctx) -> boost::asio::awaitable<net::HttpResponse> {
        if (!ctx.loopback) co_return net::HttpResponse::text(403, "Runtime status only available from localhost");
        const auto& m = *metrics;
        auto live = m.live_readings();
        auto c = [](const core::MetricsRegistry::Counter& x) { return x.load(std::memory_order_relaxed); };
        const std::uint64_t sum = m.pty_invoke_duration.sum_ms.load(std::memory_order_relaxed);
        const std::uint64_t count = m.pty_invoke_duration.count();
        ordered_json s;
        s["transport"] = c(m.pty_managed_worker_active) > 0 ? "managed_worker" : "in_process";
        s["kill_switch_active"] = core::env::truthy("VELLOMAR_DISABLE_PTY_POOL");
        s["retry_disabled"] = core::env::truthy("VELLOMAR_PTY_DISABLE_RETRY");
        ordered_json sessions;
        sessions["active"] = live.pty_pool_sessions ? live.pty_pool_sessions() : 0;
        sessions["spawned_total"] = c(m.pty_acquires_spawn);
        sessions["cache_hits_total"] = c(m.pty_acquires_cache_hit);
        sessions["evicted_idle_total"] = c(m.pty_evicted_idle);
        sessions["evicted_unhealthy_total"] = c(m.pty_evicted_unhealthy);
        sessions["evicted_shutdown_total"] = c(m.pty_evicted_shutdown);
        s["sessions"] = std::move(sessions);
        ordered_json invokes;
        invokes["ok_total"] = c(m.pty_invokes[0]);
        invokes["empty_payload_total"] = c(m.pty_invokes[1]);
        invokes["error_total"] = c(m.pty_invokes[2]);
        invokes["timeout_total"] = c(m.pty_invokes[3]);
        invokes["duration_ms_sum"] = sum;
        invokes["duration_ms_count"] = count;
        invokes["duration_ms_avg"] = count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
        s["invokes"] = std::move(invokes);
        ordered_json worker;
        worker["health_misses_total"] = c(m.worker_health_misses);
        worker["restarts_total"] = c(m.worker_restarts);
        s["worker"] = std::move(worker);
        co_return net::HttpResponse::json(200, s.dump());
    };
}

net::Handler handle_reliability_summary_http(std::shared_ptr<AppState> state) {
    return [state](const net::HttpRequest& req, net::RequestContext& ctx) -> boost::asio::awaitable<net::HttpResponse> {
        // The scores describe how agents behave: local callers only, like /metrics.
        if (!ctx.loopback) co_return net::HttpResponse::text(403, "Reliability summary only available from localhost");
        auto agent = single_query(req, "agent_id");
        if (!agent) co_return std::move(agent.error());
        auto window = single_query(req, "window_days");
        if (!window) co_return std::move(window.error());
        std::uint32_t days = 7;
        if (*window) {
            const auto& w = **window;
            std::uint64_t v = 0;
            bool ok = !w.empty() && w.size() <= 10 && std::all_of(w.begin(), w.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            if (ok) v = std::stoull(w);
            if (!ok || v > UINT32_MAX)
                co_return net::HttpResponse::text(400, "Failed to deserialize query string: window_days: invalid digit found in string");
            days = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, 365));
        }
        if (!*agent || (*agent)->empty()) co_return json_error(200, "agent_id query parameter is required");
        if (!state->reliability) co_return json_error(200, "audit index unavailable: not configured");
        auto fn = state->reliability;
        auto home = state->home;
        auto id = **agent;
        auto run = [fn, home, id, days] { return fn(home, id, days); };
        auto summary = co_await core::on_blocking_pool(std::move(run));
        if (!summary) co_return json_error(200, summary.error());
        json body;
        try {
            body = json::parse(*summary);  // re-written with its keys in ascending order
        } catch (const json::exception& e) {
            co_return json_error(200, fmt::format("reliability computation failed: {}", e.what()));
        }
        co_return net::HttpResponse::json(200, body.dump());
    };
}

net::Handler handle_mcp_oauth_callback(std::shared_ptr<AppState> state) {
    return [state](const net::HttpRequest& req, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        auto code = single_query(req, "code");
        if (!code) co_return std::move(code.error());
        auto st = single_query(req, "state");
        if (!st) co_return std::move(st.error());
        if (!*code) co_return net::HttpResponse::text(400, "Failed to deserialize query string: missing field `code`");
        if (!*st) co_return net::HttpResponse::text(400, "Failed to deserialize query string: missing field `state`");

        auto flow = state->pending_oauth->take(**st, state->clock());
        if (!flow) {
            log::warn(ENDPOINTS_TARGET, "MCP OAuth callback with unknown state parameter");
            co_return oauth_page(
                "<html><body><h2>Authentication failed</h2><p>Unknown or expired OAuth state. Please try again from "
                "the dashboard.</p></body></html>");
        }
        const auto& cfg = flow->config;
        McpOAuthConfig exchange_cfg = cfg;
        std::string code_text = **code;
        std::string verifier = flow->code_verifier;
        auto exchanged = co_await exchange_code(state->http, std::move(exchange_cfg), std::move(code_text), std::move(verifier));
        if (!exchanged) {
            log::emit(log::Level::Warn, ENDPOINTS_TARGET, "MCP OAuth token exchange failed",
                      {{"provider", cfg.provider_id}, {"error", exchanged.error()}});
            co_return oauth_page(fmt::format("<html><body><h2>Authentication failed</h2><p>Token exchange error: {}</p><p>Please "
                                             "close this window and try again.</p></body></html>",
                                             core::html_escape(exchanged.error())));
        }
        auto store = state->oauth_tokens;
        auto save = [store, token = std::move(*exchanged)]() -> std::expected<void, std::string> {
            if (!store) return std::unexpected(std::string("token store not initialized"));
            return store->upsert_token(token);
        };
        auto saved = co_await core::on_blocking_pool(std::move(save));
        if (!saved) {
            log::emit(log::Level::Warn, ENDPOINTS_TARGET, "Failed to save MCP OAuth token", {{"error", saved.error()}});
            co_return oauth_page(fmt::format("<html><body><h2>Authentication failed</h2><p>Failed to save token: {}</p></body></html>",
                                             core::html_escape(saved.error())));
        }
        log::emit(log::Level::Info, ENDPOINTS_TARGET, "MCP OAuth authentication successful", {{"provider", cfg.provider_id}});
        co_return oauth_page(
            "<html><body style=\"font-family: system-ui, sans-serif; display: flex; justify-content: center; align-items: "
            "center; height: 100vh; margin: 0; background: #fafaf9;\"><div style=\"text-align: center;\"><h2 style=\"color: "
            "#1c1917;\">Authentication Successful</h2><p style=\"color: #78716c;\">You can close this window and return to "
            "the dashboard.</p></div></body></html>");
    };
}

}  // namespace vellomar::gateway::server
