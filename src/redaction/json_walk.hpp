// Visiting every string value inside a JSON value (object keys are not strings here): how the
// egress gate finds tokens in tool arguments and how tool results are masked.
#pragma once

#include <nlohmann/json.hpp>

namespace vellomar::redaction {

// Arrays in order, objects in the order of their keys.
template <class Json, class OnString>
void strings(Json& value, OnString&& on_string) {
    if (value.is_string()) {
        on_string(value);
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) strings(item, on_string);
    }
}

}  // namespace vellomar::redaction
