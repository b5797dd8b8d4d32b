// Reading the JSON that models and our own rows hand the soul evolution loop: a key repeated in
// any object is an error rather than silently the last value, as the stored forms require.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vellomar::gateway::gvu {

// The one JSON value of the text (only white space may follow it); "duplicate field `k`" when an
// object repeats a key.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace vellomar::gateway::gvu
