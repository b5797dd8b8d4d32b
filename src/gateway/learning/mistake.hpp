// A mistake an agent made in a conversation or a task. The reply path and the dispatcher record
// it, the notebook keeps it, and a soul evolution run reads it back into the generator's prompt
// and the mistake-regression check: one entry from end to end, so a run sees the id, the time
// and the gradient the mistake was recorded with.
#pragma once

#include "core/time.hpp"
#include "gateway/learning/text_gradient.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::learning {

enum class MistakeCategory : std::uint8_t { Factual, Behavioral, Capability, Safety, Hallucination };

// "factual", "behavioral", ...
std::string_view to_string(MistakeCategory category);
// Unknown text reads as Behavioral.
MistakeCategory mistake_category_from(std::string_view text);

struct MistakeEntry {
    std::string id;
    std::string agent_id;
    core::Timestamp timestamp{};
    MistakeCategory category = MistakeCategory::Behavioral;
    std::string session_id;
    std::string input_summary;
    std::string agent_response_summary;
    std::string what_went_wrong;
    std::optional<std::string> ground_truth;
    TextGradient gradient;
    bool resolved = false;

    // The Markdown bullet the generator lists the mistake as (no final line feed).
    std::string to_prompt_section() const;

    friend bool operator==(const MistakeEntry&, const MistakeEntry&) = default;
};

// At most 200 characters: a longer text keeps its first 197 and gets "...".
std::string truncate_str(std::string_view text);

// A fresh entry (new id, now) with both texts cut to 200 characters and a blocking gradient
// that asks for the fix in SOUL.md.
MistakeEntry build_mistake_entry(std::string_view agent_id, std::string_view session_id, MistakeCategory category,
                                 std::string_view user_input, std::string_view agent_response,
                                 std::string_view what_went_wrong, std::optional<std::string> ground_truth);

}  // namespace vellomar::gateway::learning
