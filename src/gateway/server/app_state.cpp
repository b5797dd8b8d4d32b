#include "gateway/server/app_state.hpp"

#include "core/log.hpp"

namespace vellomar::gateway::server {

namespace {
constexpr std::string_view APP_STATE_TARGET = "vellomar_gateway::server";
}

void AppState::use_clock(MonoClock c) {
    clock = c;
    ws_limiter = std::make_unique<RateLimiter>(RateLimiter::WS, c);
    login_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN, c);
    refresh_limiter = std::make_unique<RateLimiter>(RateLimiter::REFRESH, c);
}

namespace {

// The least severe level that reaches the live log, so the dashboard can say what it shows.
std::string_view shown_log_level() {
    using log::Level;
    for (auto level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        if (log::enabled(level, "vellomar")) return log::level_name(level);
    return log::level_name(Level::Off);
}

}  // namespace

MethodDispatch basic_dispatch(std::shared_ptr<GatewayExtension> extension) {
    return [extension](std::string method, nlohmann::json params, auth::UserContext user) -> boost::asio::awaitable<WsFrame> {
        if (extension) {
            auto answered = co_await extension->handle_method(method, params, user);
            if (answered) co_return std::move(*answered);
        }
        auto filter = params.is_object() && params.contains("filter") && params["filter"].is_string()
                          ? params["filter"].get<std::string>()
                          : std::string("*");
        if (method == "logs.subscribe") {
            if (!auth::require_role(user, auth::UserRole::Manager))
                co_return WsFrame::error_response("", std::string(auth::PERMISSION_DENIED));
            log::info(APP_STATE_TARGET, "logs.subscribe activated — WebSocket push enabled for this connection");
            co_return WsFrame::ok_response(
                "", nlohmann::json{{"success", true},
                                   {"subscribed", true},
                                   {"filter", filter},
                                   {"level", shown_log_level()},
                                   {"message", "Log push active — events will stream on this WebSocket connection"}});
        }
        if (method == "logs.unsubscribe") {
            log::info(APP_STATE_TARGET, "logs.unsubscribe — WebSocket push disabled for this connection");
            co_return WsFrame::ok_response("", nlohmann::json{{"success", true}, {"subscribed", false}, {"filter", filter}});
        }
        co_return WsFrame::error_response("", fmt::format("unknown method: {}", method));
    };
}

}  // namespace vellomar::gateway::server
