// Changing single values of a TOML document a person writes while keeping every other byte:
// comments, key order, quoting, blank lines, and the tables other subsystems keep in the same
// file. `agent pause`/`agent resume` and every later change to agent.toml go through here.
#pragma once

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core::toml {

// A value in its TOML form, built from a typed value: no caller splices TOML text.
class Value {
public:
    static Value text(std::string_view v);  // a basic string, escaped; must be UTF-8
    static Value integer(std::int64_t v);
    static Value boolean(bool v);
    static Value floating(double v);
    static Value texts(const std::vector<std::string>& v);  // ["a", "b"] on one line

    const std::string& toml() const { return toml_; }
    bool valid() const { return valid_; }

private:
    std::string toml_;
    bool valid_ = true;  // false when a text is not UTF-8
};

// Sets `key` in the table at `table` (a dotted path of bare keys, "channels.telegram"; empty for
// the root) and returns the whole document. An existing value has exactly its own bytes
// replaced; a new key goes on a line after the table's last key (inside the braces of an inline
// table); a missing table is added at the end. A table written in the positional (array) form
// has the element at `position` replaced instead, when a position is given.
// Error::toml when `document` does not read; Error::config when the table is not a table, the
// key holds a table, or the edit would leave a document that does not read.
Result<std::string> set_key(std::string_view document, std::string_view table, std::string_view key,
                            const Value& value, std::optional<std::size_t> position = std::nullopt);

// Sets `key` in element `index` of the array of tables `array` (a dotted path, "accounts"),
// written as [[headers]] or inline; the same placement and errors as set_key, and Error::config
// when there is no such element or it is not a table.
Result<std::string> set_key_in_element(std::string_view document, std::string_view array, std::size_t index,
                                       std::string_view key, const Value& value);

// Appends one table with `pairs` (in this order) to the array of tables `array`: a [[header]]
// section at the end of the document when the array is written with headers or absent, an
// inline table before the closing bracket when it is written inline. Error::config when `array`
// holds something other than an array of tables.
Result<std::string> append_element(std::string_view document, std::string_view array,
                                   const std::vector<std::pair<std::string, Value>>& pairs);

// Removes `key` (its whole line; inside an inline table, the pair and its comma) and returns the
// whole document, unchanged when the key or table is absent. The same errors as set_key.
Result<std::string> remove_key(std::string_view document, std::string_view table, std::string_view key);

// Removes the table at `table` (a dotted path, "channels.telegram") with everything it holds:
// its [header] section and the sections of its sub-tables, its inline `key = { ... }` line, or
// the lines of its dotted keys. The document comes back unchanged when the table is absent.
// Error::toml when `document` does not read; Error::config when the path names a value, or the
// table is only the parent named in the headers of its sub-tables and of others.
Result<std::string> remove_table(std::string_view document, std::string_view table);

}  // namespace vellomar::core::toml
