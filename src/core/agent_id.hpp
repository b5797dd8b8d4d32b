// The agent-id rules. The lenient one (ASCII letters of either case, digits, "-" and "_") reads
// ids that are already on disk; the strict one (lower-case letters, digits and "-") is what
// anything that creates an agent, or joins an id from outside onto <home>/agents, requires, so an
// id is always a plain lower-case directory name.
#pragma once

#include <string_view>

namespace vellomar::core {

namespace agent_id_detail {
constexpr bool strict_byte(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
}  // namespace agent_id_detail

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
constexpr bool is_valid_agent_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = agent_id_detail::strict_byte(c) || (c >= 'A' && c <= 'Z') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// 1 to 64 bytes of a-z, 0-9 and "-".
constexpr bool is_strict_agent_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!agent_id_detail::strict_byte(c)) return false;
    return true;
}

// A name a person types on the command line: the strict rule, and no "-" at either end, where a
// later command line would read it as an option.
constexpr bool is_agent_name(std::string_view id) noexcept {
    return is_strict_agent_id(id) && id.front() != '-' && id.back() != '-';
}

}  // namespace vellomar::core
