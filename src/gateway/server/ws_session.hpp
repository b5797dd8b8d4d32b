// GET /ws: admission (rate limit, local Origin), the login handshake and the frame loop of a
// dashboard WebSocket session.
#pragma once

#include "net/websocket.hpp"

#include <memory>
#include <string_view>

namespace vellomar::gateway::server {

struct AppState;

// An Origin header is accepted when it is absent, not visible ASCII, or
// http(s)://127.0.0.1|localhost with an optional decimal port.
bool is_local_origin(std::string_view origin);

net::WsHandler ws_handler(std::shared_ptr<AppState> state);

}  // namespace vellomar::gateway::server
