// The state the gateway's own endpoints share: authenticator, the method table's entry point,
// the two broadcast channels, users database and token settings, the rate limiters, the pending
// OAuth flows, and the records of what each dashboard method family reads beyond them
// (`families`, one record per family). Built once by the router composition.
#pragma once

#include "core/metrics.hpp"
#include "core/milestone.hpp"
#include "gateway/server/auth.hpp"
#include "gateway/server/channel_status.hpp"
#include "gateway/server/family_records.hpp"
#include "gateway/server/oauth_tokens.hpp"
#include "gateway/server/rate_limit.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vellomar::auth {
class UserDb;
class JwtConfig;
}

namespace vellomar::gateway::server {

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 64;

struct AppState;
struct MethodOutcome;  // gateway/server/protocol.hpp
class Broadcast;
class GatewayExtension;

// The dashboard method table (gateway/handlers): looks the method up once, applies its gate and
// runs it. It never fails outward.
using MethodDispatch = boost::asio::awaitable<MethodOutcome> (*)(AppState& state, std::string method,
                                                                 nlohmann::json params, auth::UserContext user);

// The reliability summary of an agent over a window of days, as a JSON object text, or the
// error text the endpoint answers with. Blocking: the endpoint runs it on the blocking pool.
using ReliabilitySummaryFn = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& home, const std::string& agent_id, std::uint32_t window_days)>;

struct SessionTiming {
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds ping_interval{30'000};
    std::chrono::milliseconds pong_timeout{60'000};
};

struct AppState {
    AuthManager auth;
    MethodDispatch dispatch = nullptr;
    std::shared_ptr<Broadcast> log_tx;
    std::shared_ptr<Broadcast> event_tx;
    // What /metrics and /api/runtime/status show: the gateway's own registry (the start hands its
    // context's), else this state's.
    std::shared_ptr<core::MetricsRegistry> metrics = std::make_shared<core::MetricsRegistry>();
    // What the chat bots report of their connections; the reply context shares it.
    std::shared_ptr<ChannelStatusMap> channel_status = std::make_shared<ChannelStatusMap>();
    std::shared_ptr<auth::UserDb> user_db;
    std::shared_ptr<auth::JwtConfig> jwt_config;
    // True while a first start is still hashing the default administrator's password off the
    // start path: a sign-in then answers 503 with Retry-After rather than a wrong "invalid".
    std::shared_ptr<std::atomic<bool>> users_pending = std::make_shared<std::atomic<bool>>(false);

    std::filesystem::path home;
    // The port the gateway listens on once bound (the router shares its own); 0 before.
    std::shared_ptr<std::atomic<std::uint16_t>> listening_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    // The version the handshake methods report.
    std::string version;
    // What each method family reads beyond this state (gateway/handlers/<family>_deps.hpp): put by
    // handlers::fill_state and the assembly before the state serves.
    FamilyRecords families;
    // Reached once the board's step has run (whether its stores opened or not): it opens after
    // the ready flag, and a board call waits for it. None: the board is as it will stay.
    std::optional<core::Milestone> board_opening;
    // None: every method goes to the gateway's own table.
    std::shared_ptr<GatewayExtension> extension;
    std::shared_ptr<PendingOAuthTable> pending_oauth = std::make_shared<PendingOAuthTable>();
    // <home>/mcp-oauth-tokens.json, set by handlers::fill_state.
    std::shared_ptr<OAuthTokenStore> oauth_tokens;
    net::HttpClient http;
    ReliabilitySummaryFn reliability;

    MonoClock clock = core::system_mono_clock();
    std::unique_ptr<RateLimiter> ws_limiter = std::make_unique<RateLimiter>(RateLimiter::WS);
    std::unique_ptr<RateLimiter> login_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN);
    std::unique_ptr<RateLimiter> login_address_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN_ADDRESS);
    std::unique_ptr<RateLimiter> refresh_limiter = std::make_unique<RateLimiter>(RateLimiter::REFRESH);
    SessionTiming timing;

    // Limiters that read the state's clock (tests move it).
    void use_clock(MonoClock c);
};

// Sends the event frame to every dashboard connected now; dropped when the event channel is not
// attached yet or nobody listens. Never fails.
void broadcast_event(const AppState& state, std::string name, nlohmann::json payload);

}  // namespace vellomar::gateway::server
