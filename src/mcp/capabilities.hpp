// The capability headers of the HTTP transport: what the server offers (sent on every response)
// and the check of what a client says it needs (a 422 refusal before any handler runs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::mcp {

struct Capability {
    std::string_view name;
    std::uint32_t version;
    bool enabled;
};

inline constexpr Capability SERVER_CAPABILITIES[] = {
    {"a2a", 1, false},   {"audit", 2, true},          {"governance", 1, true},
    {"memory", 3, true}, {"mcp", 2, true},            {"secret-manager", 1, false},
    {"signed-card", 1, false}, {"skill", 1, true},    {"wiki", 1, true},
};

inline constexpr std::string_view CAPABILITIES_HEADER = "x-vellomar-capabilities";
inline constexpr std::string_view VERSION_HEADER = "x-vellomar-version";
inline constexpr std::string_view MISSING_CAPABILITIES_HEADER = "x-vellomar-missing-capabilities";
inline constexpr std::string_view PROTOCOL_VERSION = "1.2";

struct MissingCapability {
    std::string name;
    std::uint32_t required_version;
    std::optional<std::uint32_t> server_version;
};

// "memory/3,audit/2,governance/1,mcp/2,skill/1,wiki/1" for the server's table.
std::string build_capabilities_header_from(std::span<const Capability> table);
// The unmet needs in header order; empty when the request may proceed (no header, a header that
// is not visible ASCII, or one that does not parse).
std::vector<MissingCapability> validate_client_capabilities(std::optional<std::string_view> header);
std::string build_missing_capabilities_header(const std::vector<MissingCapability>& missing);
// {"error":"capability_mismatch","message":...,"missing":[...]}
std::string capability_mismatch_body(const std::vector<MissingCapability>& missing);

}  // namespace vellomar::mcp
