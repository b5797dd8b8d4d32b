#include "memory/text.hpp"

#include <unordered_set>

namespace vellomar::memory {

namespace {

// Decodes the character at `pos` and advances past it. A malformed byte reads as U+FFFD and
// advances by one, so the walk always ends.
char32_t next_char(std::string_view s, std::size_t& pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        c = b0 & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + static_cast<std::size_t>(extra) >= s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos += static_cast<std::size_t>(extra) + 1;
    return c;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!is_white_space(next_char(s, next))) break;
        start = next;
    }
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < s.size()) {
        if (!is_white_space(next_char(s, pos))) end = pos;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t at = pos;
        if (is_white_space(next_char(s, pos))) {
            if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

std::string_view first_chars(std::string_view s, std::size_t count) noexcept {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < s.size(); ++n) next_char(s, pos);
    return s.substr(0, pos);
}

double word_jaccard(std::string_view a, std::string_view b) {
    const auto wa = split_whitespace(a);
    const auto wb = split_whitespace(b);
    const std::unordered_set<std::string_view> sa(wa.begin(), wa.end());
    const std::unordered_set<std::string_view> sb(wb.begin(), wb.end());
    if (sa.empty() && sb.empty()) return 1.0;
    std::size_t common = 0;
    for (auto w : sa) common += sb.count(w);
    const std::size_t all = sa.size() + sb.size() - common;
    return static_cast<double>(common) / static_cast<double>(all);
}

}  // namespace vellomar::memory
