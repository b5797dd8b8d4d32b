// One message of a conversation as the learning engines read it: the chat sessions store their
// messages in this form, and a delegated turn is made into two of them, so the engines measure
// either without knowing where it came from.
#pragma once

#include <cstdint>
#include <string>

namespace vellomar::gateway::learning {

struct ConversationMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    std::uint32_t tokens = 0;
    std::string timestamp;  // RFC 3339
};

}  // namespace vellomar::gateway::learning
