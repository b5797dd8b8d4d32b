// The [ptc] section of agent.toml: programmatic tool calling, where a model-written program
// calls the platform's MCP tools and only its final output enters the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellomar::core {

struct PtcConfig {
    bool enabled = false;
    std::vector<std::string> allowed_tools = {"web_search", "memory_search", "memory_store", "send_message",
                                              "send_to_agent"};
    std::size_t max_output_tokens = 4096;
    std::uint32_t timeout_seconds = 30;

    friend bool operator==(const PtcConfig&, const PtcConfig&) = default;
};

}  // namespace vellomar::core
