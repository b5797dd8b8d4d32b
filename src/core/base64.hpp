// Base64 (RFC 4648): the standard alphabet for sealed values and HTTP credentials, the URL-safe
// one for tokens. Decoding is strict so that one byte string has exactly one spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_" (RFC 4648 sections 4 and 5)
enum class Base64Padding { Required, None };      // "=" to a multiple of four, or no "=" at all

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

// Refuses characters outside the alphabet (the other alphabet's two, white space and line
// breaks included), "=" where the padding rule does not put it, a length no encoding has, and
// non-zero bits after the last byte. The error text names the fault and its offset.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
    Base64Padding padding = Base64Padding::Required);

}  // namespace vellomar::core
