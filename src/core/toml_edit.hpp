// Changing one value of a TOML document while keeping every other table and key, including the
// ones no typed reader knows (other subsystems keep their own tables in the same file).
#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace vellomar::core {

// Sets `<table>.<key>` to a string and gives the whole document written back. A table given in
// the positional (array) form has the value placed at `position` instead. Error::toml when the
// text does not parse, Error::config when the table is missing or of another kind.
Result<std::string> set_toml_string(std::string_view document, std::string_view table, std::string_view key,
                                    std::size_t position, std::string_view value);

}  // namespace vellomar::core
