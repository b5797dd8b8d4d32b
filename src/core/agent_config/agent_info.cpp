#include "core/agent_config/agent_info.hpp"

#include <fmt/core.h>

#include <array>
#include <utility>

namespace vellomar::core {
namespace {

// Unicode White_Space, as UTF-8: what a typed role name is trimmed of.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::size_t leading_space(std::string_view s) {
    for (auto ws : WHITE_SPACE) {
        if (s.starts_with(ws)) return ws.size();
    }
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    for (auto ws : WHITE_SPACE) {
        if (s.ends_with(ws)) return ws.size();
    }
    return 0;
}

std::string_view trim_space(std::string_view s) {
    while (auto n = leading_space(s)) s.remove_prefix(n);
    while (auto n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

// Every accepted name is ASCII, and the only non-ASCII character whose lower case is ASCII is
// the Kelvin sign (lower case "k"); any other non-ASCII character cannot lead to a match, so it is
// kept as it is and the lookup fails just as it would after full Unicode lower-casing.
std::string normalise(std::string_view text) {
    constexpr std::string_view KELVIN = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (text.substr(i).starts_with(KELVIN)) {
            out += 'k';
            i += KELVIN.size() - 1;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == ' ' || c == '_') {
            out += '-';
        } else {
            out += c;
        }
    }
    return out;
}

constexpr std::array<std::pair<std::string_view, AgentRole>, 16> TYPED_NAMES = {{
    {"main", AgentRole::Main},
    {"specialist", AgentRole::Specialist},
    {"worker", AgentRole::Worker},
    {"developer", AgentRole::Developer},
    {"engineer", AgentRole::Developer},
    {"qa", AgentRole::Qa},
    {"quality", AgentRole::Qa},
    {"quality-assurance", AgentRole::Qa},
    {"planner", AgentRole::Planner},
    {"team-leader", AgentRole::TeamLeader},
    {"teamleader", AgentRole::TeamLeader},
    {"lead", AgentRole::TeamLeader},
    {"tl", AgentRole::TeamLeader},
    {"product-manager", AgentRole::ProductManager},
    {"productmanager", AgentRole::ProductManager},
    {"pm", AgentRole::ProductManager},
}};

}  // namespace

std::expected<AgentRole, std::string> agent_role_from_str(std::string_view text) {
    const std::string key = normalise(trim_space(text));
    for (const auto& [name, role] : TYPED_NAMES) {
        if (name == key) return role;
    }
    return std::unexpected(fmt::format("invalid role '{}'. valid values: {}", text,
                                       "main, specialist, worker, developer, qa, planner, team-leader, product-manager"));
}

}  // namespace vellomar::core
