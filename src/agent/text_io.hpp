// Whole-file UTF-8 reads that keep the operating system's error text, shared by the agent
// library's loaders. Internal to the agent library; text helpers are in core/utf8.hpp and
// core/unicode.hpp.
#pragma once

#include "core/fs.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace vellomar::agent {

// The whole file as UTF-8 text; the error is the operating system's text ("No such file or
// directory"), "file too large: N bytes, the limit is M", "not a regular file" or "stream did
// not contain valid UTF-8". Every file the agent library reads is an agent file, hence the limit.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t limit = core::AGENT_FILE_READ_LIMIT);

// False only when nothing at all is at the path. A dangling link or an entry that cannot be
// looked at counts as present, so a reader reports it instead of taking it for missing (and a
// writer does not replace a person's link).
bool present(const std::filesystem::path& path);

}  // namespace vellomar::agent
