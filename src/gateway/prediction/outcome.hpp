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

using learning::Completion;
using learning::ConversationOutcome;
using learning::OutcomeTaskType;
using learning::Satisfaction;

ConversationOutcome extract_outcome(std::string_view session_id, std::string_view agent_id,
                                    const std::vector<ConversationMessage>& messages);

}  // namespace vellomar::gateway::prediction
