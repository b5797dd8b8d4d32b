// The decay pass: old, unimportant, never-used memories move from the searchable table into
// `memories_archive` of the same file, and archive rows are purged after a retention time.
// The gateway runs one pass a day on <home>/memory.db.
#pragma once

#include "core/time.hpp"

#include <cstdint>

namespace vellomar::memory {

class SqliteMemoryEngine;

struct DecayConfig {
    // Archived only below this importance...
    double importance_threshold = 3.0;
    // ...when stored longer ago than this...
    std::uint32_t max_age_days = 30;
    // ...and returned by a search at most this often. Semantic memories are never archived.
    std::uint32_t max_access_count = 0;
    // Archive rows older than this are purged.
    std::uint32_t archive_retention_days = 90;
};

struct DecayResult {
    std::uint64_t archived = 0;
    std::uint64_t deleted = 0;

    friend bool operator==(const DecayResult&, const DecayResult&) = default;
};

// One pass with the engine's connection held throughout. Memories move in chunks of a few
// thousand, each chunk one transaction, so other writers on the file never wait long. Never
// fails: a failure is logged, the chunk or purge it hit is rolled back, and the counts say what
// was committed before it.
DecayResult run_decay(SqliteMemoryEngine& engine, const DecayConfig& config,
                      core::Timestamp now = core::now_utc());

}  // namespace vellomar::memory
