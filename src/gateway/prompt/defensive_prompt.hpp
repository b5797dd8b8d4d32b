// The stop marker appended to a reply's system prompt while its channel's circuit breaker is
// half-open and KILLSWITCH.toml's [defensive_prompt] section is enabled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::prompt {

// A line feed, then "[STOP]" between zero-width characters (U+200B U+2060 U+FEFF ... mirrored).
extern const std::string_view DEFENSIVE_MARKER;

// The prompt followed by the marker when a configured language is one of "zh-TW", "en", "zh"
// or "ja" (exactly, case-sensitive); the prompt unchanged otherwise and for no languages.
std::string inject_defensive_prompt(std::string_view prompt, const std::vector<std::string>& languages);

}  // namespace vellomar::gateway::prompt
