// Our TOML 1.0 reader: a document becomes the value tree of core/tree.hpp, with the line, column
// and byte range of every value. The typed readers (agent.toml and the other files people write)
// and the format-keeping editor (core/toml_edit.hpp) build on it.
#pragma once

#include "core/error.hpp"
#include "core/tree.hpp"

#include <string>
#include <string_view>

namespace vellomar::core::toml {

// Reads a whole document. Tables keep their keys in the order they first appear. A date-time is
// a DateTime whose text is its RFC 3339 form ('T' between date and time, upper-case 'Z'; seconds
// and fraction as written). A fault is Error::toml("<what> at line L column C"), naming the
// place of the first fault; nothing is thrown.
Result<tree::Node> parse(std::string_view text);

// The TOML form of single values, for every writer of TOML text (the agent.toml writer, the
// editor), so that what they write reads back as the same value.
// A basic string: quotes, backslashes and control characters escaped. `text` must be UTF-8.
void append_string(std::string& out, std::string_view text);
// Shortest digits that read back as the same double, ".0" after a whole number; nan, inf, -inf.
void append_float(std::string& out, double value);
// A key as written in a document: bare when it can be, else a basic string.
void append_key(std::string& out, std::string_view key);

}  // namespace vellomar::core::toml
