#include "core/html.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vellomar::core {

namespace {

std::string escape_markup(std::string_view text, std::string_view apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += apostrophe; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string html_escape(std::string_view text) { return escape_markup(text, "&#x27;"); }

std::string xml_escape(std::string_view text) { return escape_markup(text, "&apos;"); }

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The high bit of each byte of `word` that a JSON string escapes: a control byte, a quote or a
// backslash. Each byte is tested on its own (no carry crosses into the next), so the marks can be
// counted as well as found.
constexpr std::uint64_t LOW_BITS = ONES * 0x7f;
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & LOW_BITS) + LOW_BITS) | x) & HIGH_BITS; }
constexpr std::uint64_t escape_marks(std::uint64_t word) {
    const std::uint64_t control = ~(((word & LOW_BITS) + ONES * (0x80 - 0x20)) | word) & HIGH_BITS;
    return control | zero_bytes(word ^ (ONES * '"')) | zero_bytes(word ^ (ONES * '\\'));
}
static_assert(escape_marks(0x2022215C1F7F8041ULL) == 0x0080008080000000ULL);

// Each byte's escape, padded to eight bytes so that it is stored in one move, and its length (0:
// the byte stands as it is). The short escapes JSON has, else \u00 and two lower-case hex
// digits, as the tree's writer has them.
struct Escape {
    char text[8];
    std::uint8_t length;
};
constexpr std::array<Escape, 256> ESCAPES = [] {
    std::array<Escape, 256> table{};
    constexpr char HEX[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c)
        table[c] = {{'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15], 0, 0}, 6};
    for (auto [c, letter] : {std::pair{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}})
        table[static_cast<unsigned char>(c)] = {{'\\', letter, 0, 0, 0, 0, 0, 0}, 2};
    return table;
}();

// Bytes of room the escapes of p[0, n) may need beyond its own length, five per byte that has
// one, so that the room is made once.
std::size_t escape_room(const unsigned char* p, std::size_t n) {
    std::size_t room = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        room += 5 * static_cast<std::size_t>(std::popcount(escape_marks(word)));
    }
    for (; i < n; ++i)
        if (ESCAPES[p[i]].length != 0) room += 5;
    return room;
}

// Room left past the end of what is written: a word or an escape is stored whole.
constexpr std::size_t SLACK = 8;

// Escapes p[0, n) to `w`, which has room for n + escape_room + SLACK bytes; returns the end
// written. A word's plain stretches are stored whole from the word itself, shifted past what is
// written; only the bytes of the tail are handled one by one.
char* escape_into(const unsigned char* p, std::size_t n, char* w) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            std::uint64_t marks = escape_marks(word);
            std::size_t from = 0;
            for (; marks != 0; marks &= marks - 1) {
                const auto at = static_cast<std::size_t>(std::countr_zero(marks)) / 8;
                const std::uint64_t rest = word >> (8 * from);
                std::memcpy(w, &rest, 8);
                w += at - from;
                const Escape& e = ESCAPES[p[i + at]];
                std::memcpy(w, e.text, 8);
                w += e.length;
                from = at + 1;
            }
            // A shift by the whole word is undefined: a word that ends in an escape is done.
            if (from < 8) {
                const std::uint64_t rest = word >> (8 * from);
                std::memcpy(w, &rest, 8);
                w += 8 - from;
            }
        }
    }
    for (; i < n; ++i) {
        const Escape& e = ESCAPES[p[i]];
        if (e.length == 0) {
            *w++ = static_cast<char>(p[i]);
            continue;
        }
        std::memcpy(w, e.text, 8);
        w += e.length;
    }
    return w;
}

}  // namespace

std::size_t json_plain_prefix(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little)
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (const auto marks = escape_marks(word)) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
    while (i < n && ESCAPES[p[i]].length == 0) ++i;
    return i;
}

void append_json_string(std::string& out, std::string_view text) {
    // Most texts written this way are short plain ASCII (ids, names, keys): quoted as they are.
    if (text.size() <= 64 && json_plain_prefix(text) == text.size() &&
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.reserve(out.size() + text.size() + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    if (!is_valid_utf8(text)) {
        append_json_string(out, utf8_lossy(text));
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t at = out.size();
    // The size handed to the writer is not used: g++ 12's library passes the grown capacity.
    out.resize_and_overwrite(at + n + escape_room(p, n) + 2 + SLACK, [&](char* buf, std::size_t) {
        char* w = buf + at;
        *w++ = '"';
        w = escape_into(p, n, w);
        *w++ = '"';
        return static_cast<std::size_t>(w - buf);
    });
}

}  // namespace vellomar::core
