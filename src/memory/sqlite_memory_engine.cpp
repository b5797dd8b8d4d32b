#include "memory/sqlite_memory_engine.hpp"

#include "core/log.hpp"
#include "memory/fts_query.hpp"
#include "memory/fts_rank.hpp"
#include "memory/tags_json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellomar::memory {

namespace {

constexpr std::string_view SQLITE_MEMORY_ENGINE_TARGET = "vellomar_memory::engine";

// Tables first, then the columns older files lack, then the indexes: an index on `layer` or
// `importance` cannot be built before an old table has gained those columns.
constexpr std::string_view MEMORY_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS memories (
    id            TEXT PRIMARY KEY,
    agent_id      TEXT NOT NULL,
    content       TEXT NOT NULL,
    timestamp     TEXT NOT NULL,
    tags          TEXT NOT NULL DEFAULT '[]',
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    layer         TEXT NOT NULL DEFAULT 'episodic',
    importance    REAL NOT NULL DEFAULT 5.0,
    access_count  INTEGER NOT NULL DEFAULT 0,
    last_accessed TEXT,
    source_event  TEXT DEFAULT ''
);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
    content, agent_id UNINDEXED, memory_id UNINDEXED, agent_key, tokenize='unicode61'
);
)sql";

// Files written before the agent key get their full-text table rebuilt from the memories, each
// row under its memory's rowid (see INSERT_MEMORY_FTS) and with the key as agent_key() writes
// it. A memory that an interrupted store left without its full-text row becomes searchable.
constexpr std::string_view REBUILD_FTS_WITH_AGENT_KEY = R"sql(
CREATE VIRTUAL TABLE memories_fts_rebuild USING fts5(
    content, agent_id UNINDEXED, memory_id UNINDEXED, agent_key, tokenize='unicode61'
);
INSERT INTO memories_fts_rebuild (rowid, content, agent_id, memory_id, agent_key)
    SELECT rowid, content, agent_id, id, 'k' || hex(agent_id) FROM memories;
DROP TABLE memories_fts;
ALTER TABLE memories_fts_rebuild RENAME TO memories_fts;
)sql";

constexpr std::string_view KEY_FACT_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS key_facts (
    id             TEXT PRIMARY KEY,
    agent_id       TEXT NOT NULL,
    fact           TEXT NOT NULL,
    channel        TEXT DEFAULT '',
    chat_id        TEXT DEFAULT '',
    source_session TEXT DEFAULT '',
    timestamp      TEXT NOT NULL,
    access_count   INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_facts_agent ON key_facts(agent_id, timestamp DESC);
)sql";

constexpr std::string_view KEY_FACTS_FTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS key_facts_fts USING fts5(fact, tokenize='unicode61')";

constexpr std::string_view MIGRATIONS[] = {
    "layer TEXT NOT NULL DEFAULT 'episodic'",
    "importance REAL NOT NULL DEFAULT 5.0",
    "access_count INTEGER NOT NULL DEFAULT 0",
    "last_accessed TEXT",
    "source_event TEXT DEFAULT ''",
};

constexpr std::string_view MEMORY_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_memories_agent ON memories(agent_id);
CREATE INDEX IF NOT EXISTS idx_memories_timestamp ON memories(timestamp);
CREATE INDEX IF NOT EXISTS idx_memories_layer ON memories(layer);
CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC);
)sql";

constexpr std::string_view INSERT_MEMORY =
    "INSERT INTO memories (id, agent_id, content, timestamp, tags, layer, importance, access_count, "
    "last_accessed, source_event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// The full-text row takes its memory's rowid, so the decay pass can remove it by rowid instead
// of searching the whole table for its memory id. Lookups still join on memory_id: should the
// rowids drift apart (VACUUM renumbers them), a taken rowid is left for SQLite to choose.
constexpr std::string_view INSERT_MEMORY_FTS =
    "INSERT INTO memories_fts (rowid, content, agent_id, memory_id, agent_key) VALUES ("
    "CASE WHEN EXISTS (SELECT 1 FROM memories_fts WHERE rowid = ?1) THEN NULL ELSE ?1 END, ?2, ?3, ?4, ?5)";
constexpr std::string_view TOUCH_MEMORY =
    "UPDATE memories SET access_count = access_count + 1, last_accessed = ?1 WHERE id = ?2";

