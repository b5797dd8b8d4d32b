/*
 * Appends a fixed stop marker to a copy of the prompt when at least one configured language tag is
 * on a short list.
 */
#include "gateway/prompt/defensive_prompt.hpp"

#include <algorithm>
#include <array>

namespace vellomar::gateway::prompt {

const std::string_view DEFENSIVE_MARKER = "\n\u200B\u2060\uFEFF[STOP]\uFEFF\u2060\u200B";

namespace {
constexpr std::array<std::string_view, 4> MARKED_LANGUAGES = {"zh-TW", "en", "zh", "ja"};
}

std::string inject_defensive_prompt(std::string_view prompt, const std::vector<std::string>& languages) {
    // Whole tags are compared, so "en-US" does not match "en". One match is enough, and several
    // still add a single marker.
    const bool marked = std::ranges::any_of(languages, [](const std::string& tag) {
        return std::ranges::find(MARKED_LANGUAGES, std::string_view(tag)) != MARKED_LANGUAGES.end();
    });
    std::string out(prompt);
    if (marked) out += DEFENSIVE_MARKER;
    return out;
}

}  // namespace vellomar::gateway::prompt
