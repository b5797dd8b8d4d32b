// What the stdio server does about secrets in tool traffic: the server's own API keys masked in
// every line it writes or logs, and the optional redaction layer that restores tokens in tool
// arguments (or refuses the call) and redacts tool results, over the redaction manager.
#pragma once

#include "security/api_key_mask.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::core::tree {
struct Node;
}

namespace vellomar::mcp {

using security::mask_api_keys;

inline constexpr std::string_view TOKEN_MARKER = "<REDACT:";
inline constexpr std::int64_t EGRESS_DENY_CODE = -32007;

// True when any string value (not an object key) inside carries the token marker.
bool args_contain_tokens(const nlohmann::json& value);
// Applies `action` to every string value, depth first, arrays in order, objects in key order.
void walk_strings(nlohmann::json& value, const std::function<void(std::string&)>& action);
nlohmann::json egress_deny_response(const nlohmann::json* id, std::string_view tool, std::string_view reason,
                                    std::uint64_t tokens_seen);

struct EgressDecision {
    enum class Kind : std::uint8_t { Replace, Keep, Deny };
    Kind kind = Kind::Keep;
    std::string reason;             // Deny
    std::uint64_t tokens_seen = 0;  // Deny
};

class McpRedactionLayer {
public:
    virtual ~McpRedactionLayer() = default;
    // Replace rewrites `args` in place with the restored values. Never fails: a fault denies.
    virtual EgressDecision decide_tool_args(std::string_view tool, nlohmann::json& args) = 0;
    // Rewrites the strings of a tool result in place. Never fails.
    virtual void redact_tool_result(std::string_view tool, nlohmann::json& result) = 0;

    // The layer for this home: none when `[redaction] enabled` is not true in config.toml as the
    // process parsed it (an unreadable file is an empty one), an error text when it is on but the
    // manager cannot be opened. The agent and session are VELLOMAR_AGENT_ID and
    // VELLOMAR_SESSION_ID when set and not blank.
    static std::expected<std::unique_ptr<McpRedactionLayer>, std::string> try_init(const std::filesystem::path& home,
                                                                                 const core::tree::Node& config,
                                                                                 std::string_view fallback_agent);
};

// The text a result string becomes when redacting it fails.
inline constexpr std::string_view REDACTION_PLACEHOLDER = "[redaction failed \u2014 value withheld]";

}  // namespace vellomar::mcp
