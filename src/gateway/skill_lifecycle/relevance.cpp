/*
 * Scores skills by how many keywords they share with a message, then sorts the matches into a full
 * layer and a summary layer. Both rank_skills overloads end in rank_against and return pairs of
 * skill index and score, best first, which select_layers takes as they are.
 * select_layers_from_scores accepts the pairs in any order and sorts only those that can matter.
 * Both selections finish in select_ranked, so the layer rules live in one place.
 */
#include "gateway/skill_lifecycle/relevance.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::array<std::string_view, 30> STOP_WORDS = {"the", "a",    "an",   "is",   "are", "was", "be",  "to",
                                                         "of",  "in",   "for",  "on",   "with", "at", "by",  "from",
                                                         "it",  "this", "that", "i",    "you", "and", "or",  "but",
                                                         "not", "if",   "so",   "do",   "can", "will"};
constexpr std::size_t MIN_KEYWORD_CHARS = 2;

// ASCII is settled without a Unicode property lookup; beyond it, alphabetic characters and all
// three number categories count.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(uc);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// A word keeps only its letters and digits; one that is not ASCII then is no keyword at all.
void add_word(std::unordered_set<std::string>& out, std::string_view word) {
    // Punctuation inside a word is dropped rather than splitting it: "re-use" becomes "reuse", and
    // "(can)" becomes "can", which the stop list then removes.
    std::string kept;
    bool ascii = true;
    for (std::size_t i = 0; i < word.size();) {
        const auto start = i;
        const char32_t c = core::utf8::next(word, i);
        if (!is_alphanumeric(c)) continue;
        if (c >= 0x80) ascii = false;
        kept.append(word.substr(start, i - start));
    }
    // Past the ascii test each kept byte is one character, so the size is a character count.
    if (!ascii || kept.size() < MIN_KEYWORD_CHARS) return;
    if (std::ranges::find(STOP_WORDS, std::string_view(kept)) != STOP_WORDS.end()) return;
    out.insert(std::move(kept));
}

// Walks the smaller set and looks up in the larger; the count is the same either way and takes
// fewer lookups.
std::size_t overlap(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    return static_cast<std::size_t>(std::ranges::count_if(small, [&](const std::string& k) { return large.contains(k); }));
}

}  // namespace

// Expects the stop words in lower case, since the text is lowered before any comparison. Two
// passes fill one set: white-space separated words first, then pairs of ideographs, which add_word
// rejects as not ASCII.
std::unordered_set<std::string> extract_keywords_set(std::string_view text) {
    std::unordered_set<std::string> out;
    const auto lower = core::unicode::to_lower(text);
    for (auto word : core::utf8::split_white_space(lower)) add_word(out, word);
    std::size_t prev_start = 0;
    char32_t prev = 0;
    for (std::size_t i = 0; i < lower.size();) {
        const auto start = i;
        const char32_t c = core::utf8::next(lower, i);
        // Ideographs are written without spaces, so each adjacent pair serves as a keyword: three
        // in a row, ABC, give AB and BC. A lone one gives nothing, and any other character in
        // between breaks the pair.
        if (is_cjk_ideograph(c) && is_cjk_ideograph(prev)) out.insert(lower.substr(prev_start, i - prev_start));
        prev = c;
        prev_start = start;
    }
    return out;
}

namespace {

// The score is shared keywords over distinct keywords of both sides: 4 wanted and 6 offered with 2
// in common give 2 / 8 = 0.25. Callers return early on an empty wanted set, and skills without
// keywords or without a match are left out.
std::vector<std::pair<std::size_t, double>> rank_against(const KeywordSet& wanted, std::size_t count,
                                                         const std::function<KeywordSet const&(std::size_t)>& offered_at) {
    std::vector<std::pair<std::size_t, double>> ranked;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& offered = offered_at(i);
        if (offered.empty()) continue;
        const auto both = overlap(wanted, offered);
        const auto either = wanted.size() + offered.size() - both;
        const double score = static_cast<double>(both) / static_cast<double>(either);
        if (score > 0) ranked.emplace_back(i, score);
    }
    std::ranges::sort(ranked, ranks_before);
    return ranked;
}

}  // namespace

std::vector<std::pair<std::size_t, double>> rank_skills(std::string_view message, std::span<const CompressedSkill> skills) {
    if (message.empty() || skills.empty()) return {};
    const auto wanted = extract_keywords_set(message);
    if (wanted.empty()) return {};
    KeywordSet current;
    // The set for one skill is overwritten by the next call, which works because rank_against
    // finishes with each set before asking for another. The explicit reference return type
    // matters: without it the lambda would return a temporary copy and the reference would dangle.
    return rank_against(wanted, skills.size(), [&](std::size_t i) -> const KeywordSet& {
        current = extract_keywords_set(skills[i].full_text);
        return current;
    });
}