// Entries per transaction when storing many: about 50 ms of work, so other writers waiting on
// the file lock are never held up for long, while commits stay a small part of the cost.
constexpr std::size_t STORE_BATCH = 1000;

// The agent key in the MATCH keeps full-text work to the agent's own rows; the agent_id test
// is the exact check that stands whatever the index holds.
std::string search_sql() {
    return fmt::format(
        "SELECT {} FROM memories_fts AS f JOIN memories AS m ON m.id = f.memory_id "
        "WHERE f.memories_fts MATCH ?1 AND f.rank MATCH '{}()' AND f.agent_id = ?2 ORDER BY f.rank LIMIT ?3",
        MEMORY_COLUMNS, PHRASE_RANK_FUNCTION);
}

Result<void> add_agent_key(core::Db& db) {
    if (db.has_column("memories_fts", "agent_key")) return {};
    core::Db::Transaction tx(db);
    if (!tx.ok()) return core::fail(*tx.error());
    // Another process may have rebuilt it while this one waited for the write lock.
    if (db.has_column("memories_fts", "agent_key")) return {};
    log::info(SQLITE_MEMORY_ENGINE_TARGET, "Rebuilding the memory full-text index with agent keys");
    if (auto r = db.exec(REBUILD_FTS_WITH_AGENT_KEY); !r) return r;
    return tx.commit();
}

std::int64_t to_sql_count(std::size_t n) {
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(n, max));
}

Result<core::Statement*> prepared(core::Db& db, std::optional<core::Statement>& slot, std::string_view sql) {
    if (!slot) {
        auto st = db.prepare(sql);
        if (!st) return core::fail(st.error());
        slot.emplace(std::move(*st));
    }
    return &*slot;
}

Result<std::string> required_text(const core::Statement& row, int column, std::string_view name) {
    auto text = row.column_opt_text(column);
    if (!text) return core::fail(core::Error::memory(fmt::format("column {} ({}) is NULL", column, name)));
    return std::move(*text);
}

// Resets the statement however the caller leaves, so a cached statement is ready for next time.
struct ResetOnExit {
    core::Statement& st;
    ~ResetOnExit() { st.reset(); }
};

Result<void> insert_rows(core::Db& db, core::Statement& memory, core::Statement& fts, std::string_view agent_id,
                         const MemoryEntry& entry) {
    auto tags = encode_tags(entry.tags);
    if (!tags) return core::fail(core::Error::memory(tags.error()));
    std::optional<std::string> last_accessed;
    if (entry.last_accessed) last_accessed = core::to_rfc3339(*entry.last_accessed);
    memory.bind_all(entry.id, agent_id, entry.content, core::to_rfc3339(entry.timestamp), *tags,
                    core::as_str(entry.layer), entry.importance, static_cast<std::int64_t>(entry.access_count),
                    last_accessed, entry.source_event);
    if (auto r = memory.run(); !r) {
        memory.reset();
        return r;
    }
    fts.bind_all(db.last_insert_rowid(), entry.content, agent_id, entry.id, agent_key(agent_id));
    auto r = fts.run();
    if (!r) fts.reset();
    return r;
}

}  // namespace

double search_score(const MemoryEntry& entry, std::size_t position, core::Timestamp now) {
    using E = SqliteMemoryEngine;
    const auto idle = now - entry.last_accessed.value_or(entry.timestamp);
    const auto hours = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::hours>(idle).count());
    const double recency = std::pow(E::recency_decay, static_cast<double>(hours));
    const double relevance = 1.0 / static_cast<double>(position + 1);
    return E::recency_weight * recency + E::importance_weight * (entry.importance / 10.0) +
           E::relevance_weight * relevance;
}

SqliteMemoryEngine::SqliteMemoryEngine(Key, core::Db db) : db_(std::move(db)) {}
SqliteMemoryEngine::~SqliteMemoryEngine() = default;

Result<std::shared_ptr<SqliteMemoryEngine>> SqliteMemoryEngine::open(const std::filesystem::path& path) {
    auto db = core::Db::open(path);
    if (!db) return core::fail(db.error());
    if (auto r = register_phrase_rank(*db); !r) return core::fail(r.error());
    if (auto r = init_tables(*db); !r) return core::fail(r.error());
    log::emit(log::Level::Info, SQLITE_MEMORY_ENGINE_TARGET, "SQLite memory engine initialised", {{"db_path", path.string()}});
    return std::make_shared<SqliteMemoryEngine>(Key{}, std::move(*db));
}

