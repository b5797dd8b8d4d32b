// What the system has learned about one user talking to one agent: reply lengths, correction
// and follow-up rates, recurring topic words, active hours, language, the character pairs seen
// (memory only) and, with an embedding provider, a bounded history of embeddings.
#pragma once

#include "core/time.hpp"
#include "gateway/prediction/bigram_vocabulary.hpp"
#include "gateway/prediction/metrics.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::prediction {

struct RunningStats {
    std::uint64_t count = 0;
    double mean = 0.0;
    double m2 = 0.0;
    void add(double x);
};

struct LanguageStats {
    std::string primary_language = "unknown";
    std::map<std::string, std::uint64_t> distribution;
    std::uint64_t total = 0;
    void update(const std::string& code);
};

inline constexpr std::size_t MAX_TOPICS = 200;
inline constexpr std::size_t MAX_VOCABULARY = 10'000;

// Embeddings of the user's texts with the second they were added, oldest first.
using EmbeddingHistory = std::vector<std::pair<std::vector<float>, double>>;

struct UserModel {
    std::string user_id;
    std::string agent_id;
    RunningStats preferred_response_length;
    RunningStats avg_satisfaction;
    std::map<std::string, double> topic_distribution;
    std::array<double, 24> active_hours{};
    RunningStats correction_rate;
    RunningStats follow_up_rate;
    LanguageStats language_preference;
    std::uint64_t total_conversations = 0;
    core::Timestamp last_updated{};
    std::optional<std::string> predicted_next_topic;
    std::optional<float> predicted_return_hours;
    double proactive_receptivity = 0.5;
    std::uint32_t proactive_accepted = 0;
    std::uint32_t proactive_dismissed = 0;
    // Memory only.
    EmbeddingHistory embedding_history;
    BigramVocabulary vocabulary;  // also the order the pairs were first seen in

    static UserModel create(std::string user_id, std::string agent_id, core::Timestamp now = core::now_utc());
    void update_from_metrics(const ConversationMetrics& metrics, core::Timestamp now = core::now_utc());
    void update_embedding(std::vector<float> embedding, std::size_t bound, core::Timestamp now = core::now_utc());
    double confidence() const;
    // The fields the stored form holds, without the memory-only ones: what a save needs.
    UserModel stored_part() const;

    // Sixteen keys in a fixed order; "last_updated" in UTC with "Z".
    std::string to_json_text() const;
    static std::optional<UserModel> from_json_text(std::string_view text);
};

}  // namespace vellomar::gateway::prediction
