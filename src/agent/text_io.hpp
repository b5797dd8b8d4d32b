// Whole-file UTF-8 reads that keep the operating system's error text, shared by the agent
// library's loaders. Internal to the agent library; text helpers are in core/utf8.hpp and
// core/unicode.hpp.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vellomar::agent::text {

// The whole file as UTF-8 text; the error is the operating system's text ("No such file or
// directory") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace vellomar::agent::text
