// The verifier's judge and its history measures: the prompt that asks a model to grade a
// proposal and the tolerant reading of its verdict, the word and character-pair similarity the
// history layers compare texts with, and the check that a proposal addresses known mistakes.
#pragma once

#include "gateway/gvu/mistake_notebook.hpp"
#include "gateway/gvu/vocabulary.hpp"
#include "gateway/gvu/version_store.hpp"

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::gvu {

inline constexpr double JUDGE_APPROVAL_SCORE = 0.7;

struct JudgeResult {
    bool approved = false;  // already false when the score is below 0.7
    double score = 0.0;     // within 0..1
    std::string feedback;
};

// `content` and `rationale` are the proposal's; every untrusted text sits in its own escaped tag.
std::string build_judge_prompt(std::string_view content, std::string_view rationale, std::string_view current_soul,
                               const std::vector<std::string>& must_not, const std::vector<std::string>& must_always);

// A JSON verdict when the (unfenced) reply is JSON, else "approved: true" and "score:" lines.
JudgeResult parse_judge_response(std::string_view reply);

// The larger of word-set and CJK character-pair Jaccard similarity, in 0..1.
double keyword_overlap(std::string_view a, std::string_view b);
// Each two neighbouring characters at or above U+4E00, other characters skipped.
std::set<std::string> cjk_bigrams(std::string_view text);

// Rejects a change like one that was rolled back; advises when confirmed versions oscillate.
LayerResult verify_metrics(std::string_view agent_id, std::string_view content, const VersionStore& store);
// Only logs when the change departs from the last version that improved feedback.
void verify_trend(std::string_view agent_id, std::string_view content, const VersionStore& store);
// The same two on a history already read (newest first): the pipeline reads it once for both,
// the trend looking at its three newest versions.
LayerResult verify_metrics_on(std::string_view content, const std::vector<SoulVersion>& history);
void verify_trend_on(std::string_view agent_id, std::string_view content, const std::vector<SoulVersion>& history);

// Never rejects: an advisory when the proposal touches none of the recorded mistakes.
LayerResult verify_mistake_regression(std::string_view content, const std::vector<MistakeEntry>& mistakes);

}  // namespace vellomar::gateway::gvu
