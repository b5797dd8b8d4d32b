// The `tags` column: a compact JSON array of strings, e.g. ["a","b"].
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

// Fails only on text that is not UTF-8; the message is the serialiser's.
std::expected<std::string, std::string> encode_tags(const std::vector<std::string>& tags);

// Fails on anything but a JSON array of strings; the message says what was wrong.
std::expected<std::vector<std::string>, std::string> decode_tags(std::string_view json);

}  // namespace vellomar::memory
