// The one UTF-8 decoder of the program and the text helpers built on it: validation, lossy
// decoding, the White_Space property, trims, character boundaries and ASCII case. Everything that
// walks UTF-8 text (guards, loaders, commands, logs) uses these, so invalid bytes read the same
// everywhere: each maximal invalid subpart is one U+FFFD, as the Unicode standard recommends.
// No ICU here; the ICU-backed parts are in core/unicode.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

namespace utf8 {

inline constexpr char32_t REPLACEMENT = U'\uFFFD';

namespace detail {

constexpr unsigned byte(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }
constexpr bool is_continuation(unsigned b) noexcept { return (b & 0xC0) == 0x80; }

// Length of the maximal subpart of an ill-formed sequence at `i` (at least 1): the longest prefix
// of a well-formed sequence, by the second-byte ranges of the Unicode table of well-formed UTF-8.
constexpr std::size_t invalid_length(std::string_view s, std::size_t i) noexcept {
    const unsigned b0 = byte(s, i);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else return 1;
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const unsigned b = byte(s, i + k);
        if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) break;
    }
    return k;
}

}  // namespace detail

// Decodes the character at byte `i` (which must be < s.size()) and advances `i` past it. An
// ill-formed sequence reads as U+FFFD and advances past its maximal subpart. Inline: the guards
// call it for every character of every message.
constexpr char32_t next(std::string_view s, std::size_t& i) noexcept {
    using detail::byte;
    using detail::is_continuation;
    const unsigned b0 = byte(s, i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const std::size_t n = s.size();
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (i + 1 < n && is_continuation(byte(s, i + 1))) {
            const char32_t c = ((b0 & 0x1Fu) << 6) | (byte(s, i + 1) & 0x3Fu);
            i += 2;
            return c;
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (i + 2 < n && is_continuation(byte(s, i + 1)) && is_continuation(byte(s, i + 2))) {
            const char32_t c = ((b0 & 0x0Fu) << 12) | ((byte(s, i + 1) & 0x3Fu) << 6) | (byte(s, i + 2) & 0x3Fu);
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
                i += 3;
                return c;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (i + 3 < n && is_continuation(byte(s, i + 1)) && is_continuation(byte(s, i + 2)) &&
            is_continuation(byte(s, i + 3))) {
            const char32_t c = ((b0 & 0x07u) << 18) | ((byte(s, i + 1) & 0x3Fu) << 12) |
                               ((byte(s, i + 2) & 0x3Fu) << 6) | (byte(s, i + 3) & 0x3Fu);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                i += 4;
                return c;
            }
        }
    }
    i += detail::invalid_length(s, i);
    return REPLACEMENT;
}

// The character at `i` and its length in bytes, without moving.
struct Decoded {
    char32_t c;
    std::size_t length;
};
constexpr Decoded decode_at(std::string_view s, std::size_t i) noexcept {
    std::size_t j = i;
    const char32_t c = next(s, j);
    return {c, j - i};
}

// Appends the UTF-8 form of one code point (surrogates and values past U+10FFFF as U+FFFD).
void append(std::string& out, char32_t c);

// The byte offset of the first ill-formed sequence, or none when the text is valid.
std::optional<std::size_t> first_invalid(std::string_view text) noexcept;

// The decoded code points; each maximal invalid subpart is one U+FFFD.
std::u32string code_points(std::string_view text);

// Number of characters as `next` counts them.
std::size_t count_chars(std::string_view text) noexcept;

// The Unicode White_Space property (25 code points; the set is stable across Unicode versions).
constexpr bool is_white_space(char32_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading / trailing / both White_Space; views into the input.
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
inline std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

// Pieces between runs of White_Space; never an empty piece.
std::vector<std::string_view> split_white_space(std::string_view text);

// The lines of a text: split at line feeds, a carriage return before each dropped, no further
// line after a final line feed; views into the input.
std::vector<std::string_view> split_lines(std::string_view text);

// Character boundaries are the offsets where `next` starts a character, and the end. `floor`
// gives the greatest boundary <= pos, `ceil` the least >= pos (pos past the end: the end).
constexpr std::size_t floor_boundary(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size()) return s.size();
    // A character is at most four bytes: its start is among the three bytes before `pos`.
    for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
        const unsigned b = detail::byte(s, pos - back);
        if (detail::is_continuation(b)) continue;
        if (b < 0x80) break;
        std::size_t i = pos - back;
        next(s, i);
        return i > pos ? pos - back : pos;
    }
    return pos;
}
constexpr std::size_t ceil_boundary(std::string_view s, std::size_t pos) noexcept {
    const std::size_t floor = floor_boundary(s, pos);
    if (floor == pos || floor >= s.size()) return floor;
    std::size_t i = floor;
    next(s, i);
    return i;
}

// Byte offset `count` characters after / before `pos` (a boundary), stopping at the ends.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t count) noexcept;
std::size_t retreat_chars(std::string_view text, std::size_t pos, std::size_t count) noexcept;

// The first `count` characters, never splitting one.
inline std::string_view first_chars(std::string_view text, std::size_t count) noexcept {
    return text.substr(0, advance_chars(text, 0, count));
}

// How a text prints in a diagnostic: in double quotes, with quotes, backslashes and control
// characters (C0, DEL and C1) escaped, so a log line or error stays one line of plain text.
std::string debug_quoted(std::string_view text);

// ASCII case: for names compared "ignoring ASCII case"; other bytes are left alone.
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace utf8

// The longest prefix of `text` within `limit` bytes that ends on a character boundary; a view
// into the input, never a copy. No ellipsis is added.
constexpr std::string_view truncate_bytes(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    return text.substr(0, utf8::floor_boundary(text, limit));
}

}  // namespace vellomar::core
