/*
 * Writes single code points as UTF-8, locates the first broken sequence in a text and rebuilds a
 * text with the broken parts replaced. Detection and decoding both use ICU's U8_NEXT, so
 * first_invalid and make_valid agree on what is broken.
 */
#include "security/utf8.hpp"


namespace vellomar::security::utf8 {

// Does no range check, so c must be a valid code point other than a surrogate. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t pos = 0;
    while (pos < len) {
        if (s[pos] < 0x80) {
            ++pos;
            continue;
        }
        // U8_NEXT moves pos even when it fails, so the start of the sequence is saved beforehand.
        const std::int32_t start = pos;
        UChar32 c;
        U8_NEXT(s, pos, len, c);
        if (c < 0) return static_cast<std::size_t>(start);
    }
    return std::nullopt;
}

std::string make_valid(std::string_view text) {
    auto bad = first_invalid(text);
    if (!bad) return std::string(text);
    std::string out(text.substr(0, *bad));
    // Only a first estimate: U+FFFD takes three bytes and can replace a single one, so the three
    // bytes 'a', FF, 'b' become five.
    out.reserve(text.size() + 8);
    std::size_t i = *bad;
    while (i < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        append(out, next(text, i));
    }
    return out;
}

}  // namespace vellomar::security::utf8
