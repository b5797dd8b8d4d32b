// The gateway's one HTTP router: the account, WebSocket, health, metrics,
// status, OAuth and reliability routes, the discovery cards, optional routes of other parts
// (web chat, federation, LINE, the extension) and the dashboard as the fallback.
#pragma once

#include "core/error.hpp"
#include "core/milestone.hpp"
#include "net/server.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::server {

struct AppState;

struct RouterParts {
    std::string version;  // the running program's version text
    // Routes of other parts, merged in this order before the extension's and the dashboard's:
    // every registered chat channel's (ChannelRegistry::routes), then federation's.
    std::vector<net::Router> channels;
    std::optional<net::Router> federation;
    // When given, every route but /health and /ready answers 503 until it is true: the server
    // accepts as soon as the socket is bound, before the state the other routes read has been
    // filled in.
    std::shared_ptr<std::atomic<bool>> ready;
    // When given with `ready` and `serving`: the dashboard's page, its sign-in (/api/login,
    // /api/refresh, /api/me), /metrics and /api/runtime/status serve once `sign_in` is true, and
    // every other route (but /health and /ready) then takes its request and waits for `serving`,
    // reached once `ready` is true or the start has stopped (then it answers 503).
    std::shared_ptr<std::atomic<bool>> sign_in;
    std::optional<core::Milestone> serving;
    // When given with `sign_in`: reached once a sign-in route has answered while the start was
    // still under way, which the start's later steps let go first.
    std::optional<core::Milestone> sign_in_answered;
    // Set once the socket is bound; the agent card names it.
    std::shared_ptr<std::atomic<std::uint16_t>> listening_port = std::make_shared<std::atomic<std::uint16_t>>(0);
};

net::Router compose_router(std::shared_ptr<AppState> state, RouterParts parts);

}  // namespace vellomar::gateway::server
