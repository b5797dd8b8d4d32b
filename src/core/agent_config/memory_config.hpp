// The [memory] section of agent.toml: token budgets of the memory layers.
#pragma once

#include <cstdint>

namespace vellomar::core {

struct MemoryConfig {
    bool enabled = false;
    std::uint32_t core_tokens = 0;
    std::uint32_t recall_tokens = 0;
    std::uint32_t archival_tokens = 0;
    std::uint32_t recall_auto_inject = 0;
    std::uint32_t archival_auto_retrieve = 0;

    friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

}  // namespace vellomar::core
