// Cheap measurements of a conversation after a reply: how the user reacted (corrections,
// rephrasing, clarification, indirect disagreement), follow-ups, reply length, language and
// topic words, in English and Traditional Chinese.
#pragma once

#include "core/time.hpp"
#include "gateway/learning/conversation.hpp"
#include "gateway/learning/vocabulary.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::prediction {

using learning::ConversationMessage;

enum class FeedbackSeverity { ExplicitCorrection, AwareWithoutFix, Rephrasing, Clarification, IndirectDisagreement };
std::string_view to_string(FeedbackSeverity s);

struct CulturalContext {
    bool high_context = true;
    std::size_t short_reply_threshold = 15;
    double indirect_disagreement_weight = 0.3;
};

using learning::ConversationMetrics;

bool is_cjk(char32_t c);

ConversationMetrics extract_metrics(std::string_view session_id, std::string_view agent_id, std::string_view user_id,
                                    const std::vector<ConversationMessage>& messages,
                                    const std::optional<CulturalContext>& culture = std::nullopt,
                                    core::Timestamp now = core::now_utc());

std::vector<std::string> extract_keywords(std::string_view text, std::size_t n);
double char_bigram_jaccard(std::string_view a, std::string_view b);

// Every pair of adjacent characters, in order (duplicates kept).
std::vector<std::string> char_bigrams(std::string_view text);

}  // namespace vellomar::gateway::prediction
