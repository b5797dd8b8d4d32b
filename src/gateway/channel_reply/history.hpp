#pragma once
#include "gateway/model/history.hpp"  // moved: the model library

namespace vellomar::gateway::channel_reply {
using model::ConversationTurn;
using model::format_history_as_prompt;
using model::HISTORY_TURN_TRIM_ABOVE;
}  // namespace vellomar::gateway::channel_reply
