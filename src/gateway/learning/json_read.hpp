// Parsing model replies and stored JSON where a repeated key must be an error rather than
// silently keep its last value: a patch or a metrics record with two "op" or two
// "conversations_count" members is ambiguous, and we refuse to guess. For .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vellomar::gateway::learning {

// The parsed value, or "duplicate field `k`" for a key repeated within one object, or the
// parser's own message.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace vellomar::gateway::learning
