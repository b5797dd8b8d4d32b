// Pattern checks for tests over the project's PCRE2 helper, so tests and code match text the same
// way (Unicode classes, the same engine and limits).
#pragma once

#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::test {

inline core::Regex compiled(std::string_view pattern) {
    auto re = core::Regex::compile(pattern);
    if (!re) {
        ADD_FAILURE() << "test pattern does not compile: " << pattern << ": " << re.error().to_string();
        return std::move(*core::Regex::compile("(?!)"));
    }
    return std::move(*re);
}

// True when the whole text matches the pattern.
inline bool full_match(std::string_view text, std::string_view pattern) {
    auto matched = compiled("\\A(?:" + std::string(pattern) + ")\\z").is_match(text);
    return matched && *matched;
}

// True when the pattern matches somewhere in the text.
inline bool contains_match(std::string_view text, std::string_view pattern) {
    auto matched = compiled(pattern).is_match(text);
    return matched && *matched;
}

// The text of capture group `group` of the first match; none when nothing matches or the group
// took no part.
inline std::optional<std::string> capture(std::string_view text, std::string_view pattern, std::size_t group = 1) {
    auto groups = compiled(pattern).captures(text);
    if (!groups || groups->size() <= group || !(*groups)[group]) return std::nullopt;
    const auto& m = *(*groups)[group];
    return std::string(text.substr(m.begin, m.size()));
}

}  // namespace vellomar::test
