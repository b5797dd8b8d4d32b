// One piece of feedback on a proposed change: which check objected, to what, why and how to fix
// it, and whether it blocks the proposal. The verifier layers produce them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellomar::gateway::gvu {

enum class GradientSeverity : std::uint8_t { Blocking = 0, Advisory = 1 };

struct TextGradient {
    std::string target;
    std::string critique;
    std::string suggestion;
    std::string source_layer;
    GradientSeverity severity = GradientSeverity::Blocking;

    // The source layer comes first here, unlike the field order.
    static TextGradient blocking(std::string_view source_layer, std::string_view target, std::string_view critique,
                                 std::string_view suggestion);
    static TextGradient advisory(std::string_view source_layer, std::string_view target, std::string_view critique,
                                 std::string_view suggestion);

    friend bool operator==(const TextGradient&, const TextGradient&) = default;
};

// "blocking" / "advisory".
std::string_view to_string(GradientSeverity severity);

}  // namespace vellomar::gateway::gvu
