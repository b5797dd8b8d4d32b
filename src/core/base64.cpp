/*
 * Turns bytes into Base64 text and back, three bytes to four symbols at a time, with a shorter
 * last group handled apart. Both directions pick the alphabet by argument: encoding indexes a
 * symbol string, decoding looks bytes up in a table built from that same string at compile time.
 * Decoding checks every symbol and the length before it writes a byte, so the group loops need no
 * checks of their own.
 */
#include "core/base64.hpp"

#include <array>

#include <fmt/core.h>

namespace vellomar::core {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a decoded symbol, as those run from 0 to 63.
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> decode_table(const char* alphabet) {
    std::array<std::uint8_t, 256> table{};
    // Left at zero, a byte outside the alphabet would decode as 'A'.
    for (auto& v : table) v = INVALID;
    // The cast keeps the index within 0 to 255 where char is signed.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = i;
    return table;
}

constexpr auto DECODE_STANDARD = decode_table(STANDARD);
constexpr auto DECODE_URL_SAFE = decode_table(URL_SAFE);

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const char* symbols = alphabet == Base64Alphabet::UrlSafe ? URL_SAFE : STANDARD;
    const bool pad = padding == Base64Padding::Required;
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols. Without padding this is
    // up to two more than needed.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += symbols[(v >> 18) & 63];
        out += symbols[(v >> 12) & 63];
        out += symbols[(v >> 6) & 63];
        out += symbols[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two symbols, the second ending in four zero bits: 'M' (0x4D) gives 19 and
        // 16, so "TQ==".
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += symbols[(v >> 18) & 63];
        out += symbols[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += symbols[(v >> 18) & 63];
        out += symbols[(v >> 12) & 63];
        out += symbols[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet,
                         padding);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                                    Base64Padding padding) {
    const auto& decode = alphabet == Base64Alphabet::UrlSafe ? DECODE_URL_SAFE : DECODE_STANDARD;
    // Pad characters are only legal as the last one or two symbols of the last group.
    std::size_t pad = 0;
    // At most two "=" are set aside; a further one stays in the body and fails the symbol check,
    // so "====" is refused at offset 0. With Base64Padding::None even the first one does.
    if (padding == Base64Padding::Required && !text.empty() && text.back() == '=') {
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    const std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (decode[byte] == INVALID) {
            if (byte == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
            return std::unexpected(fmt::format("invalid symbol {} at offset {}", byte, i));
        }
    }
    // A lone last symbol carries six bits, too few for a byte.
    if (body % 4 == 1) return std::unexpected(std::string("invalid input length"));
    if (padding == Base64Padding::Required) {
        // Refuses both "TQ" and "TQ=", which lack padding.
        if (text.size() % 4 != 0) return std::unexpected(std::string("invalid padding"));
        if (pad > 0 && body % 4 == 0) return std::unexpected(std::string("invalid padding"));
    }

    auto at = [&](std::size_t i) -> std::uint32_t { return decode[static_cast<std::uint8_t>(text[i])]; };
    std::vector<std::uint8_t> out;
    out.reserve(body / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= body; i += 4) {
        const std::uint32_t v = (at(i) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    // Two or three symbols left, or none. The bits past the last byte must be zero, or two
    // texts would decode to the same bytes.
    auto last_symbol_error = [&](std::size_t offset) {
        return std::unexpected(fmt::format("invalid last symbol {} at offset {}",
                                           static_cast<unsigned>(static_cast<std::uint8_t>(text[offset])), offset));
    };
    const std::size_t rest = body - i;
    if (rest == 2) {
        // Two symbols hold 12 bits for one byte, leaving four over: "TR==" is refused because R is
        // 17, whose low four bits are 1, while "TQ==" passes.
        if ((at(i + 1) & 0x0F) != 0) return last_symbol_error(i + 1);
        out.push_back(static_cast<std::uint8_t>((at(i) << 2) | (at(i + 1) >> 4)));
    } else if (rest == 3) {
        // Three symbols hold 18 bits for two bytes, leaving two over.
        if ((at(i + 2) & 0x03) != 0) return last_symbol_error(i + 2);
        out.push_back(static_cast<std::uint8_t>((at(i) << 2) | (at(i + 1) >> 4)));
        // The cast drops the upper bits of the middle symbol, which the byte before already took.
        out.push_back(static_cast<std::uint8_t>((at(i + 1) << 4) | (at(i + 2) >> 2)));
    }
    return out;
}

}  // namespace vellomar::core
