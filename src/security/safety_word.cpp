/*
 * Recognises a chat message that is itself a configured safety word, words the reply to it, and
 * tells chat-made halts from others by their reason text. check() yields the action and
 * format_response() turns that action into text; stopping or resuming is left to the caller. No
 * state is held.
 */
#include "security/safety_word.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::security {

std::optional<SafetyAction> check(std::string_view message, const SafetyWordsConfig& config) {
    const auto text = core::utf8::trim(message);
    if (text.empty()) return std::nullopt;

    // The order matters when one word stands in two lists: it then counts as the earlier action,
    // so StopAll beats Stop.
    const std::pair<const std::vector<std::string>*, SafetyAction> lists[] = {
        {&config.stop_all, SafetyAction::StopAll},
        {&config.stop, SafetyAction::Stop},
        {&config.resume, SafetyAction::Resume},
        {&config.status, SafetyAction::Status},
    };
    // Nearly every chat message takes this exit: nothing to compare when no word could match.
    if (text.front() != '!') {
        // The shortcut holds only while every configured word starts with '!'. A single word such
        // as "停止" or an empty entry sends all messages through the full comparison.
        bool all_bang = true;
        for (const auto& [words, action] : lists) {
            for (const auto& w : *words) all_bang = all_bang && !w.empty() && w.front() == '!';
        }
        if (all_bang) return std::nullopt;
    }
    for (const auto& [words, action] : lists) {
        for (const auto& w : *words) {
            // The whole text must match: "!stop" is Stop, "!STOP now" is nothing.
            if (core::utf8::iequals_ascii(text, w)) return action;
        }
    }
    return std::nullopt;
}

std::string format_response(SafetyAction action, std::string_view scope) {
    switch (action) {
        case SafetyAction::Stop: return fmt::format("🛑 Agent stopped in scope: {}", scope);
        case SafetyAction::StopAll: return "🛑 EMERGENCY STOP — all agents halted";
        case SafetyAction::Resume: return fmt::format("✅ Agent resumed in scope: {}", scope);
        case SafetyAction::Status: return "";
    }
    return "";
}

bool stopped_from_chat(std::string_view halt_reason) {
    return halt_reason == CHAT_STOP_REASON || halt_reason == CHAT_COMMAND_STOP_REASON || halt_reason == CHAT_STOP_ALL_SCOPE_REASON;
}

}  // namespace vellomar::security
