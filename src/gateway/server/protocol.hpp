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

// A request frame's texts and the bytes of its params (empty when it has none), read without the
// JSON library when the frame is written the way the dashboard writes it: an object of `type`
// "req", `id`, `method` and optionally `params`, none repeated, the three texts plain ASCII.
// Nothing otherwise; WsFrame::decode then reads it, or names its fault.
struct RequestHead {
    std::string_view id, method, params;
};
std::optional<RequestHead> read_request_head(std::string_view text);
// The params as WsFrame::decode gives them: null when absent.
std::optional<nlohmann::json> parse_params(std::string_view params);
// The success reply to request `id` around a payload already written as compact JSON, as
// WsFrame::ok_response_text(id, payload).encode() writes it.
std::string encode_ok_reply(std::string_view id, std::string_view payload_json);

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

// A reply written for a method that answered at once (AppState::dispatch_now): the encoded frame,
// what it does to the connection's log stream, and whether it succeeded.
struct DirectReply {
    std::string frame;
    LogStream log_stream = LogStream::Unchanged;
    bool ok = false;
};

}  // namespace vellomar::gateway::server
