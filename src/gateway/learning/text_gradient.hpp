// One piece of feedback on a proposed change: which check objected, to what, why and how to fix
// it, and whether it blocks the proposal. The verifier layers produce them; the loop carries the
// blocking ones into the next generation's prompt, into deferred retries and into mistakes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::learning {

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

// What one verifier layer answers: pass with advisories, or the one blocking gradient that
// stops the run.
using LayerResult = std::expected<std::vector<TextGradient>, TextGradient>;

// The stored form: one object with target, critique, suggestion, source_layer and severity in
// that order (the order is part of the stored rows, so it is written by hand, not by a map).
std::string to_json_text(const TextGradient& gradient);
std::string to_json_text(const std::vector<TextGradient>& gradients);

// Reads the stored form: an object with the five keys in any order (unknown keys skipped), or
// an array of the five values in field order. The error names the first missing or repeated
// field, a wrong length or type, or an unknown severity.
std::expected<TextGradient, std::string> parse_text_gradient(std::string_view text);
std::expected<std::vector<TextGradient>, std::string> parse_text_gradients(std::string_view text);
// The same on an already parsed value; a repeated key cannot be seen any more at this point.
std::expected<TextGradient, std::string> read_text_gradient(const nlohmann::json& value);

// How the generator shows a gradient to the model.
std::string to_prompt(const TextGradient& gradient);

// A soul evolution run that was deferred, with the gradients it is to start from again.
struct DeferredGvu {
    std::string id;
    std::string agent_id;
    std::vector<TextGradient> gradients;
    std::uint32_t retry_count = 0;
};

}  // namespace vellomar::gateway::learning
