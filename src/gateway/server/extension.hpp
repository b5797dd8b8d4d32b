// The gateway's plug-in point: extra HTTP routes, and a first look at every dashboard method.
#pragma once

#include "auth/acl.hpp"
#include "gateway/server/protocol.hpp"
#include "net/router.hpp"

#include <optional>
#include <string>

namespace vellomar::gateway::server {

class GatewayExtension {
public:
    virtual ~GatewayExtension() = default;
    virtual std::string name() const { return "Vellomar"; }
    // A frame answers the method instead of the gateway's own table, before any access check.
    virtual boost::asio::awaitable<std::optional<WsFrame>> handle_method(std::string method, nlohmann::json params,
                                                                         auth::UserContext user) {
        (void)method;
        (void)params;
        (void)user;
        co_return std::nullopt;
    }
    // Asked once while the router is built.
    virtual std::optional<net::Router> extra_routes() { return std::nullopt; }
};

class NullExtension final : public GatewayExtension {};

}  // namespace vellomar::gateway::server
