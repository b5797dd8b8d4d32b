/*
 * Estimates the tokens of a chat request and, when they exceed a budget, runs the history through
 * shrinking stages one at a time. enforce_budget measures before the first stage and again after
 * each one, and stops at the first result that fits. A stage takes the whole history by value and
 * returns the whole history, which is what lets stages be chained in the order of the list passed
 * in. The system prompt and the user message are counted but not shortened, so a budget below
 * their sum ends in BudgetExceeded whatever the stages do.
 */
#include "gateway/prompt/prompt_compression.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace vellomar::gateway::prompt {

namespace {

constexpr std::string_view PROMPT_COMPRESSION_TARGET = "vellomar_gateway::prompt_compression";

}  // namespace

std::string stage_names_field(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
    return out + "]";
}

std::uint64_t estimate_text_tokens(std::string_view text) {
    // Counts characters, not bytes, so text in a multi-byte script is not overestimated: 10
    // characters give 6.67, rounded up to 7.
    const double tokens = std::ceil(static_cast<double>(core::utf8::count_chars(text)) / 1.5);
    if (!(tokens > 0)) return 0;
    // The maximum becomes 2^64 as a double, one past the largest uint64_t, and converting a value
    // that large would be undefined; it is capped instead.
    if (tokens >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(tokens);
}

std::uint64_t estimate_request_tokens(std::string_view system_prompt, const ChatMessages& messages,
                                      std::string_view user_message) {
    std::uint64_t total = estimate_text_tokens(system_prompt);
    // The 4 is added even for empty content: a message of 3 characters counts 2 + 4 = 6.
    for (const auto& m : messages) total += estimate_text_tokens(m.content) + 4;
    return total + estimate_text_tokens(user_message);
}

std::expected<ChatMessages, BudgetExceeded> enforce_budget(std::string_view system_prompt, ChatMessages messages,
                                                           std::string_view user_message, std::uint64_t budget,
                                                           const std::vector<CompressionStage>& stages, bool cost_pressure) {
    const auto initial = estimate_request_tokens(system_prompt, messages, user_message);
    // A request exactly at the budget fits, and then no stage runs and nothing is logged.
    if (initial <= budget) return messages;
    log::emit(log::Level::Info, PROMPT_COMPRESSION_TARGET, "prompt over budget — entering compression pipeline",
              {{"initial_tokens", std::to_string(initial)},
               {"budget", std::to_string(budget)},
               {"cost_pressure", cost_pressure ? "true" : "false"}});
    std::vector<std::string> applied;
    for (const auto& stage : stages) {
        messages = stage.apply(std::move(messages), cost_pressure);
        applied.push_back(stage.name);
        const auto after = estimate_request_tokens(system_prompt, messages, user_message);
        log::emit(log::Level::Info, PROMPT_COMPRESSION_TARGET, "compression stage applied",
                  {{"stage", stage.name}, {"after_tokens", std::to_string(after)}});
        if (after <= budget) return messages;
    }
    // Measured afresh because the stage list may be empty; the result then equals the initial
    // estimate and `applied` is empty.
    const auto final_tokens = estimate_request_tokens(system_prompt, messages, user_message);
    log::emit(log::Level::Warn, PROMPT_COMPRESSION_TARGET, "compression pipeline failed to bring request under budget",
              {{"final_tokens", std::to_string(final_tokens)},
               {"budget", std::to_string(budget)},
               {"stages", stage_names_field(applied)}});
    return std::unexpected(BudgetExceeded{std::move(applied), final_tokens, budget});
}

ChatMessages hermes_trim(ChatMessages messages, bool cost_pressure) {
    const std::size_t limit = cost_pressure ? HERMES_TRIM_CHARS_UNDER_COST_PRESSURE : HERMES_TRIM_CHARS;
    for (auto& m : messages) {
        const std::size_t chars = core::utf8::count_chars(m.content);
        if (chars <= limit) continue;
        // resize counts bytes while the limit counts characters, so the limit is first turned into
        // the byte offset where that many characters end.
        const std::size_t cut = core::utf8::advance_chars(m.content, 0, limit);
        m.content.resize(cut);
        // The note comes on top of the limit: 1000 characters at a limit of 800 keep 800 and gain
        // "[trimmed 200 chars]".
        m.content += fmt::format("\n[trimmed {} chars]", chars - limit);
    }
    return messages;
}

ChatMessages drop_oldest_tool_echoes(ChatMessages messages, bool /*cost_pressure*/) {
    // Also keeps the unsigned subtraction below from wrapping when there are fewer messages than
    // the protected tail.
    if (messages.size() <= TOOL_ECHO_PROTECTED_TAIL) return messages;
    const std::size_t end = messages.size() - TOOL_ECHO_PROTECTED_TAIL;
    // With 5 messages `end` is 2, so only indexes 0 and 1 are looked at.
    for (std::size_t i = 0; i < end; ++i) {
        auto& m = messages[i];
        if (m.role != "tool" && m.role != "function") continue;
        // Only the content changes; the message keeps its role and place, so the order of the
        // conversation stays intact.
        m.content = fmt::format("[tool_echo stripped — original {} bytes, recall via tool_call_history]", m.content.size());
    }
    return messages;
}

ChatMessages bisect_and_summarize(ChatMessages messages, bool /*cost_pressure*/) { return messages; }

std::vector<CompressionStage> standard_stages() {
    return {{"hermes_trim", hermes_trim}, {"drop_oldest_tool_echoes", drop_oldest_tool_echoes},
            {"bisect_and_summarize", bisect_and_summarize}};
}

}  // namespace vellomar::gateway::prompt
