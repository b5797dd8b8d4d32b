/*
 * Lets a router be composed with rows for a service that is not up yet, by having each row look up
 * its real handler when a request comes. fill() and clear() change the service's router under a
 * mutex, served() hands out a shared reference to it, and a forwarding row matches the request
 * again in that router. No router and no match end the same way, in a 503.
 */
#include "gateway/bots/route_handle.hpp"

#include <fmt/core.h>

#include <variant>

namespace vellomar::gateway::bots {

void RouteHandle::fill(net::Router served) {
    // Built before the lock is taken, so a request in served() does not wait for it.
    auto shared = std::make_shared<const net::Router>(std::move(served));
    std::lock_guard lock(mu_);
    served_ = std::move(shared);
}

void RouteHandle::clear() {
    std::lock_guard lock(mu_);
    served_.reset();
}

std::shared_ptr<const net::Router> RouteHandle::served() const {
    std::lock_guard lock(mu_);
    return served_;
}

net::HttpResponse not_running(const RouteHandle& handle) {
    return net::HttpResponse::text(503, fmt::format("{} is not running", handle.owner()));
}

namespace {

// The served router's row for this request, when it has one of the wanted kind.
template <class Target>
const Target* served_target(const net::Router& served, const net::HttpRequest& req) {
    const auto match = served.match(req.method, req.path);
    if (match.route == nullptr) return nullptr;
    // Null too when the row holds the other kind of handler. The pointer reaches into `served`, so
    // the caller must hold that router while using it.
    return std::get_if<Target>(&match.route->target);
}

}  // namespace

net::Router forwarding_routes(std::shared_ptr<RouteHandle> handle, const std::vector<DeclaredRoute>& routes) {
    net::Router router;
    for (const auto& route : routes) {
        if (route.websocket) {
            router.websocket(route.pattern,
                             [handle](const net::HttpRequest& req, net::RequestContext& ctx) -> boost::asio::awaitable<net::WsAdmission> {
                                 // Stays in the coroutine's frame across the await below: a fill()
                                 // or clear() meanwhile drops only the handle's reference, and the
                                 // running handler stays alive.
                                 auto served = handle->served();
                                 const auto* target = served ? served_target<net::WsHandler>(*served, req) : nullptr;
                                 if (target == nullptr) {
                                     net::WsAdmission refused;
                                     refused.refusal = not_running(*handle);
                                     co_return refused;
                                 }
                                 co_return co_await (*target)(req, ctx);
                             });
            continue;
        }
        router.add(route.method, route.pattern,
                   [handle](const net::HttpRequest& req, net::RequestContext& ctx) -> boost::asio::awaitable<net::HttpResponse> {
                       auto served = handle->served();
                       const auto* target = served ? served_target<net::Handler>(*served, req) : nullptr;
                       if (target == nullptr) co_return not_running(*handle);
                       co_return co_await (*target)(req, ctx);
                   },
                   route.options);
    }
    return router;
}

}  // namespace vellomar::gateway::bots