Result<void> SqliteMemoryEngine::init_tables(core::Db& db) {
    if (auto r = db.exec(MEMORY_TABLES); !r) return r;
    if (auto r = db.exec(KEY_FACT_TABLES); !r) {
        return core::fail(core::Error::memory(fmt::format("key_facts table: {}", r.error().detail())));
    }
    // Without its index a fact is still found through the newest-facts fallback.
    (void)db.exec(KEY_FACTS_FTS);
    for (auto column : MIGRATIONS) {
        if (auto r = db.add_column("memories", column); !r) {
            log::warn(SQLITE_MEMORY_ENGINE_TARGET, "Memory schema migration failed: {} — SQL: ALTER TABLE memories ADD COLUMN {}",
                      r.error().detail(), column);
            return core::fail(core::Error::memory(fmt::format("Migration failed: {}", r.error().detail())));
        }
    }
    if (auto r = add_agent_key(db); !r) {
        log::warn(SQLITE_MEMORY_ENGINE_TARGET, "Memory schema migration failed: {} — SQL: rebuild memories_fts with agent_key",
                  r.error().detail());
        return core::fail(core::Error::memory(fmt::format("Migration failed: {}", r.error().detail())));
    }
    return db.exec(MEMORY_INDEXES);
}

Result<MemoryEntry> SqliteMemoryEngine::row_to_entry(const core::Statement& row) {
    MemoryEntry e;
    auto id = required_text(row, 0, "id");
    if (!id) return core::fail(id.error());
    auto agent = required_text(row, 1, "agent_id");
    if (!agent) return core::fail(agent.error());
    auto content = required_text(row, 2, "content");
    if (!content) return core::fail(content.error());
    auto timestamp = required_text(row, 3, "timestamp");
    if (!timestamp) return core::fail(timestamp.error());
    auto tags = required_text(row, 4, "tags");
    if (!tags) return core::fail(tags.error());
    e.id = std::move(*id);
    e.agent_id = std::move(*agent);
    e.content = std::move(*content);

    if (auto t = core::parse_rfc3339(*timestamp)) {
        e.timestamp = *t;
    } else {
        log::emit(log::Level::Warn, SQLITE_MEMORY_ENGINE_TARGET, "failed to parse memory timestamp, falling back to now",
                  {{"timestamp", *timestamp}, {"error", "not an RFC 3339 date-time"}});
        e.timestamp = core::now_utc();
    }

    if (*tags != "[]") {
        if (auto decoded = decode_tags(*tags)) {
            e.tags = std::move(*decoded);
        } else {
            log::emit(log::Level::Warn, SQLITE_MEMORY_ENGINE_TARGET, "failed to parse memory tags JSON, falling back to empty",
                      {{"tags_json", *tags}, {"error", decoded.error()}});
        }
    }

    if (auto layer = row.column_opt_text(5)) e.layer = core::parse_memory_layer(*layer);
    using Type = core::Statement::ColumnType;
    const auto importance_type = row.column_type(6);
    e.importance = importance_type == Type::Float || importance_type == Type::Integer ? row.column_double(6) : 5.0;
    const auto count = row.column_type(7) == Type::Integer ? row.column_int(7) : 0;
    e.access_count = count >= 0 && count <= std::numeric_limits<std::uint32_t>::max()
                         ? static_cast<std::uint32_t>(count)
                         : 0;
    if (auto last = row.column_opt_text(8)) e.last_accessed = core::parse_rfc3339(*last);
    e.source_event = row.column_opt_text(9).value_or("");
    return e;
}

Result<void> SqliteMemoryEngine::store_blocking(std::string_view agent_id, const MemoryEntry& entry) {
    std::lock_guard lock(mu_);
    return store_locked(agent_id, entry);
}

Result<void> SqliteMemoryEngine::store_locked(std::string_view agent_id, const MemoryEntry& entry) {
    auto memory = prepared(db_, insert_memory_, INSERT_MEMORY);
    if (!memory) return core::fail(memory.error());
    auto fts = prepared(db_, insert_memory_fts_, INSERT_MEMORY_FTS);
    if (!fts) return core::fail(fts.error());

    core::Db::Transaction tx(db_);
    if (!tx.ok()) return core::fail(*tx.error());
    if (auto r = insert_rows(db_, **memory, **fts, agent_id, entry); !r) return r;
    if (auto r = tx.commit(); !r) return r;

    if (log::enabled(log::Level::Info, SQLITE_MEMORY_ENGINE_TARGET)) {
        log::emit(log::Level::Info, SQLITE_MEMORY_ENGINE_TARGET, "memory stored",
                  {{"agent_id", std::string(agent_id)}, {"entry_id", entry.id}});
    }
    return {};
}

