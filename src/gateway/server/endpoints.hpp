// The gateway's plain HTTP endpoints: sign-in and tokens, health and discovery cards, metrics,
// runtime status, reliability summary and the MCP OAuth callback. Each takes the shared state
// it needs and returns a handler for the router.
#pragma once

#include "net/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::core {
struct MetricsRegistry;
}

namespace vellomar::gateway::server {

struct AppState;

// The JSON body reader in front of handlers that take a JSON object: 415 without a JSON content
// type, 400 for text that is not JSON, 422 for a required string member that is missing or
// not a string. The refusals are plain text.
std::expected<nlohmann::json, net::HttpResponse> read_json_body(const net::HttpRequest& req,
                                                                std::initializer_list<std::string_view> required);

// {"error": text} with the JSON content type.
net::HttpResponse json_error(int status, std::string_view text);

// The users.db audit action of a password change (its target is the user whose password changed);
// a refresh token issued before the user's latest one no longer renews.
inline constexpr std::string_view PASSWORD_CHANGE_ACTION = "user.password_change";

net::Handler handle_login(std::shared_ptr<AppState> state);
net::Handler handle_refresh(std::shared_ptr<AppState> state);
net::Handler handle_me(std::shared_ptr<AppState> state);

// "/health" says the process is alive (it answers from the bind on); "/ready" says every route
// serves and a sign-in works: 200 once the start has set the flag (or when there is none) and
// the default administrator exists, else 503.
net::Handler health_handler();
net::Handler ready_handler(std::shared_ptr<std::atomic<bool>> ready, std::shared_ptr<std::atomic<bool>> users_pending);
// The port in the agent card is the one the gateway listens on, unless VELLOMAR_PORT names
// another valid port.
// `version` is the running program's version text (VELLOMAR_VERSION when set).
net::Handler well_known_agent_card(std::string version, std::function<std::uint16_t()> listening_port);
net::Handler well_known_mcp_server_card(std::string version);

net::Handler metrics_handler(std::shared_ptr<const core::MetricsRegistry> metrics);
net::Handler runtime_status_handler(std::shared_ptr<const core::MetricsRegistry> metrics);
net::Handler handle_reliability_summary_http(std::shared_ptr<AppState> state);
net::Handler handle_mcp_oauth_callback(std::shared_ptr<AppState> state);

}  // namespace vellomar::gateway::server
