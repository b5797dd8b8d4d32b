/*
 * Converts bytes to Base64 text and back through one alphabet, with a reverse table built from it
 * at compile time. base64_decode first settles the padding, then vets the symbols and the length,
 * and only then assembles bytes, so its later loops can index the table without checking again.
 */
#include "security/base64.hpp"

#include <array>

#include <fmt/core.h>

namespace vellomar::security {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    // i stops at 64, which leaves out the string's terminating zero byte. The remaining slots stay
    // INVALID, a value no 6-bit index can take.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(ALPHABET[i])] = i;
    return table;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make one 24-bit number, cut into four 6-bit indexes from the top. The bytes
        // of Man give 19, 22, 5 and 46, which is TWFu.
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // One left byte fills a symbol and 2 bits of the next, so M becomes TQ==; two left bytes need
    // three symbols, so Ma becomes TWE=.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    // Pad characters are only legal as the last one or two symbols of the last group.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i) {
        // The cast keeps a char above 127 from becoming a negative index where char is signed.
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (DECODE[byte] == INVALID) {
            if (byte == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
            return std::unexpected(fmt::format("invalid symbol {} at offset {}", byte, i));
        }
    }
    // Symbols come in groups of four counting the padding, so TQ without its == is refused. One
    // symbol over a full group holds just 6 bits, less than a byte, hence its own message.
    if (text.size() % 4 != 0) {
        return std::unexpected(body % 4 == 1 ? std::string("invalid input length") : std::string("invalid padding"));
    }
    if (pad > 0 && body % 4 == 0) return std::unexpected(std::string("invalid padding"));

    std::vector<std::uint8_t> out;
    out.reserve(body / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= body; i += 4) {
        const std::uint32_t v = (std::uint32_t{DECODE[static_cast<std::uint8_t>(text[i])]} << 18) |
                                (std::uint32_t{DECODE[static_cast<std::uint8_t>(text[i + 1])]} << 12) |
                                (std::uint32_t{DECODE[static_cast<std::uint8_t>(text[i + 2])]} << 6) |
                                DECODE[static_cast<std::uint8_t>(text[i + 3])];
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    const std::size_t rest = body - i;  // 2 or 3 symbols before the padding, or none
    if (rest == 2) {
        const auto a = DECODE[static_cast<std::uint8_t>(text[i])];
        const auto b = DECODE[static_cast<std::uint8_t>(text[i + 1])];
        // The last symbol of TQ== carries 4 bits that no byte uses. They must be zero, otherwise
        // TR== would decode to M as well.
        if ((b & 0x0F) != 0) return std::unexpected(fmt::format("invalid last symbol {} at offset {}", static_cast<unsigned>(static_cast<std::uint8_t>(text[i + 1])), i + 1));
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    } else if (rest == 3) {
        const auto a = DECODE[static_cast<std::uint8_t>(text[i])];
        const auto b = DECODE[static_cast<std::uint8_t>(text[i + 1])];
        const auto c = DECODE[static_cast<std::uint8_t>(text[i + 2])];
        if ((c & 0x03) != 0) return std::unexpected(fmt::format("invalid last symbol {} at offset {}", static_cast<unsigned>(static_cast<std::uint8_t>(text[i + 2])), i + 2));
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
    }
    return out;
}

}  // namespace vellomar::security
