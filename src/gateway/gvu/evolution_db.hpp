// The one schema of <home>/evolution.db. The version store and the mistake notebook are separate
// stores over the same file, and either may be the first to open a fresh file, so both create
// every table from this one text.
#pragma once

#include "core/sqlite.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::gateway::gvu {

inline constexpr std::string_view EVOLUTION_DB_FILE = "evolution.db";

// CREATE TABLE / INDEX IF NOT EXISTS only: the file has no version and no migrations.
extern const std::string_view EVOLUTION_SCHEMA;

// Opens (creating when missing) with WAL and the 5-second busy timeout; creates no tables.
core::SqliteResult<core::Db> open_evolution_db(const std::filesystem::path& path);

// The schema batch on an open connection.
core::SqliteResult<void> create_evolution_tables(core::Db& db);

}  // namespace vellomar::gateway::gvu
