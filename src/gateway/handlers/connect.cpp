// The answers the table gives itself: the handshake names a logged-in connection may send again
// (connect, hello-ok, connect.challenge), ping, the activity subscription every connection already
// has, and the marketplace install that is not offered.
#include "core/uuid.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace connect {

Reply ping(MethodCall&) { return Reply::ok_fixed(R"({"pong":true})"); }

Reply hello(MethodCall& call) {
    const auto& p = call.params.json();
    std::string client = "unknown";
    if (p.is_object())
        if (auto it = p.find("version"); it != p.end() && it->is_string()) client = it->get<std::string>();
    return Reply::ok(nlohmann::json{{"client_version", std::move(client)}, {"status", "connected"}, {"version", call.app.version}});
}

Reply hello_ok(MethodCall&) { return Reply::ok_fixed(R"({"ack":true})"); }

// Not stored or compared with anything: the socket's own login issues the challenges it checks.
Reply challenge(MethodCall&) { return Reply::ok(nlohmann::json{{"challenge", core::uuid_v4()}}); }

Reply activity_subscribe(MethodCall&) {
    return Reply::ok(nlohmann::json{
        {"broadcast_mode", "all_events"},
        {"note", "All authenticated WS clients receive activity events automatically; no per-client filter is in effect."},
        {"subscribed", true}});
}

Reply marketplace_install(MethodCall&) { return Reply::error("Marketplace install is not yet available"); }

constexpr MethodDef ROWS[] = {
    {"ping", Gate::none(), Receives::Nothing, direct(ping)},
    {"connect", Gate::none(), Receives::Params, direct(hello)},
    {"hello-ok", Gate::none(), Receives::Params, direct(hello_ok)},
    {"connect.challenge", Gate::none(), Receives::Params, direct(challenge)},
    {"activity.subscribe", Gate::none(), Receives::Nothing, direct(activity_subscribe)},
    {"marketplace.install", Gate::none(), Receives::Nothing, audited(direct(marketplace_install))},
};

}  // namespace connect

std::span<const MethodDef> connect_methods() { return rows_of<connect::ROWS>(); }

}  // namespace vellomar::gateway::handlers
