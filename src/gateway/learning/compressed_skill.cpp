/*
 * Builds the three forms of a skill and estimates the tokens of each. compress picks the summary,
 * from the description or through summary_of, and then runs estimate_skill_tokens over every form.
 * Nothing is shared between calls, and the result owns copies of its text.
 */
#include "gateway/learning/compressed_skill.hpp"

#include "core/utf8.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace vellomar::gateway::learning {

namespace {

constexpr std::size_t SUMMARY_LINES = 2;
// Counted in bytes, not characters: two CJK characters of three bytes each are enough, while
// "short" is not.
constexpr std::size_t DESCRIPTION_MIN_BYTES = 6;

std::uint32_t saturating_ceil(float value) {
    const float c = std::ceil(value);
    // Written as a negation so that NaN also gives 0.
    if (!(c > 0.0f)) return 0;
    // The limit rounds up to 2^32 as a float, so >= is needed to keep that value out of the cast,
    // which would be undefined.
    if (c >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(c);
}

std::string summary_of(std::string_view content) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= content.size() && kept.size() < SUMMARY_LINES) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        auto line = content.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Trimming serves only the blank test; the line is kept with its indentation, so an
        // indented "#" line qualifies.
        if (!core::utf8::trim(line).empty() && !line.starts_with("---") && !line.starts_with('#')) kept.push_back(line);
        if (end == content.size()) break;
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += "; ";
        out += kept[i];
    }
    return out;
}

}  // namespace

std::uint32_t estimate_skill_tokens(std::string_view text) {
    std::uint64_t cjk = 0, other = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = core::utf8::next(text, i);
        if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) ++cjk;
        else ++other;
    }
    // Three CJK and five other characters give 2 + 2 + 1 = 5; empty text gives 1.
    return saturating_ceil(static_cast<float>(cjk) / 1.5f) + saturating_ceil(static_cast<float>(other) * 0.25f) + 1u;
}

CompressedSkill CompressedSkill::compress(std::string_view name, std::string_view content,
                                          std::optional<std::string_view> description) {
    CompressedSkill s;
    s.name = std::string(name);
    s.index_text = s.name;
    s.full_text = std::string(content);
    s.summary = description && description->size() >= DESCRIPTION_MIN_BYTES ? std::string(*description) : summary_of(content);
    s.index_tokens = estimate_skill_tokens(s.index_text);
    s.summary_tokens = estimate_skill_tokens(s.summary);
    s.full_tokens = estimate_skill_tokens(s.full_text);
    return s;
}

}  // namespace vellomar::gateway::learning
