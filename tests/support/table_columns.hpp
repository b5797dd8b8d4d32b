// The columns of a table in an SQLite file, for tests that compare a new file with an upgraded one.
#pragma once

#include "core/sqlite.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::test {

// Each column as PRAGMA table_info describes it: name, type, NOT NULL and default, in order.
inline std::vector<std::string> table_columns(const std::filesystem::path& file, std::string_view table) {
    auto db = core::Db::open(file).value();
    auto st = db.prepare("SELECT name, type, \"notnull\", COALESCE(dflt_value, '') FROM pragma_table_info(?1)").value();
    st.bind(1, table);
    std::vector<std::string> out;
    while (st.step().value_or(false))
        out.push_back(fmt::format("{} {} {} {}", st.column_text(0), st.column_text(1), st.column_int(2), st.column_text(3)));
    return out;
}

}  // namespace vellomar::test
