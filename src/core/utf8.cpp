/*
 * Checks, repairs, measures, splits and escapes UTF-8 text. Validation has its own byte-range scan
 * in `first_invalid`, which must accept the same sequences as `next`, the decoder that the walking
 * functions share. Those functions hand `next` an offset below the text size and let it move that
 * offset on, by at least one byte even over ill-formed input, so the loops end. Trims and splits
 * return views, which stay usable only as long as the caller's text does.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vellomar::core {

bool is_valid_utf8(std::string_view bytes) noexcept { return !utf8::first_invalid(bytes); }

std::string utf8_lossy(std::string_view bytes) {
    const auto bad = utf8::first_invalid(bytes);
    if (!bad) return std::string(bytes);
    // Everything before the first bad offset is well formed and is copied in one go; the loop
    // starts on the bad sequence itself.
    std::string out(bytes.substr(0, *bad));
    // A lone bad byte grows from one byte to three, so the 8 spare bytes cover four of them; more
    // only cost a reallocation.
    out.reserve(bytes.size() + 8);
    for (std::size_t i = *bad; i < bytes.size();) {
        const std::size_t start = i;
        // Ill-formed bytes and a well-formed U+FFFD come out alike.
        if (utf8::next(bytes, i) == utf8::REPLACEMENT) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

namespace utf8 {

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // Must come before the length is chosen: the replacement then takes the three-byte branch like
    // any other code point of its size.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT;
    char buf[4];
    std::size_t n;
    if (c < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        n = 2;
    } else if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (c >> 18));
        n = 4;
    }
    // Each later byte carries six bits, highest first. U+20AC has n = 3: the lead is 0xE2, k = 1
    // shifts by 6 and gives 0x82, k = 2 shifts by 0 and gives 0xAC.
    for (std::size_t k = 1; k < n; ++k) buf[k] = static_cast<char>(0x80 | ((c >> (6 * (n - 1 - k))) & 0x3F));
    out.append(buf, n);
}

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
    // Checks byte ranges only (the table of well-formed sequences), without building code points:
    // every message and file passes here.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < n;) {
        // The mask tests the top bit of eight bytes at once; memcpy is used because `p + i` may be
        // unaligned. The byte loop then covers the tail, or the ASCII bytes ahead of the first
        // non-ASCII one.
        if (p[i] < 0x80) {
            std::uint64_t word;
            while (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) i += 8;
            while (i < n && p[i] < 0x80) ++i;
            continue;
        }
        const unsigned b0 = p[i];
        if ((b0 & 0xF0) == 0xE0) {  // three bytes, as every CJK character: tested first
            if (i + 2 >= n) return i;
            const unsigned b1 = p[i + 1];
            if ((b1 & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return i;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate (ED A0 80 would be U+D800).
            if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return i;
            i += 3;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            if (!cont(i + 1)) return i;
            i += 2;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return i;
            const unsigned b1 = p[i + 1];
            // F0 with a second byte below 90 is overlong (under U+10000); F4 with one above 8F
            // passes U+10FFFF.
            if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return i;
            i += 4;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF can never start a sequence.
            return i;
        }
    }
    return std::nullopt;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // No character takes less than one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
    return out;
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next(text, i);
    return n;
}

std::string_view trim_start(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t after = i;
        if (!is_white_space(next(text, after))) break;
        i = after;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // White space is always well formed, so only a character that decodes to exactly the
        // bytes before `end` can be cut.
        const std::size_t start = floor_boundary(text, end - 1);
        std::size_t after = start;
        if (!is_white_space(next(text, after)) || after != end) break;
        end = start;
    }
    return text.substr(0, end);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Drops one carriage return at most, also from a last line that has no line feed:
        // "a\r\n\nb\r" gives "a", "" and "b".
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    // `npos` means no word is open; otherwise this is the offset where the current word began.
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (is_white_space(next(text, i))) {
            if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::size_t advance_chars(std::string_view text, std::size_t pos, std::size_t count) noexcept {
    for (; count > 0 && pos < text.size(); --count) next(text, pos);
    return std::min(pos, text.size());
}

std::size_t retreat_chars(std::string_view text, std::size_t pos, std::size_t count) noexcept {
    pos = std::min(pos, text.size());
    // From a boundary, `pos - 1` lies in the preceding character, so its floor is that character's
    // start: after a two-byte character at offset 0, 2 becomes 0.
    for (; count > 0 && pos > 0; --count) pos = floor_boundary(text, pos - 1);
    return pos;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_upper(c);
    return out;
}

std::string debug_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next(text, i);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    out += "\\u{";
                    if (c >= 0x10) out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                    out += '}';
                } else {
                    // Copies the source bytes rather than the decoded value, so ill-formed bytes
                    // are passed on unchanged.
                    out.append(text.substr(start, i - start));
                }
        }
    }
    return out + "\"";
}

}  // namespace utf8

}  // namespace vellomar::core
