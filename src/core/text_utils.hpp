// Small text helpers shared by every subsystem.
#pragma once

#include <string_view>

namespace vellomar::core {

// The longest prefix of `text` within `limit` bytes that ends on a character boundary; a view
// into the input, never a copy. No ellipsis is added.
constexpr std::string_view truncate_bytes(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    for (std::size_t i = limit; i >= 1; --i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80 || byte > 0xBF) return text.substr(0, i);
    }
    return text.substr(0, 0);
}

}  // namespace vellomar::core
