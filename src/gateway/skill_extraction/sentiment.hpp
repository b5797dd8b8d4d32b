// The user's reaction to an answer, as the reply pipeline reads it from the next message; the
// trajectory recorder closes a recording with it. An optional sentiment's third state is absent.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellomar::gateway::skill_extraction {

enum class Sentiment : std::uint8_t { Positive, Negative };

// The variant name: "Positive", "Negative".
constexpr std::string_view as_str(Sentiment s) noexcept { return s == Sentiment::Positive ? "Positive" : "Negative"; }

}  // namespace vellomar::gateway::skill_extraction
