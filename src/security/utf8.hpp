// UTF-8 walking shared by the guards: text from chat may carry broken sequences, and the guards
// must see the same characters whatever the sender put on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace vellomar::security::utf8 {

// Decodes the code point at `i` and advances `i` past it. A broken sequence gives U+FFFD and
// advances past the bytes that cannot start a character, as the Unicode recommendation says.
// Inline: the guards call it for every character of every message.
inline char32_t next(std::string_view text, std::size_t& i) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    if (s[i] < 0x80) return s[i++];
    const auto len = static_cast<std::int32_t>(text.size());
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(s, pos, len, c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t c);

// The byte offset of the first broken sequence, or none when the text is valid UTF-8.
std::optional<std::size_t> first_invalid(std::string_view text) noexcept;

// The text with every broken sequence replaced by U+FFFD; a valid text is returned unchanged.
std::string make_valid(std::string_view text);

}  // namespace vellomar::security::utf8
