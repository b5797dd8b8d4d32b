// The frames of the web chat socket, both ways: JSON objects tagged by "type", the variant's keys
// following in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellomar::gateway::webchat {

struct UserMessage {
    std::string content;
    std::optional<std::string> session_id;
};
struct AssistantChunk {
    std::string content;
};
struct AssistantDone {
    std::string content;
    std::uint32_t tokens_used = 0;
};
struct ChatError {
    std::string message;
};
struct SessionInfo {
    std::string session_id;
    std::string agent_name;
    std::string agent_icon;
};

using ChatMessage = std::variant<UserMessage, AssistantChunk, AssistantDone, ChatError, SessionInfo>;

// Any variant reads ("type" anywhere in the object, unknown keys skipped); the error names the
// fault (not JSON, no or unknown "type", a missing key, a value of the wrong kind).
std::expected<ChatMessage, std::string> read_chat_message(std::string_view text);
// {"type": ..., then the variant's keys in declaration order}; an absent session_id is null.
std::string write_chat_message(const ChatMessage& message);

}  // namespace vellomar::gateway::webchat
