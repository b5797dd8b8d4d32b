// The board stores' error texts: a fixed prefix and SQLite's own message.
#pragma once

#include "core/sqlite.hpp"

#include <fmt/core.h>

#include <expected>
#include <string>
#include <string_view>

namespace vellomar::stores {

inline std::string sql_error_text(std::string_view prefix, const core::SqliteError& e) {
    return fmt::format("{}: {}", prefix, e.message);
}

inline std::expected<void, std::string> with_prefix(std::string_view prefix, const core::SqliteResult<void>& r) {
    if (r) return {};
    return std::unexpected(sql_error_text(prefix, r.error()));
}

}  // namespace vellomar::stores
