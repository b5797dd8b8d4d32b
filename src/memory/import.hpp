// Bulk import of memories from a file: CSV question-and-answer pairs or memory rows, a JSON
// array of records, or JSON lines. The setup wizard imports an agent's knowledge with it.
//
// Every record becomes a semantic memory with source "import". A file is refused whole when it
// is too big or not UTF-8 text; otherwise records are read in order and the first one that
// cannot be read stops the import with a message naming its line (CSV, JSON lines) or record
// (JSON). Records before it stay imported, each one complete with its full-text row; a JSON
// array is checked whole before anything is stored.
#pragma once

#include "core/memory_types.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

class SqliteMemoryEngine;

// Files are read whole, so bigger ones are refused before reading; this size itself is accepted.
constexpr std::uint64_t MAX_IMPORT_BYTES = 52'428'800;

Result<void> check_file_size(const std::filesystem::path& path);

core::MemoryEntry build_memory_entry(std::string_view agent_id, std::string content, std::vector<std::string> tags,
                                     double importance);

// Records before a failure stay imported (as above), or the file is imported whole in one
// transaction or not at all: a record that cannot be read, or a process killed on the way, then
// leaves nothing of it.
enum class ImportMode { KeepBeforeFailure, Whole };

// Category "faq" reads question,answer columns; any other reads content[,tags].
Result<std::size_t> import_csv(SqliteMemoryEngine& engine, const std::filesystem::path& path,
                               std::string_view agent_id, std::string_view category,
                               ImportMode mode = ImportMode::KeepBeforeFailure);
Result<std::size_t> import_json(SqliteMemoryEngine& engine, const std::filesystem::path& path,
                                std::string_view agent_id, ImportMode mode = ImportMode::KeepBeforeFailure);
Result<std::size_t> import_jsonl(SqliteMemoryEngine& engine, const std::filesystem::path& path,
                                 std::string_view agent_id, ImportMode mode = ImportMode::KeepBeforeFailure);

}  // namespace vellomar::memory
