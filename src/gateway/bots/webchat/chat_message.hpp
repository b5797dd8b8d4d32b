// The frames of the web chat socket, both ways: JSON objects tagged by "type", the variant's keys
// following in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellomar::gateway::bots::webchat {

struct UserMessage {
    std::string content;
    std::optional<std::string> session_id;
    // The agent the page picked; absent: the main agent. Written only when present.
    std::optional<std::string> agent;
};
struct AssistantChunk {
    std::string content;
};
struct AssistantDone {
    std::string content;
    std::uint32_t tokens_used = 0;
    // Whether the session is stopped now: set on the answers to the safety words and on the end
    // of a turn that a stop cut short, so that the page shows the halt from the gateway's state
    // rather than from the wording of a reply. Written only when present.
    std::optional<bool> halted;
};
struct ChatError {
    std::string message;
    // A word the page acts on (a connection refused by a limit, more messages than wait behind a
    // turn, an agent that is gone); written only when present.
    std::optional<std::string> code;
};
// What the agent is doing while a turn runs (a tool it uses, or that it is still working).
struct Progress {
    std::string content;
};
struct SessionInfo {
    std::string session_id;
    std::string agent_name;
    std::string agent_icon;
};

using ChatMessage = std::variant<UserMessage, AssistantChunk, AssistantDone, ChatError, SessionInfo, Progress>;

// Any variant reads ("type" anywhere in the object, unknown keys skipped); the error names the
// fault (not JSON, no or unknown "type", a missing key, a value of the wrong kind).
std::expected<ChatMessage, std::string> read_chat_message(std::string_view text);
// {"type": ..., then the variant's keys in declaration order}; an absent session_id is null.
std::string write_chat_message(const ChatMessage& message);

}  // namespace vellomar::gateway::bots::webchat
