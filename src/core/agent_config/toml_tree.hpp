// A parsed TOML document as plain values in document order, with the line and column of every
// value: the typed readers of agent.toml and contracts read it. The reader is core/toml.hpp.
#pragma once

#include "core/error.hpp"
#include "core/tree.hpp"

#include <string_view>

namespace vellomar::core::toml_tree {

using tree::Entry;
using tree::Node;

// Parses a whole document. A syntax error is Error::toml with its description and its line and
// column.
Result<Node> parse(std::string_view text);

}  // namespace vellomar::core::toml_tree
