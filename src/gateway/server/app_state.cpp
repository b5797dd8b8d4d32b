/*
 * Publishes dashboard events as encoded frames and puts the state's four rate limiters on a chosen
 * clock.
 */
#include "gateway/server/app_state.hpp"

#include "gateway/server/broadcast.hpp"
#include "gateway/server/protocol.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::server {

// Each limiter is replaced, not adjusted: what the old one had counted is gone, and a reference to
// it dangles.
void AppState::use_clock(MonoClock c) {
    clock = c;
    ws_limiter = std::make_unique<RateLimiter>(RateLimiter::WS, c);
    login_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN, c);
    login_address_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN_ADDRESS, c);
    refresh_limiter = std::make_unique<RateLimiter>(RateLimiter::REFRESH, c);
}

void broadcast_event(const AppState& state, std::string name, nlohmann::json payload) {
    if (state.event_tx) state.event_tx->publish(WsFrame::event(std::move(name), std::move(payload)).encode());
}

}  // namespace vellomar::gateway::server
