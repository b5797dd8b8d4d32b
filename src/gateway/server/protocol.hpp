// WsFrame: the one message type of the dashboard WebSocket, in both directions, and the reply
// type of every dashboard method.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellomar::gateway::server {

struct WsRequest {
    std::string id;
    std::string method;
    nlohmann::json params;
};
struct WsResponse {
    std::string id;
    bool ok = false;
    std::optional<nlohmann::json> payload;
    std::optional<nlohmann::json> error;
    // A payload already written as compact JSON, sent in place of `payload`.
    std::optional<std::string> payload_text;
};
struct WsEvent {
    std::string event;
    nlohmann::json payload;
    std::optional<std::uint64_t> seq;
    std::optional<std::uint64_t> state_version;
};

struct WsFrame {
    std::variant<WsRequest, WsResponse, WsEvent> v;

    static WsFrame ok_response(std::string id, nlohmann::json payload);
    static WsFrame ok_response_text(std::string id, std::string payload_json);
    static WsFrame error_response(std::string id, std::string message);
    static WsFrame event(std::string name, nlohmann::json payload);

    // Compact JSON: "type" first, then the variant's fields in order; absent optionals left out.
    std::string encode() const;
    // The decoder's message names the problem ("missing field `id`", "duplicate field `id`").
    static std::expected<WsFrame, std::string> decode(std::string_view text);
    // For log lines: `Request { id: "1", method: "x", params: null }`.
    std::string debug() const;

    const WsRequest* request() const { return std::get_if<WsRequest>(&v); }
    const WsResponse* response() const { return std::get_if<WsResponse>(&v); }
    WsResponse* response() { return std::get_if<WsResponse>(&v); }
};

// What one dashboard request does to its connection besides the reply.
enum class LogStream : std::uint8_t {
    Unchanged,
    On,   // when the reply is a success
    Off,
};

struct MethodOutcome {
    WsFrame reply;  // a response built with the empty id
    LogStream log_stream = LogStream::Unchanged;
};

}  // namespace vellomar::gateway::server
