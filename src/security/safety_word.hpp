// Safety words: fixed chat phrases ("!STOP", "!恢復", ...) that stop, resume or query an agent
// without going near the model. The reply pipeline and the chat-command parser run `check` on
// every inbound message, before any other guard.
#pragma once

#include "security/killswitch.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security {

enum class SafetyAction { Stop, StopAll, Resume, Status };

// The action when the message, trimmed of Unicode white space, is one of the configured words,
// ignoring ASCII case only. Lists are tried stop_all, stop, resume, status; the first match wins.
std::optional<SafetyAction> check(std::string_view message, const SafetyWordsConfig& config);

// The confirmation reply; empty for Status, whose text the caller builds from the failsafe state.
std::string format_response(SafetyAction action, std::string_view scope);

// Anyone who may speak in a chat may stop it, so the halt reasons of the chats' stop words mark
// the only halts a chat's resume word may lift: one an administrator or an escalation put in
// place stays until an administrator lifts it.
inline constexpr std::string_view CHAT_STOP_REASON = "safety word";                          // reply pipeline
inline constexpr std::string_view CHAT_COMMAND_STOP_REASON = "safety word: !STOP";           // web chat command
inline constexpr std::string_view CHAT_STOP_ALL_SCOPE_REASON = "safety word: STOP ALL (scope-only)";
// A stop-all word from someone who may not halt every agent halts only that chat.
inline constexpr std::string_view STOP_ALL_SCOPE_ONLY_REPLY = "🛑 Agent stopped (scope). Global stop requires admin — use chat command.";
inline constexpr std::string_view RESUME_DENIED_REPLY = "⚠️ Permission denied. Only admins can use safety stop/resume commands.";

bool stopped_from_chat(std::string_view halt_reason);

}  // namespace vellomar::security
