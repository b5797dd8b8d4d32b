// The routes of a service that starts after the router was composed and bound. The router holds
// forwarding rows for the routes the service declared; the service fills the handle at its step
// with the real handlers, and until then (and again after its stop) every row answers 503.
#pragma once

#include "net/router.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellomar::gateway::bots {

// One route a service will serve; `websocket` rows are upgrade routes (method GET).
struct DeclaredRoute {
    std::string method;
    std::string pattern;
    bool websocket = false;
    net::RouteOptions options = {};
};

class RouteHandle {
public:
    // `owner` names the service in the 503 answer.
    explicit RouteHandle(std::string owner) : owner_(std::move(owner)) {}

    // The service's routes, with the same patterns it declared. Replaces what was there.
    void fill(net::Router served);
    // Back to answering 503 (the service stopped).
    void clear();
    std::shared_ptr<const net::Router> served() const;
    const std::string& owner() const { return owner_; }

private:
    std::string owner_;
    mutable std::mutex mu_;
    std::shared_ptr<const net::Router> served_;
};

// The answer of a row whose service has not filled its handle: "<owner> is not running".
net::HttpResponse not_running(const RouteHandle& handle);

// The rows the router is composed with: each looks its request up in the handle's router when
// it comes, so the service's handlers are reached without composing the router again.
net::Router forwarding_routes(std::shared_ptr<RouteHandle> handle, const std::vector<DeclaredRoute>& routes);

}  // namespace vellomar::gateway::bots
