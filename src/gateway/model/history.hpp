// The kept turns of a chat and its new message folded into the one prompt text `claude` gets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::model {

struct ConversationTurn {
    std::string role;  // "user" or "assistant"
    std::string content;
};

inline constexpr std::size_t HISTORY_TURN_TRIM_ABOVE = 800;

// The message alone without history; else the turns inside <conversation_history>, each longer
// than 800 characters cut to its first 300 and last 200, then a blank line and the message.
std::string format_history_as_prompt(const std::vector<ConversationTurn>& history, std::string_view message);

}  // namespace vellomar::gateway::model
