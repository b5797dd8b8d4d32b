// A parsed TOML document as plain values in document order, with the line and column of every
// value. Only toml_tree.cpp includes toml++ (about 3 s per translation unit), so the typed
// readers built on this tree compile quickly.
#pragma once

#include "core/error.hpp"
#include "core/tree.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core::toml_tree {

using tree::Entry;
using tree::Node;

// Parses a whole document. A syntax error is Error::toml with the parser's description and
// its line and column.
Result<Node> parse(std::string_view text);

}  // namespace vellomar::core::toml_tree
