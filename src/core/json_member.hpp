// Reading a member of a parsed JSON object without copying or throwing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vellomar::core {

// The member `key` of `value` when `value` is an object and the member a string; else null.
const std::string* text_member(const nlohmann::json& value, const char* key);

}  // namespace vellomar::core
