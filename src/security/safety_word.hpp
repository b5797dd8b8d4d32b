// Safety words: fixed chat phrases ("!STOP", "!恢復", ...) that stop, resume or query an agent
// without going near the model. The reply pipeline and the chat-command parser run `check` on
// every inbound message, before any other guard.
#pragma once

#include "security/killswitch.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security::safety_word {

enum class SafetyAction { Stop, StopAll, Resume, Status };

// The action when the message, trimmed of Unicode white space, is one of the configured words,
// ignoring ASCII case only. Lists are tried stop_all, stop, resume, status; the first match wins.
std::optional<SafetyAction> check(std::string_view message, const SafetyWordsConfig& config);

// The confirmation reply; empty for Status, whose text the caller builds from the failsafe state.
std::string format_response(SafetyAction action, std::string_view scope);

}  // namespace vellomar::security::safety_word
