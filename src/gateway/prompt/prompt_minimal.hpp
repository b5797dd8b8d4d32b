// The short system prompt of an agent whose [prompt] mode is "minimal": a capped SOUL and
// identity, the contract, who is talking, the retrieval tools the model calls instead of reading
// inlined wiki, skill and memory content, and the pinned task instructions. Both the channel
// reply's and the agent turn's prompt builders hand over to it.
#pragma once

#include "agent/agent_registry.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vellomar::gateway::prompt {

inline constexpr std::size_t MINIMAL_IDENTITY_BYTES = 2048;
inline constexpr std::string_view MINIMAL_SURFACE = "prompt_minimal";

// The fixed list of on-demand retrieval tools (756 bytes).
extern const std::string_view ACTIVE_RETRIEVAL_TOOLS;

// "## Pinned Task Instructions\n...:\n{pinned}", the section every builder writes the same way.
std::string pinned_instructions_section(std::string_view pinned);

// SOUL cut to [prompt] minimal_core_kb KiB at a character boundary (with a note when cut),
// identity cut to 2048 bytes, the contract, the sender block, the retrieval tools and the pinned
// instructions, each when present, joined by "\n\n---\n\n". Nothing else of the agent enters.
std::string build_minimal_system_prompt(const agent::LoadedAgent& agent, std::string_view sender_block,
                                        std::string_view pinned);

}  // namespace vellomar::gateway::prompt
