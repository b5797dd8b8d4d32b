// A parsed TOML document as plain values in document order, with the line and column of every
// value. Only toml_tree.cpp includes toml++ (about 3 s per translation unit), so the typed
// readers built on this tree compile quickly.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core::toml_tree {

struct Entry;

struct Node {
    enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

    Kind kind = Kind::Table;
    bool boolean = false;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::int64_t integer = 0;
    double floating = 0.0;
    std::string text;            // String; DateTime in its TOML form
    std::vector<Node> items;     // Array
    std::vector<Entry> entries;  // Table, keys in the order they first appear in the text
};

struct Entry {
    std::string key;
    Node value;
};

// Parses a whole document. A syntax error is Error::toml with the parser's description and
// its line and column.
Result<Node> parse(std::string_view text);

}  // namespace vellomar::core::toml_tree
