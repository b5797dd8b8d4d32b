/*
 * Copies a variable's value out of the environment, so the result stays the caller's own.
 */
#include "core/env.hpp"

#include "core/utf8.hpp"

#include <cstdlib>

namespace vellomar::core::env {

std::optional<std::string> text(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool truthy(std::string_view name) {
    auto v = text(name);
    if (!v) return false;
    const std::string t = utf8::ascii_lower(utf8::trim(*v));
    return t == "1" || t == "yes" || t == "true";
}

}  // namespace vellomar::core::env
