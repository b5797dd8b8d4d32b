// The lenient agent-id rule: 1 to 64 bytes of ASCII letters, digits, "-" and "_". Commands that
// create agents apply a stricter rule of their own.
#pragma once

#include <string_view>

namespace vellomar::core {

constexpr bool is_valid_agent_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vellomar::core