// Takes keyword sets extracted beforehand, so only the message is parsed here; the returned
// indices are positions in skill_keywords.
std::vector<std::pair<std::size_t, double>> rank_skills(std::string_view message, std::span<const KeywordSet> skill_keywords) {
    if (message.empty() || skill_keywords.empty()) return {};
    const auto wanted = extract_keywords_set(message);
    if (wanted.empty()) return {};
    return rank_against(wanted, skill_keywords.size(), [&](std::size_t i) -> const KeywordSet& { return skill_keywords[i]; });
}

namespace {

// Active skills go first and need no minimum score, but one missing from ranked is not added. They
// use up places: with max_full 2 and two active skills placed, other skills can only become
// summaries. A skill that finds the full layer taken falls through to the summaries if its score
// allows. Each group must arrive best first.
template <class IsActive>
LayerSelection select_ranked(std::span<const std::pair<std::size_t, double>> ranked, const std::set<std::string>& active,
                             IsActive&& is_active, LayerThresholds thresholds) {
    LayerSelection out;
    if (!active.empty()) {
        for (const auto& [index, score] : ranked)
            if (is_active(index) && out.full.size() < thresholds.max_full + active.size()) out.full.push_back(index);
    }
    for (const auto& [index, score] : ranked) {
        if (is_active(index)) continue;
        if (score >= thresholds.full_min_score && out.full.size() < thresholds.max_full) out.full.push_back(index);
        else if (score >= thresholds.summary_min_score && out.summaries.size() < thresholds.max_summaries)
            out.summaries.push_back(index);
    }
    return out;
}

}  // namespace

LayerSelection select_layers(std::span<const std::pair<std::size_t, double>> ranked, const std::set<std::string>& active,
                             std::span<const CompressedSkill> skills, LayerThresholds thresholds) {
    return select_ranked(ranked, active, [&](std::size_t index) { return active.contains(skills[index].name); }, thresholds);
}

// Each index in scores must be a position in skills, as the names there decide which entries are
// active.
LayerSelection select_layers_from_scores(std::span<const std::pair<std::size_t, double>> scores,
                                         const std::set<std::string>& active, std::span<const CompressedSkill> skills,
                                         LayerThresholds thresholds) {
    // The skills the active names stand for, found once rather than looked up per scored skill.
    constexpr std::size_t FEW_ACTIVE = 8;
    std::vector<char> active_at;
    if (!active.empty()) {
        active_at.assign(skills.size(), 0);
        // For a few names a plain scan compares strings directly instead of searching the set for
        // every skill. Both branches mark every skill that bears an active name.
        if (active.size() <= FEW_ACTIVE) {
            for (const auto& name : active)
                for (std::size_t i = 0; i < skills.size(); ++i)
                    if (skills[i].name == name) active_at[i] = 1;
        } else {
            for (std::size_t i = 0; i < skills.size(); ++i) active_at[i] = active.contains(skills[i].name) ? 1 : 0;
        }
    }
    // active_at stays empty when nothing is active, so it must be tested before indexing.
    auto is_active = [&](std::size_t index) { return !active_at.empty() && active_at[index] != 0; };
    // Walking the ranking, each other skill that reaches a threshold fills a free place or finds
    // its layers full; once as many as both layers hold have been met, every later one finds its
    // layers full. So the best that many decide, with the active ones.
    const auto wanted = thresholds.max_full > scores.size() || thresholds.max_summaries > scores.size()
                            ? scores.size()
                            : std::min(scores.size(), thresholds.max_full + thresholds.max_summaries);
    std::vector<std::pair<std::size_t, double>> chosen;
    std::size_t best = 0;  // chosen[0, best) are the best others, ranked
    for (const auto& entry : scores) {
        if (is_active(entry.first)) continue;
        // An entry below both minimum scores could enter neither layer, so it must not take a
        // place among the best.
        if (entry.second < thresholds.full_min_score && entry.second < thresholds.summary_min_score) continue;
        // Once all places are taken, an entry must rank before the worst one held. The test for
        // best == 0 covers a wanted of zero, where chosen[best - 1] would lie outside the vector.
        if (best == wanted && (best == 0 || !ranks_before(entry, chosen[best - 1]))) continue;
        if (best < wanted) {
            chosen.push_back(entry);
            ++best;
        } else {
            chosen[best - 1] = entry;
        }
        // Moves the new entry up to its rank. With three places holding 0.9, 0.7 and 0.5, a 0.8
        // replaces 0.5 and swaps once, leaving 0.9, 0.8, 0.7.
        for (auto at = best - 1; at > 0 && ranks_before(chosen[at], chosen[at - 1]); --at) std::swap(chosen[at], chosen[at - 1]);
    }
    // Active entries are appended only after the loop, which relies on chosen holding nothing but
    // the best others, and they are taken whatever their score.
    for (const auto& entry : scores)
        if (is_active(entry.first)) chosen.push_back(entry);
    // The two groups need not interleave as in the ranking: the choice takes each in its own pass.
    std::sort(chosen.begin() + static_cast<std::ptrdiff_t>(best), chosen.end(), ranks_before);
    return select_ranked(chosen, active, is_active, thresholds);
}

}  // namespace vellomar::gateway::skill_lifecycle
