// Checks the dashboard method families share: the agent-name rule for ids taken from params, and
// whether an address is one that a URL given by a dashboard user must not reach.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vellomar::gateway::handlers {

// 1 to 64 bytes of a-z, 0-9 and "-", not beginning or ending with "-". Every handler checks an
// agent name from params with it before building a path from it or touching a store.
constexpr bool is_valid_agent_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64 || id.front() == '-' || id.back() == '-') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Loopback, private, link-local, carrier-grade NAT, unspecified and broadcast IPv4; ::, ::1,
// fe80::/10, fc00::/7 and IPv4-mapped addresses of the private IPv4 kinds.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) noexcept;
bool is_private_ipv6(const std::array<std::uint8_t, 16>& a) noexcept;
// The same for an address literal ("10.0.0.1", "fe80::1", with or without IPv6 brackets); text
// that is not an address literal is not private.
bool is_private_ip(std::string_view address) noexcept;

}  // namespace vellomar::gateway::handlers
