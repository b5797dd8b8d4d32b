// A skill in the three forms a system prompt can carry it at: its name in the index line, a
// one-line summary, or its whole text, each with a token estimate. The reply turn hands the
// turn's skills in this form to the learning pass, which diagnoses a badly predicted turn
// against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::learning {

struct CompressedSkill {
    std::string name;
    std::string index_text;  // a copy of the name
    std::string summary;     // the description, or the first two qualifying lines of the text
    std::string full_text;
    std::uint32_t index_tokens = 1;
    std::uint32_t summary_tokens = 1;
    std::uint32_t full_tokens = 1;

    // A description of more than 5 bytes is the summary; otherwise the first two lines that are
    // not blank and start with neither "---" nor "#", joined by "; ".
    static CompressedSkill compress(std::string_view name, std::string_view content,
                                    std::optional<std::string_view> description = std::nullopt);
};

// ceil(CJK / 1.5) + ceil(others × 0.25) + 1, CJK being U+3000-U+9FFF and U+F900-U+FAFF.
std::uint32_t estimate_skill_tokens(std::string_view text);

}  // namespace vellomar::gateway::learning