SqliteMemoryEngine::StoreManyOutcome SqliteMemoryEngine::store_many_blocking(std::string_view agent_id,
                                                                             std::span<const MemoryEntry> entries) {
    StoreManyOutcome out;
    while (out.stored < entries.size()) {
        std::lock_guard lock(mu_);
        auto memory = prepared(db_, insert_memory_, INSERT_MEMORY);
        if (!memory) return {out.stored, memory.error()};
        auto fts = prepared(db_, insert_memory_fts_, INSERT_MEMORY_FTS);
        if (!fts) return {out.stored, fts.error()};

        const auto batch = entries.subspan(out.stored, std::min(STORE_BATCH, entries.size() - out.stored));
        std::optional<std::size_t> failed_at;
        std::optional<core::Error> failure;
        {
            core::Db::Transaction tx(db_);
            if (!tx.ok()) return {out.stored, *tx.error()};
            for (std::size_t i = 0; i < batch.size() && !failure; ++i) {
                if (auto r = insert_rows(db_, **memory, **fts, agent_id, batch[i]); !r) {
                    failed_at = i;
                    failure = r.error();
                }
            }
            if (!failure) {
                if (auto r = tx.commit(); !r) failure = r.error();
            }
        }
        if (!failure) {
            out.stored += batch.size();
            continue;
        }
        // The batch was rolled back whole, possibly with a memory row whose full-text row
        // failed. The entries before the failure are stored again one at a time, each all or
        // nothing; a savepoint per entry would make every import pay for the rare failure.
        const std::size_t redo = failed_at.value_or(0);
        for (std::size_t i = 0; i < redo; ++i) {
            if (auto r = store_locked(agent_id, batch[i]); !r) return {out.stored, r.error()};
            ++out.stored;
        }
        return {out.stored, failure};
    }
    return out;
}

Result<std::vector<MemoryEntry>> SqliteMemoryEngine::search_blocking(std::string_view agent_id,
                                                                     std::string_view query, std::size_t limit) {
    std::lock_guard lock(mu_);
    auto phrase = phrase_query(query);
    if (!phrase) return std::vector<MemoryEntry>{};
    auto st = prepared(db_, search_, search_sql());
    if (!st) return core::fail(st.error());
    auto& q = **st;
    ResetOnExit reset{q};

    const std::size_t candidates = limit > std::numeric_limits<std::size_t>::max() / 4 ? limit : std::max<std::size_t>(limit * 4, 20);
    q.bind_all(agent_phrase_query(agent_id, *phrase), agent_id, to_sql_count(candidates));
    std::vector<MemoryEntry> found;
    for (;;) {
        auto row = q.step();
        if (!row) {
            if (row.error().detail().starts_with("sqlite bind failed")) {
                log::warn(SQLITE_MEMORY_ENGINE_TARGET, "FTS5 search error: {}", row.error().detail());
                return core::fail(core::Error::memory("Search query error — please simplify your query"));
            }
            return core::fail(row.error());
        }
        if (!*row) break;
        auto entry = row_to_entry(q);
        if (!entry) return core::fail(entry.error());
        found.push_back(std::move(*entry));
    }

    const auto now = core::now_utc();
    struct Scored {
        double score;
        std::size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) scored.push_back({search_score(found[i], i, now), i});
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (scored.size() > limit) scored.resize(limit);

    std::vector<MemoryEntry> kept;
    kept.reserve(scored.size());
    for (const auto& s : scored) kept.push_back(std::move(found[s.index]));
    if (kept.empty()) return kept;

    // Access counting is best effort and never fails the search. One transaction for all the
    // updates costs one commit instead of one per entry.
    auto touch = prepared(db_, touch_, TOUCH_MEMORY);
    if (!touch) return kept;
    core::Db::Transaction tx(db_);
    if (!tx.ok()) return kept;
    const auto now_text = core::to_rfc3339(now);
    for (const auto& e : kept) {
        (**touch).bind_all(now_text, e.id);
        if (!(**touch).run()) (**touch).reset();
    }
    (void)tx.commit();
    return kept;
}

}  // namespace vellomar::memory
