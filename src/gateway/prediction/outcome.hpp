// How a conversation went, from the words of its messages alone: kind of task, whether the user
// sounded satisfied, whether the task looks completed, corrections and a thumbs emoji.
#pragma once

#include "gateway/prediction/metrics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::prediction {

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

ConversationOutcome extract_outcome(std::string_view session_id, std::string_view agent_id,
                                    const std::vector<TurnMessage>& messages);

}  // namespace vellomar::gateway::prediction
