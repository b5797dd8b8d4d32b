// Small text and file helpers the agent library shares between its loaders: whole-file UTF-8
// reads that keep the operating system's error text, full Unicode lower-casing and trimming of
// Unicode white space. Internal to the agent library.
#pragma once

#include "core/fs.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::agent::text {

// The whole file as UTF-8 text; the error is the operating system's text ("No such file or
// directory"), "file too large: N bytes, the limit is M", "not a regular file" or "stream did
// not contain valid UTF-8". Every file the agent library reads is an agent file, hence the limit.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t limit = core::AGENT_FILE_READ_LIMIT);

// False only when nothing at all is at the path. A dangling link or an entry that cannot be
// looked at counts as present, so a reader reports it instead of taking it for missing (and a
// writer does not replace a person's link).
bool present(const std::filesystem::path& path);

// Full Unicode lower-casing (root locale, so "Σ" at a word's end becomes "ς"). Text that ICU
// refuses is returned unchanged.
std::string lower_full(std::string_view text);

// ASCII-only lower-casing, for names compared "ignoring ASCII case".
std::string lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Removes Unicode White_Space from the end or from the start.
std::string_view trim_end(std::string_view text);
std::string_view trim_start(std::string_view text);

// Byte offset of the position `count` code points before / after `pos`, stopping at the ends.
std::size_t back_chars(std::string_view text, std::size_t pos, std::size_t count);
std::size_t forward_chars(std::string_view text, std::size_t pos, std::size_t count);

// The text's code points; invalid bytes become U+FFFD.
std::u32string code_points(std::string_view text);

}  // namespace vellomar::agent::text
