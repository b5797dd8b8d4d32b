// How faithfully a tool result should be kept when a history is compressed. Read from settings
// by variant name; no compression stage consults it yet.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vellomar::gateway::prompt {

enum class ToolResultFidelity { Verbatim, Summarized, Placeholder };

// "Verbatim", "Summarized", "Placeholder".
std::string_view as_str(ToolResultFidelity fidelity);

// By variant name, exactly; any other text is refused with a message that expects a variant
// identifier.
std::expected<ToolResultFidelity, std::string> parse_tool_result_fidelity(std::string_view name);

}  // namespace vellomar::gateway::prompt
