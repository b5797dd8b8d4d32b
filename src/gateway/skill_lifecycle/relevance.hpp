// Which of an agent's skills a reply's system prompt carries, and how deep: keyword overlap
// between the message and each skill's text ranks them; the ranking then fills a short list of
// full texts and a longer list of summaries.
#pragma once

#include "gateway/skill_lifecycle/compression.hpp"

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

struct LayerThresholds {
    double summary_min_score = 0.1;
    double full_min_score = 0.4;
    std::size_t max_summaries = 5;
    std::size_t max_full = 2;  // of skills outside the active set
};

struct LayerSelection {
    std::vector<std::size_t> full;       // indices into the ranked skills, in selection order
    std::vector<std::size_t> summaries;
};

// Lower-cased ASCII words of two or more letters and digits that are not stop words, plus every
// pair of adjacent CJK ideographs.
std::unordered_set<std::string> extract_keywords_set(std::string_view text);

// (skill index, Jaccard score of message and full-text keywords) for every score above 0, best
// first; equal scores keep the skills' order.
std::vector<std::pair<std::size_t, double>> rank_skills(std::string_view message, std::span<const CompressedSkill> skills);

// The same ranking over keyword sets made beforehand (index i belongs to skill i).
std::vector<std::pair<std::size_t, double>> rank_skills(std::string_view message, std::span<const KeywordSet> skill_keywords);

// Active skills that rank go to the full layer first; then the others by score and limits.
LayerSelection select_layers(std::span<const std::pair<std::size_t, double>> ranked, const std::set<std::string>& active,
                             std::span<const CompressedSkill> skills, LayerThresholds thresholds);

// select_layers of the ranking of these (skill index, score) pairs, in any order, without ranking
// them all: only the active skills and the few best others can be chosen.
LayerSelection select_layers_from_scores(std::span<const std::pair<std::size_t, double>> scores,
                                         const std::set<std::string>& active, std::span<const CompressedSkill> skills,
                                         LayerThresholds thresholds);

// The ranking's order: higher score first, then lower skill index.
inline bool ranks_before(const std::pair<std::size_t, double>& a, const std::pair<std::size_t, double>& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
}

}  // namespace vellomar::gateway::skill_lifecycle
