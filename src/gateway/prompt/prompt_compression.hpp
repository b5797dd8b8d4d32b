// Keeps a chat request under an agent's input-token budget: a characters-per-token estimate of
// the whole request and an ordered list of stages that shrink the history until it fits. Used
// by the channel reply pipeline just before its model call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::prompt {

struct OwnedChatMessage {
    std::string role;  // "user", "assistant", "tool", "function", ...
    std::string content;

    friend bool operator==(const OwnedChatMessage&, const OwnedChatMessage&) = default;
};

using ChatMessages = std::vector<OwnedChatMessage>;

struct CompressionStage {
    std::string name;
    std::function<ChatMessages(ChatMessages messages, bool cost_pressure)> apply;
};

// The stages applied (in order), the estimate after the last of them and the budget.
struct BudgetExceeded {
    std::vector<std::string> stages;
    std::uint64_t final_tokens = 0;
    std::uint64_t budget = 0;
};

inline constexpr std::size_t HERMES_TRIM_CHARS = 800;
inline constexpr std::size_t HERMES_TRIM_CHARS_UNDER_COST_PRESSURE = 200;
// Tool echoes among the newest messages stay: the model is most likely still working with them.
inline constexpr std::size_t TOOL_ECHO_PROTECTED_TAIL = 3;

// ceil(characters / 1.5) of one text; characters are Unicode scalar values.
std::uint64_t estimate_text_tokens(std::string_view text);
// The system prompt, every message's content plus 4, and the current user message; roles are
// not counted.
std::uint64_t estimate_request_tokens(std::string_view system_prompt, const ChatMessages& messages,
                                      std::string_view user_message);

// The messages unchanged when the request fits; else the stages run in order, each counted as
// applied, until the request fits. When none is enough the messages are gone and the caller
// falls back to its own copy.
std::expected<ChatMessages, BudgetExceeded> enforce_budget(std::string_view system_prompt, ChatMessages messages,
                                                           std::string_view user_message, std::uint64_t budget,
                                                           const std::vector<CompressionStage>& stages, bool cost_pressure);

// Caps every message at 800 characters (200 under cost pressure), noting how many were cut.
ChatMessages hermes_trim(ChatMessages messages, bool cost_pressure);
// Replaces the content of "tool" and "function" messages outside the newest three by a
// placeholder that gives the original size.
ChatMessages drop_oldest_tool_echoes(ChatMessages messages, bool cost_pressure);
// Summarising halves of the history needs a model call; until then this stage keeps them.
ChatMessages bisect_and_summarize(ChatMessages messages, bool cost_pressure);

// Stage names as a log field: ["hermes_trim", "drop_oldest_tool_echoes"].
std::string stage_names_field(const std::vector<std::string>& names);

// "hermes_trim", "drop_oldest_tool_echoes", "bisect_and_summarize", in this order.
std::vector<CompressionStage> standard_stages();

}  // namespace vellomar::gateway::prompt
