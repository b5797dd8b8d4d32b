// The words the learning engines and the reply task share: a conversation's measurements and
// outcome, the expectation of a turn and its measured deviation on a four-step scale, what the
// router decides to do about one, and the skill gaps a diagnosis names.
#pragma once

#include "core/time.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::gateway::learning {

enum class ErrorCategory { Negligible, Moderate, Significant, Critical };
// "Negligible", "Moderate", "Significant", "Critical".
std::string_view to_string(ErrorCategory category);

// Cheap measurements of a conversation after a reply: how the user reacted, follow-ups, reply
// length, language and topic words.
struct ConversationMetrics {
    std::string session_id;
    std::string user_id;
    std::string agent_id;
    std::string language = "unknown";
    std::vector<std::string> topics;
    std::string user_text;
    std::optional<std::string> explicit_feedback;
    std::map<std::string, std::uint32_t> feedback_signals;
    double feedback_score = 0.0;
    std::uint32_t correction_count = 0;
    double avg_response_length = 0.0;
    core::Timestamp timestamp{};
    std::uint32_t message_count = 0;
    std::uint32_t user_message_count = 0;
    std::uint32_t assistant_message_count = 0;
    std::uint32_t follow_up_count = 0;
};

// How a conversation went, from the words of its messages alone.
enum class Satisfaction { Satisfied, Dissatisfied, Neutral };
enum class Completion { Failed, Completed, Unknown };
enum class OutcomeTaskType { Chat, Question, Coding, Planning, LongConversation };

struct ConversationOutcome {
    std::string session_id;
    std::string agent_id;
    std::optional<std::string> feedback_emoji;
    std::uint32_t corrected_messages = 0;
    Satisfaction satisfaction = Satisfaction::Neutral;
    Completion completion = Completion::Unknown;
    OutcomeTaskType task_type = OutcomeTaskType::Chat;
};

// What the pair's model expects of a turn, and the turn's measured deviation from it.
struct Prediction {
    std::optional<std::string> expected_topic;
    double expected_satisfaction = 0.7;
    double expected_follow_up_rate = 0.3;
    double confidence = 0.0;
    core::Timestamp timestamp{};
};

struct PredictionError {
    ConversationMetrics actual;
    Prediction predicted;
    double delta_satisfaction = 0.0;
    double topic_surprise = 0.0;
    double composite_error = 0.0;
    bool unexpected_correction = false;
    bool unexpected_follow_ups = false;
    bool task_completion_failure = false;
    ErrorCategory category = ErrorCategory::Negligible;
};

// The router's decision for the error.
struct NoAction {};
struct StoreEpisodic {
    std::string observation;
    double importance = 0.0;
};
struct TriggerReflection {
    std::string context;
};
struct EmergencyEvolution {
    std::string context;
};
using EvolutionAction = std::variant<NoAction, StoreEpisodic, TriggerReflection, EmergencyEvolution>;

// The skill a badly predicted turn shows the agent lacks, named after the turn's main topic.
struct SkillGap {
    std::string suggested_skill_name;
    std::string description;
    std::vector<std::string> evidence;
    std::string topic;  // the turn's most relevant topic
};

// A gap that keeps coming up on one topic: time to synthesise the skill.
struct SynthesisTrigger {
    std::string agent_id;
    std::string topic;
    std::vector<std::string> evidence;  // oldest first
    double avg_composite_error = 0.0;
    std::uint32_t gap_count = 0;
};

}  // namespace vellomar::gateway::learning
