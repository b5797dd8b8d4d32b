#include "memory/decay.hpp"

#include "core/log.hpp"
#include "memory/sqlite_memory_engine.hpp"

namespace vellomar::memory {

namespace {

constexpr std::string_view TARGET = "vellomar_memory::decay";

constexpr std::string_view ARCHIVE_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS memories_archive (
    id            TEXT PRIMARY KEY,
    agent_id      TEXT NOT NULL,
    content       TEXT NOT NULL,
    timestamp     TEXT NOT NULL,
    tags          TEXT NOT NULL DEFAULT '[]',
    layer         TEXT NOT NULL DEFAULT 'episodic',
    importance    REAL NOT NULL DEFAULT 5.0,
    access_count  INTEGER NOT NULL DEFAULT 0,
    last_accessed TEXT,
    source_event  TEXT DEFAULT '',
    archived_at   TEXT NOT NULL DEFAULT (datetime('now'))
)
)sql";

// The unary plus keeps the planner on the importance index: few memories are unimportant, while
// most are older than a month.
constexpr std::string_view ARCHIVE_INSERT =
    "INSERT OR IGNORE INTO memories_archive "
    "(id, agent_id, content, timestamp, tags, layer, importance, access_count, last_accessed, source_event) "
    "SELECT id, agent_id, content, timestamp, tags, layer, importance, access_count, last_accessed, source_event "
    "FROM memories WHERE +timestamp < ?1 AND importance < ?2 AND access_count <= ?3 AND layer != 'semantic'";

// Rows this pass copied have rowids above the archive's highest rowid before it. Only they leave
// `memories`: a memory whose id was archived before keeps its current text where it is rather
// than being deleted without a copy.
constexpr std::string_view FTS_CLEANUP =
    "DELETE FROM memories_fts WHERE memory_id IN (SELECT id FROM memories_archive WHERE rowid > ?1)";
constexpr std::string_view ARCHIVE_DELETE =
    "DELETE FROM memories WHERE id IN (SELECT id FROM memories_archive WHERE rowid > ?1)";

// Cutoffs further back than this would leave the range of our timestamps; the earliest text
// then stands for them, which nothing stored sorts before.
constexpr std::uint32_t MAX_CUTOFF_DAYS = 100'000;

std::string cutoff_text(core::Timestamp now, std::uint32_t days) {
    if (days > MAX_CUTOFF_DAYS) return "0000-01-01T00:00:00+00:00";
    return core::to_rfc3339(now - std::chrono::seconds(std::int64_t{days} * 86'400));
}

// Phase 1. Returns the archived count, or the message of the first failure after rolling back.
std::expected<std::uint64_t, std::string> archive_phase(core::Db& db, const DecayConfig& config,
                                                        const std::string& age_cutoff) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(fmt::format("BEGIN failed: {}", r.error().detail()));
    auto failed = [&](std::string_view what, const core::Error& e) {
        (void)db.exec("ROLLBACK");
        return std::unexpected(fmt::format("{}: {}", what, e.detail()));
    };

    auto mark = db.prepare("SELECT COALESCE(MAX(rowid), 0) FROM memories_archive");
    if (!mark) return failed("Archive INSERT failed", mark.error());
    if (auto row = mark->step(); !row) return failed("Archive INSERT failed", row.error());
    const std::int64_t watermark = mark->column_int(0);
    mark->reset();

    auto insert = db.prepare(ARCHIVE_INSERT);
    if (!insert) return failed("Archive INSERT failed", insert.error());
    insert->bind_all(age_cutoff, config.importance_threshold, static_cast<std::int64_t>(config.max_access_count));
    if (auto r = insert->run(); !r) return failed("Archive INSERT failed", r.error());
    const auto archived = static_cast<std::uint64_t>(db.changes());

    if (archived > 0) {
        auto fts = db.prepare(FTS_CLEANUP);
        if (!fts) return failed("FTS cleanup failed", fts.error());
        fts->bind(1, watermark);
        if (auto r = fts->run(); !r) return failed("FTS cleanup failed", r.error());

        auto del = db.prepare(ARCHIVE_DELETE);
        if (!del) return failed("Archive DELETE failed", del.error());
        del->bind(1, watermark);
        if (auto r = del->run(); !r) return failed("Archive DELETE failed", r.error());
    }

    if (auto r = db.exec("COMMIT"); !r) return failed("COMMIT failed", r.error());
    return archived;
}

// Phase 2. Returns the purged count, or the message of the failure.
std::expected<std::uint64_t, std::string> purge_phase(core::Db& db, const std::string& purge_cutoff) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) {
        return std::unexpected(fmt::format("BEGIN phase2 failed: {}", r.error().detail()));
    }
    // archived_at is SQLite's "date time" text and the cutoff has a T there; the blank sorts
    // first, so a row of the cutoff's own day counts as older whatever its time of day.
    auto del = db.prepare("DELETE FROM memories_archive WHERE archived_at < ?1");
    Result<void> ran = del ? del->bind(1, purge_cutoff).run() : Result<void>(core::fail(del.error()));
    if (!ran) {
        (void)db.exec("ROLLBACK");
        return std::unexpected(fmt::format("Delete phase failed: {}", ran.error().detail()));
    }
    const auto deleted = static_cast<std::uint64_t>(db.changes());
    if (auto r = db.exec("COMMIT"); !r) {
        // Leaves nothing half-done: the open transaction is rolled back rather than left to
        // hold the write lock until the connection closes.
        (void)db.exec("ROLLBACK");
        return std::unexpected(fmt::format("COMMIT phase2 failed: {}", r.error().detail()));
    }
    return deleted;
}

}  // namespace

DecayResult run_decay_blocking(SqliteMemoryEngine& engine, const DecayConfig& config, core::Timestamp now) {
    return engine.with_connection([&](core::Db& db) {
        DecayResult result;
        if (auto r = db.exec(ARCHIVE_TABLE); !r) {
            log::warn(TARGET, "Failed to create archive table: {}", r.error().detail());
            return result;
        }
        const auto age_cutoff = cutoff_text(now, config.max_age_days);
        const auto purge_cutoff = cutoff_text(now, config.archive_retention_days);

        auto archived = archive_phase(db, config, age_cutoff);
        if (!archived) {
            log::warn(TARGET, "Archive phase failed: {}", archived.error());
            return result;
        }
        result.archived = *archived;

        if (auto deleted = purge_phase(db, purge_cutoff)) {
            result.deleted = *deleted;
        } else {
            log::warn(TARGET, "{}", deleted.error());
        }

        if (result.archived > 0 || result.deleted > 0) {
            log::emit(log::Level::Info, TARGET, "Memory decay completed",
                      {{"archived", std::to_string(result.archived)}, {"deleted", std::to_string(result.deleted)}});
        }
        return result;
    });
}

}  // namespace vellomar::memory
