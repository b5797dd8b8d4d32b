// The agent-id rule of the commands that create or address an agent directory by an id a person
// typed: stricter than core::is_valid_agent_id, so an id is always a plain, lower-case directory
// name that can be joined onto <home>/agents safely.
#pragma once

#include <string_view>

namespace vellomar::cli {

// 1 to 64 bytes of a-z, 0-9 and "-", not starting or ending with "-".
constexpr bool is_strict_agent_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64 || id.front() == '-' || id.back() == '-') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vellomar::cli
