// The wire of the Odoo connector: one JSON-RPC 2.0 "call" to <url>/jsonrpc over the shared HTTP
// client, and the request counter every connector of the process shares. Used by the connector
// and edition detection.
#pragma once

#include "net/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellomar::odoo {

// Ids of the process's requests: unique and increasing, whichever connector sends them.
inline std::atomic<std::uint64_t> RPC_ID{1};

// Every exchange is bounded: a server that stops answering fails the call rather than holding
// the tool (and the pool slot during a connect) for ever.
struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds request{30'000};
};

using CallResult = std::expected<nlohmann::json, std::string>;

// Deeper JSON is refused before it is parsed: a value is printed (and sent) recursively.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
bool nested_too_deep(std::string_view json_text);

// The call's `result` (null when the answer has none), or "HTTP error: {}", "Odoo returned HTTP
// {}", "JSON parse: {}", "Odoo error: {}". The arguments travel only in the body: they hold the
// credential, so nothing of them is logged or put into an error text. A server may echo the
// request in its error or its result: every occurrence of `secret` in what it says (texts and
// keys alike) is replaced by SECRET_REMOVED before the answer leaves.
inline constexpr std::string_view SECRET_REMOVED = "[credential removed]";
boost::asio::awaitable<CallResult> jsonrpc_call(const net::HttpClient& client, std::string_view url,
                                                std::string_view service, std::string_view method,
                                                nlohmann::json args, Timeouts timeouts = {}, std::string_view secret = {});

// service "object", method "execute_kw", args [db, uid, secret, model, method, args, kwargs].
boost::asio::awaitable<CallResult> execute_kw(const net::HttpClient& client, std::string_view url, std::string_view db,
                                              std::int64_t uid, std::string_view secret, std::string_view model,
                                              std::string_view method, nlohmann::json args, nlohmann::json kwargs,
                                              Timeouts timeouts = {});

}  // namespace vellomar::odoo
