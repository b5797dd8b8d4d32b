// The [prompt] section of agent.toml: full or minimal system prompt, and claude's bare mode.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellomar::core {

enum class PromptMode : std::uint8_t { Full, Minimal };

constexpr std::string_view as_str(PromptMode mode) noexcept {
    return mode == PromptMode::Minimal ? "minimal" : "full";
}

struct PromptConfig {
    PromptMode mode = PromptMode::Full;
    std::uint32_t minimal_core_kb = 5;  // kilobytes of SOUL.md kept in minimal mode
    bool cli_bare_mode = false;

    friend bool operator==(const PromptConfig&, const PromptConfig&) = default;
};

}  // namespace vellomar::core
