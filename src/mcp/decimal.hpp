// Unsigned decimal numbers in header values and messages: digits only, an optional leading '+',
// no overflow.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace vellomar::mcp {

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace vellomar::mcp
