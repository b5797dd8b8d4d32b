/*
 * Finds a string member and returns a pointer into the JSON value itself, valid only while that
 * member stays.
 */
#include "core/json_member.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::core {

const std::string* text_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace vellomar::core
