// Standard Base64 (RFC 4648 section 4, "=" padded, no line breaks): the text form of sealed
// values. Decoding is strict so that one sealed value has exactly one spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Refuses characters outside the alphabet (including "-", "_", white space and line breaks),
// missing or surplus "=" padding and non-zero bits after the last byte. The error text names
// the fault and its offset.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vellomar::security
