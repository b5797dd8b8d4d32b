// A lossless codec for repetitive texts (source code, structured data): the most frequent pair of
// adjacent tokens is replaced by a short meta-token, up to 256 times, and a dictionary that
// rebuilds the text is appended after a NUL "META" NUL separator. Texts outside 100 B .. 1 MiB,
// texts with nothing repeated often enough, and texts holding a 0x00 or 0x01 byte (which the
// format reserves) come back unchanged; one holding the separator itself is carried whole in a
// one-line dictionary. So decompress(compress(t)) == t for every text.
#pragma once

#include "inference/compression/stats.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::inference::compression {

inline constexpr std::size_t SMALLEST_INPUT = 100;
inline constexpr std::size_t LARGEST_INPUT = 1'048'576;
inline constexpr std::size_t MAX_MERGES = 256;
inline constexpr std::size_t MAX_EXPANDED = 52'428'800;
inline constexpr std::string_view SEPARATOR{"\0META\0", 6};

// With a minimum pair count of 3.
std::pair<std::string, CompressionStats> compress(std::string_view text);
std::pair<std::string, CompressionStats> compress_with_options(std::string_view text, std::size_t min_count);

// Never fails: a text without the separator, one above 50 MiB, and one whose expansion would pass
// 50 MiB come back unchanged.
std::string decompress(std::string_view text);

// Undoes the escapes of a dictionary member ("\\\\", "\\n", "\\t", "\\r").
std::string unescape(std::string_view member);

}  // namespace vellomar::inference::compression
