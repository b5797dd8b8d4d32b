#include "gateway/server/app_state.hpp"

namespace vellomar::gateway::server {

void AppState::use_clock(MonoClock c) {
    clock = c;
    ws_limiter = std::make_unique<RateLimiter>(RateLimiter::WS, c);
    login_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN, c);
    refresh_limiter = std::make_unique<RateLimiter>(RateLimiter::REFRESH, c);
}

}  // namespace vellomar::gateway::server
