// The decay pass: old, unimportant, never-used memories move from the searchable table into
// `memories_archive` of the same file, and archive rows are purged after a retention time.
// The gateway runs one pass a day on <home>/memory.db.
#pragma once

#include "core/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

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

// One pass with the engine's connection held throughout. Never fails: a failed phase is logged
// and leaves the file as it was before that phase.
DecayResult run_decay_blocking(SqliteMemoryEngine& engine, const DecayConfig& config,
                               core::Timestamp now = core::now_utc());
boost::asio::awaitable<DecayResult> run_decay(std::shared_ptr<SqliteMemoryEngine> engine, DecayConfig config);

}  // namespace vellomar::memory
