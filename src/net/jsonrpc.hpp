// The one JSON-RPC 2.0 envelope codec: reading a request's id, method and params, and building
// success and error responses. The MCP server (stdio and HTTP) and the agent-to-agent server use
// it. Every object it builds serialises with its keys in ascending byte order, compactly.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::net {

inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;
inline constexpr std::int64_t INTERNAL_ERROR = -32603;

// The members of a request as the servers read them, pointing into the parsed value. An absent
// id or params reads as null; an absent or non-text method as the empty text. A value that is
// not an object (a batch array, a number) has none of them.
struct RequestView {
    const nlohmann::json* id = nullptr;      // null when absent
    std::string_view method;                 // empty when absent or not text
    const nlohmann::json* params = nullptr;  // null when absent
};
RequestView view(const nlohmann::json& request);

// Containers nested deeper are refused before any of them is built: every later step (a copy,
// a conversion, the tree reader) may recurse.
inline constexpr std::size_t MAX_DEPTH = 128;

// Why a text was refused: not JSON (PARSE_ERROR), or JSON this reader does not take
// (INVALID_REQUEST: nested deeper than MAX_DEPTH, or a key repeated within one object, where
// readers differ on which value stands). `message` never quotes the input; `id` is the request's
// id when it could still be read.
struct Fault {
    std::int64_t code = PARSE_ERROR;
    std::string message;
    std::shared_ptr<const nlohmann::json> id;
};

// Exactly one JSON value (surrounding white space allowed; a NUL byte anywhere is a fault); nothing
// on any fault, the text of which goes to `error` when given.
std::optional<nlohmann::json> parse(std::string_view text, std::string* error = nullptr);
std::optional<nlohmann::json> parse(std::string_view text, Fault& fault);
// The same into `value`, which may hold an earlier request: a server reading one request after
// another keeps one value, whose members, texts and items are reused where the next request has
// them. On a fault `value` holds anything.
bool parse_into(std::string_view text, nlohmann::json& value, Fault& fault);

// The answer to a refused text: "Parse error", or "Invalid Request" with the request's id.
nlohmann::json refusal(const Fault& fault);

// {"id", "jsonrpc":"2.0", "result"}; a null pointer id is written as null.
nlohmann::json response(const nlohmann::json* id, nlohmann::json result);
// {"error":{"code","message"}, "id", "jsonrpc":"2.0"}; no data member.
nlohmann::json error(const nlohmann::json* id, std::int64_t code, std::string_view message);

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump(const nlohmann::json& value);

// Appends dump(*id), or null for a null pointer: the answer's id, written as a request gives it.
void append_id(std::string& out, const nlohmann::json* id);

}  // namespace vellomar::net
