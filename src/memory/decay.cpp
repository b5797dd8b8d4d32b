#include "memory/decay.hpp"

#include "core/log.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <functional>

namespace vellomar::memory {

namespace {

constexpr std::string_view DECAY_TARGET = "vellomar_memory::decay";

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

// Phase 1 moves memories in chunks, each one transaction that copies, unindexes and deletes
// the same rows. A year of backlog at a million memories is tens of thousands of rows, several
// seconds of work; in one transaction that would hold the write lock as long, and the other
// processes writing this file give up after their 5-second busy timeout. A chunk holds it for
// a fraction of a second.
constexpr std::int64_t DECAY_CHUNK = 5'000;

constexpr std::string_view CHUNK_TABLE =
    "CREATE TEMP TABLE IF NOT EXISTS decay_chunk (mrow INTEGER PRIMARY KEY, id TEXT NOT NULL)";

// A memory whose id is in the archive already is left where it is: copying it is refused, and
// deleting it uncopied would lose its current text. The unary plus keeps the planner on the
// importance index: few memories are unimportant, while most are older than a month.
constexpr std::string_view CHUNK_SELECT =
    "INSERT INTO temp.decay_chunk (mrow, id) SELECT m.rowid, m.id FROM memories AS m "
    "WHERE +m.timestamp < ?1 AND m.importance < ?2 AND m.access_count <= ?3 AND m.layer != 'semantic' "
    "AND NOT EXISTS (SELECT 1 FROM memories_archive AS a WHERE a.id = m.id) LIMIT ?4";

constexpr std::string_view ARCHIVE_INSERT =
    "INSERT OR IGNORE INTO memories_archive "
    "(id, agent_id, content, timestamp, tags, layer, importance, access_count, last_accessed, source_event) "
    "SELECT id, agent_id, content, timestamp, tags, layer, importance, access_count, last_accessed, source_event "
    "FROM memories WHERE rowid IN (SELECT mrow FROM temp.decay_chunk)";

// Full-text rows share their memory's rowid when the store wrote them; the memory_id test keeps
// a drifted rowid from removing another memory's row. Rows not found that way are looked up by
// memory id, which reads the whole table.
constexpr std::string_view FTS_CLEANUP_BY_ROWID =
    "DELETE FROM memories_fts WHERE rowid IN (SELECT mrow FROM temp.decay_chunk) "
    "AND memory_id IN (SELECT id FROM temp.decay_chunk)";
constexpr std::string_view FTS_CLEANUP_BY_ID =
    "DELETE FROM memories_fts WHERE memory_id IN (SELECT id FROM temp.decay_chunk)";

constexpr std::string_view ARCHIVE_DELETE = "DELETE FROM memories WHERE rowid IN (SELECT mrow FROM temp.decay_chunk)";

// Cutoffs further back than this would leave the range of our timestamps; the earliest text
// then stands for them, which nothing stored sorts before.
constexpr std::uint32_t MAX_CUTOFF_DAYS = 100'000;

std::string cutoff_text(core::Timestamp now, std::uint32_t days) {
    if (days > MAX_CUTOFF_DAYS) return "0000-01-01T00:00:00+00:00";
    return core::to_rfc3339(now - std::chrono::seconds(std::int64_t{days} * 86'400));
}

using Conn = core::SqliteStore::Conn;

// "<what>: <SQLite's text>", the text a failed step of the pass is logged with.
std::string step_error(std::string_view what, const core::SqliteError& e) {
    return fmt::format("{}: {}", what, e.to_string());
}

std::expected<void, std::string> run_step(Conn& conn, std::string_view sql, std::string_view what,
                                          const std::function<void(core::Statement&)>& bind = {}) {
    auto st = conn.statement(sql);
    if (!st) return std::unexpected(step_error(what, st.error()));
    if (bind) bind(**st);
    if (auto r = (*st)->run(); !r) return std::unexpected(step_error(what, r.error()));
    return {};
}

// Moves one chunk in one transaction. Returns the number of memories moved, or the message of
// the first failure after rolling the chunk back.
std::expected<std::uint64_t, std::string> archive_chunk(Conn& conn, const DecayConfig& config,
                                                        const std::string& age_cutoff) {
    auto& db = conn.db();
    auto moved = conn.transaction(
        [&]() -> std::expected<std::uint64_t, std::string> {
            if (auto r = run_step(conn, "DELETE FROM temp.decay_chunk", "Archive INSERT failed"); !r) {
                return std::unexpected(r.error());
            }
            auto select = run_step(conn, CHUNK_SELECT, "Archive INSERT failed", [&](core::Statement& st) {
                st.bind_all(age_cutoff, config.importance_threshold,
                            static_cast<std::int64_t>(config.max_access_count), DECAY_CHUNK);
            });
            if (!select) return std::unexpected(select.error());
            const auto chosen = static_cast<std::uint64_t>(db.changes());
            if (chosen == 0) return 0;
            if (auto r = run_step(conn, ARCHIVE_INSERT, "Archive INSERT failed"); !r) return std::unexpected(r.error());
            // Every chosen row must now be in the archive before any of them is deleted.
            if (const auto copied = static_cast<std::uint64_t>(db.changes()); copied != chosen) {
                return std::unexpected(fmt::format("Archive INSERT failed: copied {} of {} memories", copied, chosen));
            }
            if (auto r = run_step(conn, FTS_CLEANUP_BY_ROWID, "FTS cleanup failed"); !r) return std::unexpected(r.error());
            if (static_cast<std::uint64_t>(db.changes()) < chosen) {
                if (auto r = run_step(conn, FTS_CLEANUP_BY_ID, "FTS cleanup failed"); !r) {
                    return std::unexpected(r.error());
                }
            }
            if (auto r = run_step(conn, ARCHIVE_DELETE, "Archive DELETE failed"); !r) return std::unexpected(r.error());
            return chosen;
        },
        [](const core::SqliteError& e) { return step_error(e.op == core::SqliteOp::Begin ? "BEGIN failed" : "COMMIT failed", e); });
    return moved;
}

// Phase 2. Returns the purged count, or the message of the failure.
std::expected<std::uint64_t, std::string> purge_phase(Conn& conn, const std::string& purge_cutoff) {
    // archived_at is SQLite's "date time" text and the cutoff has a T there; the blank sorts
    // first, so a row of the cutoff's own day counts as older whatever its time of day.
    return conn.transaction(
        [&]() -> std::expected<std::uint64_t, std::string> {
            auto del = run_step(conn, "DELETE FROM memories_archive WHERE archived_at < ?1", "Delete phase failed",
                                [&](core::Statement& st) { st.bind(1, purge_cutoff); });
            if (!del) return std::unexpected(del.error());
            return static_cast<std::uint64_t>(conn.db().changes());
        },
        [](const core::SqliteError& e) {
            return step_error(e.op == core::SqliteOp::Begin ? "BEGIN phase2 failed" : "COMMIT phase2 failed", e);
        });
}

}  // namespace

DecayResult run_decay(SqliteMemoryEngine& engine, const DecayConfig& config, core::Timestamp now) {
    return engine.with_conn([&](Conn& conn) {
        auto& db = conn.db();
        DecayResult result;
        if (auto r = db.exec(ARCHIVE_TABLE); !r) {
            log::warn(DECAY_TARGET, "Failed to create archive table: {}", r.error().to_string());
            return result;
        }
        const auto age_cutoff = cutoff_text(now, config.max_age_days);
        const auto purge_cutoff = cutoff_text(now, config.archive_retention_days);

        if (auto r = db.exec(CHUNK_TABLE); !r) {
            log::warn(DECAY_TARGET, "Archive phase failed: {}", r.error().to_string());
            return result;
        }
        for (;;) {
            auto moved = archive_chunk(conn, config, age_cutoff);
            if (!moved) {
                // Chunks before the failure stay archived and are counted; nothing is purged.
                log::warn(DECAY_TARGET, "Archive phase failed: {}", moved.error());
                return result;
            }
            result.archived += *moved;
            if (*moved < static_cast<std::uint64_t>(DECAY_CHUNK)) break;
        }

        if (auto deleted = purge_phase(conn, purge_cutoff)) {
            result.deleted = *deleted;
        } else {
            log::warn(DECAY_TARGET, "{}", deleted.error());
        }

        if (result.archived > 0 || result.deleted > 0) {
            log::emit(log::Level::Info, DECAY_TARGET, "Memory decay completed",
                      {{"archived", std::to_string(result.archived)}, {"deleted", std::to_string(result.deleted)}});
        }
        return result;
    });
}

}  // namespace vellomar::memory
