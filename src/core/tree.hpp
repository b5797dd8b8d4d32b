// A parsed document as plain values in document order, with where each value stands in the
// source. The TOML reader and the JSON front end both produce it, so the typed readers built on
// it (agent.toml, KILLSWITCH.toml, tool arguments, ...) do not care which format they read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellomar::core::tree {

struct Entry;

struct Node {
    enum class Kind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

    Kind kind = Kind::Table;
    bool boolean = false;
    std::uint32_t line = 0;    // 1-based; 0 when the format has no positions
    std::uint32_t column = 0;  // 1-based, in characters
    // Byte range of the value's own text in the source ([begin, end)); the format-keeping editor
    // replaces exactly these bytes. Zero for values that have no text of their own.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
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

}  // namespace vellomar::core::tree
