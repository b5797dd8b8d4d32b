// The [capabilities] section of agent.toml: computer use and its limits, the browser-via-shell
// switch, tool lists and wiki visibility. A default-constructed record is the section's default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

enum class ComputerUseMode : std::uint8_t { Container, Native, Auto };

constexpr std::string_view as_str(ComputerUseMode mode) noexcept {
    switch (mode) {
        case ComputerUseMode::Container: return "container";
        case ComputerUseMode::Native: return "native";
        case ComputerUseMode::Auto: return "auto";
    }
    return "container";
}

inline std::vector<std::string> default_wiki_visible_to() { return {"*"}; }

struct ComputerUseCapConfig {
    std::vector<std::string> allowed_apps;
    std::vector<std::string> blocked_actions = {"delete_file", "terminal", "system_preferences"};
    std::uint32_t max_session_minutes = 10;
    std::uint32_t max_actions = 50;
    std::uint32_t display_width = 1280;
    std::uint32_t display_height = 800;
    bool auto_confirm_trusted = false;
    // CSS selectors of page regions blacked out in a container desktop's pictures.
    std::vector<std::string> masking_selectors;

    friend bool operator==(const ComputerUseCapConfig&, const ComputerUseCapConfig&) = default;
};

struct CapabilitiesConfig {
    bool computer_use = false;
    ComputerUseMode computer_use_mode = ComputerUseMode::Container;
    ComputerUseCapConfig computer_use_config;
    bool browser_via_bash = false;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> denied_tools;
    std::vector<std::string> wiki_visible_to = default_wiki_visible_to();  // "*": every agent

    // What claude must not use: denied_tools, plus "computer" while computer use is off,
    // in byte order without repeats. Passed joined with "," after --disallowedTools.
    std::vector<std::string> disallowed_tools() const;
    // What a `claude` argument list denies: disallowed_tools without "computer", which names no
    // tool of the program (its deny rule would match nothing) and whose MCP tools the server's
    // own gate refuses while computer use is off.
    std::vector<std::string> denied_program_tools() const;

    friend bool operator==(const CapabilitiesConfig&, const CapabilitiesConfig&) = default;
};

}  // namespace vellomar::core
