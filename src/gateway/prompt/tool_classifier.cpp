/*
 * Converts ToolResultFidelity to its name and back, with as_str as the only place where the names
 * are spelled.
 */
#include "gateway/prompt/tool_classifier.hpp"

#include <fmt/core.h>

#include <array>

namespace vellomar::gateway::prompt {

namespace {
// The parser tries just these values, so a new enumerator has to be added here as well or its name
// is refused.
constexpr std::array FIDELITY_VARIANTS = {ToolResultFidelity::Verbatim, ToolResultFidelity::Summarized,
                                          ToolResultFidelity::Placeholder};
}

std::string_view as_str(ToolResultFidelity fidelity) {
    switch (fidelity) {
        case ToolResultFidelity::Verbatim: return "Verbatim";
        case ToolResultFidelity::Summarized: return "Summarized";
        case ToolResultFidelity::Placeholder: return "Placeholder";
    }
    return "Verbatim";
}

std::expected<ToolResultFidelity, std::string> parse_tool_result_fidelity(std::string_view name) {
    // Exact comparison: "verbatim" in lower case is an error.
    for (auto v : FIDELITY_VARIANTS)
        if (as_str(v) == name) return v;
    return std::unexpected(fmt::format("unknown variant `{}`, expected variant identifier", name));
}

}  // namespace vellomar::gateway::prompt
