/*
 * Keeps agents' memories in SQLite and ranks them for search. Opening registers the rank function
 * and brings the tables up to date; storing writes a memory row and its full-text row in one
 * transaction. A search reads candidates by full-text rank, adds access counts still waiting in
 * memory, scores them again, and records the hits it returns. Those counts reach the file later,
 * from a background thread with its own connection or through the engine's connection. The
 * functions over several keys merge the results of separate calls to the engine.
 */
#include "memory/sqlite_memory_engine.hpp"

#include "core/log.hpp"
#include "memory/fts_query.hpp"
#include "memory/fts_rank.hpp"
#include "memory/scoped_terms.hpp"
#include "memory/tags_json.hpp"
#include "memory/text.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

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
    content UNINDEXED, agent_id UNINDEXED, memory_id UNINDEXED, agent_key UNINDEXED, terms,
    tokenize="unicode61 tokenchars '_'"
);
)sql";

// Older files index the content itself (and, before that, had no agent key at all). Their
// full-text table is rebuilt from the memories with scoped words, in batches (see
// rebuild_scoped), each row under its memory's rowid (see INSERT_MEMORY_FTS). A memory that an
// interrupted store left without its full-text row becomes searchable.
constexpr ScopedRebuild MEMORIES_REBUILD{
    .table = "memories_fts",
    .create = "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts_scoped USING fts5("
              "content UNINDEXED, agent_id UNINDEXED, memory_id UNINDEXED, agent_key UNINDEXED, terms, "
              "tokenize=\"unicode61 tokenchars '_'\")",
    .source = "SELECT rowid, agent_id, content, id FROM memories WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
    .insert = "INSERT INTO memories_fts_scoped (rowid, content, agent_id, memory_id, agent_key, terms) "
              "VALUES (?1, ?3, ?2, ?4, 'k' || hex(?2), ?5)",
};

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
CREATE INDEX IF NOT EXISTS idx_facts_chat ON key_facts(agent_id, channel, chat_id, timestamp DESC);
)sql";

// On an older file IF NOT EXISTS leaves the existing table alone. KEY_FACTS_REBUILD then
// recognises it by its missing terms column.
constexpr std::string_view KEY_FACTS_FTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS key_facts_fts USING fts5(fact UNINDEXED, terms, "
    "tokenize=\"unicode61 tokenchars '_'\")";

// The insert uses neither ?2 nor ?4, because this index holds no agent id or fact id; the rowid
// ties a row to its fact. rebuild_scoped still binds five values, which SQLite accepts since the
// highest parameter is ?5.
constexpr ScopedRebuild KEY_FACTS_REBUILD{
    .table = "key_facts_fts",
    .create = "CREATE VIRTUAL TABLE IF NOT EXISTS key_facts_fts_scoped USING fts5(fact UNINDEXED, terms, "
              "tokenize=\"unicode61 tokenchars '_'\")",
    .source = "SELECT rowid, agent_id, fact, id FROM key_facts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
    .insert = "INSERT INTO key_facts_fts_scoped (rowid, fact, terms) VALUES (?1, ?3, ?5)",
};

constexpr std::string_view MEMORY_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_memories_agent ON memories(agent_id);
CREATE INDEX IF NOT EXISTS idx_memories_timestamp ON memories(timestamp);
CREATE INDEX IF NOT EXISTS idx_memories_layer ON memories(layer);
CREATE INDEX IF NOT EXISTS idx_memories_importance ON memories(importance DESC);
)sql";

// created_at is not listed, so it takes its default, the time of the insert, while timestamp is
// the entry's own.
constexpr std::string_view INSERT_MEMORY =
    "INSERT INTO memories (id, agent_id, content, timestamp, tags, layer, importance, access_count, "
    "last_accessed, source_event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// The full-text row takes its memory's rowid, so the decay pass can remove it by rowid instead
// of searching the whole table for its memory id. Lookups still join on memory_id: should the
// rowids drift apart (VACUUM renumbers them), a taken rowid is left for SQLite to choose.
constexpr std::string_view INSERT_MEMORY_FTS =
    "INSERT INTO memories_fts (rowid, content, agent_id, memory_id, agent_key, terms) VALUES ("
    "CASE WHEN EXISTS (SELECT 1 FROM memories_fts WHERE rowid = ?1) THEN NULL ELSE ?1 END, ?2, ?3, ?4, ?5, ?6)";
// Adds to the stored count instead of setting it, so waiting counts can be written in several
// portions. An id that is no longer in the table matches no row and is not an error.
constexpr std::string_view TOUCH_MEMORY =
    "UPDATE memories SET access_count = access_count + ?1, last_accessed = ?2 WHERE id = ?3";

// Entries per transaction when storing many: about 50 ms of work, so other writers waiting on
// the file lock are never held up for long, while commits stay a small part of the cost.
constexpr std::size_t STORE_BATCH = 1000;

// The scoped words in the MATCH keep full-text work to the agent's own rows; the agent_id test
// is the exact check that stands whatever the index holds.
const std::string& search_sql() {
    // Built once, on first use. The rank MATCH term selects the ranking function for this query,
    // and the resulting row order is what search later passes to search_score as the position.
    static const std::string sql = fmt::format(
        "SELECT {} FROM memories_fts AS f JOIN memories AS m ON m.id = f.memory_id "
        "WHERE f.memories_fts MATCH ?1 AND f.rank MATCH '{}()' AND f.agent_id = ?2 ORDER BY f.rank LIMIT ?3",
        MEMORY_COLUMNS, PHRASE_RANK_FUNCTION);
    return sql;
}

core::SqliteResult<void> scope_memory_terms(core::Db& db) { return rebuild_scoped(db, MEMORIES_REBUILD); }

// The last entry runs a function instead of adding a column. It can run again on a current file,
// since rebuild_scoped returns as soon as it finds the terms column.
constexpr core::Migration MIGRATIONS[] = {
    {"memories", "layer TEXT NOT NULL DEFAULT 'episodic'"},
    {"memories", "importance REAL NOT NULL DEFAULT 5.0"},
    {"memories", "access_count INTEGER NOT NULL DEFAULT 0"},
    {"memories", "last_accessed TEXT"},
    {"memories", "source_event TEXT DEFAULT ''"},
    {.run = scope_memory_terms, .name = "rebuild memories_fts with scoped words"},
};

constexpr core::Schema MEMORY_SCHEMA{MEMORY_TABLES, MIGRATIONS, MEMORY_INDEXES};

// For columns that have no sensible default. The check covers id too, because SQLite allows NULL
// in a TEXT PRIMARY KEY.
Result<std::string> required_text(const core::Statement& row, int column, std::string_view name) {
    auto text = row.column_opt_text(column);
    if (!text) return core::fail(core::Error::memory(fmt::format("column {} ({}) is NULL", column, name)));
    return std::move(*text);
}

// Writes two rows and opens no transaction itself. The caller must hold one, or a failed full-text
// insert would leave the memory row behind.
Result<void> insert_rows(core::Db& db, core::Statement& memory, core::Statement& fts, ScopedTerms& terms,
                         std::string_view agent_id, const MemoryEntry& entry) {
    // Encoded before anything is written, so tags that cannot be encoded fail without touching a
    // table.
    auto tags = encode_tags(entry.tags);
    if (!tags) return core::fail(core::Error::memory(tags.error()));
    std::optional<std::string> last_accessed;
    if (entry.last_accessed) last_accessed = core::to_rfc3339(*entry.last_accessed);
    // The row belongs to the agent_id argument; entry.agent_id is not read.
    memory.bind_all(entry.id, agent_id, entry.content, core::to_rfc3339(entry.timestamp), *tags,
                    core::as_str(entry.layer), entry.importance, static_cast<std::int64_t>(entry.access_count),
                    last_accessed, entry.source_event);
    if (auto r = memory.run(); !r) return core::fail(memory_error(r.error()));
    // The rowid must be read after the memory insert and before the full-text insert runs, as that
    // insert sets a new last rowid on the connection.
    fts.bind_all(db.last_insert_rowid(), entry.content, agent_id, entry.id, agent_key(agent_id),
                 terms.document(agent_id, entry.content));
    if (auto r = fts.run(); !r) return core::fail(memory_error(r.error()));
    return {};
}

}  // namespace

core::Error memory_error(const core::SqliteError& e) { return core::Error::memory(e.to_string()); }

// Weighted sum of three parts. At position 0 the relevance is 1 and at position 3 it is 1/4; an
// importance of 8 contributes 0.8 before its weight.
double search_score(const MemoryEntry& entry, std::size_t position, core::Timestamp now) {
    using E = SqliteMemoryEngine;
    // A memory that was accessed counts its idle time from that access, so being found restarts
    // its clock. One that never was counts from its own timestamp.
    const auto idle = now - entry.last_accessed.value_or(entry.timestamp);
    // Only whole hours count, so 59 minutes idle is 0 hours and a recency of 1. A time ahead of
    // now is also taken as 0 instead of giving a negative exponent.
    const auto hours = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::hours>(idle).count());
    const double recency = std::pow(E::recency_decay, static_cast<double>(hours));
    const double relevance = 1.0 / static_cast<double>(position + 1);
    return E::recency_weight * recency + E::importance_weight * (entry.importance / 10.0) +
           E::relevance_weight * relevance;
}

// Access counts of searches, kept in memory until they are written. One writer thread with its
// own connection writes them every interval, so a search never waits for a commit (nor for the
// fsync that comes with it) and never waits for that writer either: WAL lets the engine's
// connection read while the other writes.
class SqliteMemoryEngine::AccessCounts {
public:
    AccessCounts(std::filesystem::path path, std::chrono::milliseconds interval)
        : path_(std::move(path)), interval_(interval) {}
    ~AccessCounts() { stop(); }

    // Does nothing when no search has started the thread or when it is already joined. A record
    // after this would start a new thread, so searches must have ended before the engine stops it.
    void stop() {
        if (!writer_.joinable()) return;
        writer_.request_stop();
        writer_.join();
    }

    // The time is formatted once, before the lock, so the lock covers only the map updates and the
    // entries share one text.
    void record(const std::vector<MemoryEntry>& entries, core::Timestamp now) {
        const auto now_text = core::to_rfc3339(now);
        std::lock_guard lock(mutex_);
        for (const auto& e : entries) {
            // Searches between two flushes add up in one element: a memory found three times costs
            // a single UPDATE that adds 3.
            auto& p = pending_[e.id];
            ++p.count;
            p.last = now;
            p.last_text = now_text;
        }
        // The thread starts with the first recorded search. The check is made under the mutex, so
        // two searches at once cannot start two writers.
        if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // Counts not written yet, added to rows just read.
    void overlay(std::vector<MemoryEntry>& entries) {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        for (auto& e : entries) {
            auto it = pending_.find(e.id);
            if (it == pending_.end()) continue;
            // A row read with a count of 4 and 2 accesses waiting shows 6. The waiting time
            // replaces the one in the row.
            e.access_count += it->second.count;
            e.last_accessed = it->second.last;
        }
    }

    bool empty() {
        std::lock_guard lock(mutex_);
        return pending_.empty();
    }

    // Writes what is waiting in one transaction on the connection. A write that fails keeps its
    // counts for the next attempt.
    void flush(core::Db& db) {
        // Taken before mutex_, which is then held only for the swap and, after a failure, for the
        // merge. Searches can go on recording while the SQL runs.
        std::lock_guard writing(writing_);
        std::unordered_map<std::string, Pending> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(pending_);
        }
        if (batch.empty()) return;
        auto written = core::transaction(db, [&]() -> core::SqliteResult<void> {
            auto touch = db.prepare(TOUCH_MEMORY);
            if (!touch) return std::unexpected(touch.error());
            // The batch is only read here, because a failed transaction needs its ids and counts
            // intact to put them back.
            for (const auto& [id, p] : batch) {
                touch->bind_all(static_cast<std::int64_t>(p.count), p.last_text, id);
                if (auto r = touch->run(); !r) return r;
            }
            return {};
        });
        if (written) return;
        log::debug(SQLITE_MEMORY_ENGINE_TARGET, "access counts not written yet: {}", written.error().to_string());
        std::lock_guard lock(mutex_);
        for (auto& [id, p] : batch) {
            // Searches may have recorded the same id during the failed write. try_emplace leaves p
            // untouched when the key exists, so p can still be merged: 3 from the batch and 2
            // newer ones make 5.
            auto [it, fresh] = pending_.try_emplace(id, std::move(p));
            if (fresh) continue;
            it->second.count += p.count;
            // The later access wins. The time and its text change together, since overlay shows
            // the one and flush writes the other.
            if (p.last > it->second.last) {
                it->second.last = p.last;
                it->second.last_text = std::move(p.last_text);
            }
        }
    }

private:
    // last_text is last already formatted for the table, so flush need not format a time for each
    // row.
    struct Pending {
        std::uint32_t count = 0;
        core::Timestamp last;
        std::string last_text;
    };

    void run(std::stop_token stop) {
        std::optional<core::Db> db;
        // Guards no data; it exists because the condition variable needs a lock to wait on.
        std::mutex sleep;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(sleep);
                // The predicate is always false, so the wait ends when the interval has passed or
                // at once when a stop is requested, not on a spurious wake-up.
                wake.wait_for(lock, stop, interval_, [] { return false; });
            }
            // A stop leaves the loop without a last flush; the engine's destructor writes what
            // remains.
            if (stop.stop_requested() || empty()) continue;
            // Opened when there is first something to write, then kept. If opening fails, the
            // counts stay pending and the next interval tries again.
            if (!db) {
                auto opened = core::Db::open(path_);
                if (!opened) {
                    log::debug(SQLITE_MEMORY_ENGINE_TARGET, "access-count writer cannot open the file: {}",
                               opened.error().to_string());
                    continue;
                }
                db = std::move(*opened);
            }
            flush(*db);
        }
    }

    const std::filesystem::path path_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::unordered_map<std::string, Pending> pending_;
    // One flush at a time, so a flush that returns has seen every earlier count written.
    std::mutex writing_;
    // Declared last, so it is destroyed first, while the mutexes and the map its thread uses still
    // exist.
    std::jthread writer_;
};

// The path comes along with the open connection because the access-count writer opens the same
// file a second time.
SqliteMemoryEngine::SqliteMemoryEngine(Key, core::Db db, std::filesystem::path path, std::unique_ptr<ScopedTerms> terms)
    : store_(std::move(db)),
      access_(std::make_unique<AccessCounts>(std::move(path), ACCESS_FLUSH_INTERVAL)),
      terms_(std::move(terms)) {}

SqliteMemoryEngine::~SqliteMemoryEngine() {
    // The writer stops first; what it had not written yet is written here.
    access_->stop();
    // The writer is joined by now, so this flush has no competitor within the engine. It stays
    // best effort: a failure is only logged, and those counts end with the engine.
    store_.with([&](core::SqliteStore::Conn& c) { access_->flush(c.db()); });
}

// Takes the connection its caller already holds, so the waiting counts can be written without
// asking the store for it again.
void SqliteMemoryEngine::flush_access_counts(core::SqliteStore::Conn& conn) {
    if (access_ && !access_->empty()) access_->flush(conn.db());
}

Result<std::shared_ptr<SqliteMemoryEngine>> SqliteMemoryEngine::open(const std::filesystem::path& path) {
    auto db = core::Db::open(path);
    if (!db) return core::fail(memory_error(db.error()));
    // FTS5 ranking functions belong to one connection, so this connection, which runs search_sql,
    // needs it registered. The access-count writer's connection does without, as it runs only
    // TOUCH_MEMORY.
    if (auto r = register_phrase_rank(*db); !r) return core::fail(r.error());
    if (auto r = init_tables(*db); !r) return core::fail(r.error());
    auto terms = ScopedTerms::create(*db);
    if (!terms) return core::fail(terms.error());
    log::emit(log::Level::Info, SQLITE_MEMORY_ENGINE_TARGET, "SQLite memory engine initialised", {{"db_path", path.string()}});
    return std::make_shared<SqliteMemoryEngine>(Key{}, std::move(*db), path,
                                                std::make_unique<ScopedTerms>(std::move(*terms)));
}

// A failure on the memories schema or the key_facts table makes open fail. Trouble with the
// key-fact full-text index does not.
Result<void> SqliteMemoryEngine::init_tables(core::Db& db) {
    if (auto r = core::apply_schema(db, MEMORY_SCHEMA); !r) {
        const auto& e = r.error();
        // Migration errors also log the statement they were running; the others go through
        // memory_error like the rest of the engine's SQLite errors.
        if (e.op != core::SqliteOp::Migration) return core::fail(memory_error(e));
        log::warn(SQLITE_MEMORY_ENGINE_TARGET, "Memory schema migration failed: {} — SQL: {}", e.message, e.doing);
        return core::fail(core::Error::memory(fmt::format("Migration failed: {}", e.message)));
    }
    if (auto r = db.exec(KEY_FACT_TABLES); !r) {
        return core::fail(core::Error::memory(fmt::format("key_facts table: {}", r.error().message)));
    }
    // Without its index a fact is still found through the newest-facts fallback.
    if (db.exec(KEY_FACTS_FTS)) {
        // When the rebuild fails, the batches already committed remain, and the next open goes on
        // from them.
        if (auto r = rebuild_scoped(db, KEY_FACTS_REBUILD); !r) {
            log::warn(SQLITE_MEMORY_ENGINE_TARGET, "key-fact full-text index not rebuilt: {}", r.error().to_string());
        }
    }
    return {};
}

// Reads columns by position, so MEMORY_COLUMNS must keep this order: id, agent_id, content,
// timestamp, tags, layer, importance, access_count, last_accessed, source_event. NULL in one of
// the first five fails the row; the later ones fall back to a default.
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

    // An unreadable timestamp does not lose the memory. It is dated now, so if it was never
    // accessed it scores as just created.
    if (auto t = core::parse_rfc3339(*timestamp)) {
        e.timestamp = *t;
    } else {
        log::emit(log::Level::Warn, SQLITE_MEMORY_ENGINE_TARGET, "failed to parse memory timestamp, falling back to now",
                  {{"timestamp", *timestamp}, {"error", "not an RFC 3339 date-time"}});
        e.timestamp = core::now_utc();
    }

    // "[]" is the column's default, so untagged rows skip the JSON decoder. Tags that cannot be
    // decoded leave the list empty and the memory readable.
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
    // SQLite can hold text in a REAL column. Reading text such as "high" as a double would give 0,
    // the lowest score, so a value that is not a number takes the default of 5 instead.
    e.importance = importance_type == Type::Float || importance_type == Type::Integer ? row.column_double(6) : 5.0;
    const auto count = row.column_type(7) == Type::Integer ? row.column_int(7) : 0;
    // Checked before the cast, which would wrap: -1 and 5000000000 do not fit 32 unsigned bits and
    // are read as 0.
    e.access_count = count >= 0 && count <= std::numeric_limits<std::uint32_t>::max()
                         ? static_cast<std::uint32_t>(count)
                         : 0;
    // A time that does not parse leaves last_accessed empty, and search_score then falls back to
    // timestamp.
    if (auto last = row.column_opt_text(8)) e.last_accessed = core::parse_rfc3339(*last);
    e.source_event = row.column_opt_text(9).value_or("");
    return e;
}

Result<void> SqliteMemoryEngine::store(std::string_view agent_id, const MemoryEntry& entry) {
    return with_conn([&](core::SqliteStore::Conn& conn) { return store_locked(conn, agent_id, entry); });
}

// Works on a connection the caller already holds. store takes one just for this call, while
// store_many calls it from inside its own with_conn.
Result<void> SqliteMemoryEngine::store_locked(core::SqliteStore::Conn& conn, std::string_view agent_id,
                                              const MemoryEntry& entry) {
    auto memory = conn.statement(INSERT_MEMORY);
    if (!memory) return core::fail(memory_error(memory.error()));
    auto fts = conn.statement(INSERT_MEMORY_FTS);
    if (!fts) return core::fail(memory_error(fts.error()));
    // One transaction for both rows, so a memory whose full-text row fails is not kept.
    auto stored = conn.transaction([&] { return insert_rows(conn.db(), **memory, **fts, *terms_, agent_id, entry); }, memory_error);
    if (!stored) return stored;

    // Tested first so that the strings for the log fields are not built when nobody would see
    // them.
    if (log::enabled(log::Level::Info, SQLITE_MEMORY_ENGINE_TARGET)) {
        log::emit(log::Level::Info, SQLITE_MEMORY_ENGINE_TARGET, "memory stored",
                  {{"agent_id", std::string(agent_id)}, {"entry_id", entry.id}});
    }
    return {};
}

// Keeps a prefix of the entries: out.stored counts from the front, and the first failure ends the
// work. With 2500 entries where index 1203 cannot be inserted, the first 1000 commit, the second
// batch fails at i = 203 and rolls back, and 203 entries are stored again, which leaves stored at
// 1203 and that entry's error.
SqliteMemoryEngine::StoreManyOutcome SqliteMemoryEngine::store_many(std::string_view agent_id,
                                                                    std::span<const MemoryEntry> entries) {
    StoreManyOutcome out;
    while (out.stored < entries.size()) {
        // The connection is taken afresh for each batch, not held for the whole import. The lambda
        // returns true only when its batch was committed whole.
        const bool more = with_conn([&](core::SqliteStore::Conn& conn) {
            const auto batch = entries.subspan(out.stored, std::min(STORE_BATCH, entries.size() - out.stored));
            std::optional<std::size_t> failed_at;
            {  // the statements go back to the cache before store_locked takes them again
                auto memory = conn.statement(INSERT_MEMORY);
                auto fts = conn.statement(INSERT_MEMORY_FTS);
                if (!memory || !fts) {
                    out.error = memory_error(!memory ? memory.error() : fts.error());
                    return false;
                }
                auto stored = conn.transaction(
                    [&]() -> Result<void> {
                        for (std::size_t i = 0; i < batch.size(); ++i) {
                            if (auto r = insert_rows(conn.db(), **memory, **fts, *terms_, agent_id, batch[i]); !r) {
                                // Stays unset when the transaction fails outside the inserts, for
                                // example at commit.
                                failed_at = i;
                                return r;
                            }
                        }
                        return {};
                    },
                    memory_error);
                if (stored) {
                    out.stored += batch.size();
                    return true;
                }
                out.error = stored.error();
            }
            // The batch was rolled back whole, possibly with a memory row whose full-text row
            // failed. The entries before the failure are stored again one at a time, each all or
            // nothing; a savepoint per entry would make every import pay for the rare failure.
            const std::size_t redo = failed_at.value_or(0);
            for (std::size_t i = 0; i < redo; ++i) {
                if (auto r = store_locked(conn, agent_id, batch[i]); !r) {
                    // Replaces the batch's error, because this newer failure is now what ended the
                    // import. out.stored still counts an unbroken prefix.
                    out.error = r.error();
                    return false;
                }
                ++out.stored;
            }
            return false;
        });
        if (!more) break;
    }
    return out;
}

// All entries or none, in a single transaction, unlike store_many. There is no batching, so a long
// list holds the write lock until its commit. An empty list returns 0.
Result<std::size_t> SqliteMemoryEngine::store_all(std::string_view agent_id, std::span<const MemoryEntry> entries) {
    return with_conn([&](core::SqliteStore::Conn& conn) -> Result<std::size_t> {
        auto memory = conn.statement(INSERT_MEMORY);
        auto fts = conn.statement(INSERT_MEMORY_FTS);
        if (!memory || !fts) return core::fail(memory_error(!memory ? memory.error() : fts.error()));
        auto stored = conn.transaction(
            [&]() -> Result<void> {
                for (const auto& entry : entries)
                    if (auto r = insert_rows(conn.db(), **memory, **fts, *terms_, agent_id, entry); !r) return r;
                return {};
            },
            memory_error);
        if (!stored) return core::fail(stored.error());
        return entries.size();
    });
}

Result<std::vector<MemoryEntry>> SqliteMemoryEngine::search(std::string_view agent_id, std::string_view query,
                                                            std::size_t limit) {
    // The query is shortened before it is split, and its words must then occur consecutively. A
    // query without a word, such as "?!", finds nothing and is not an error.
    auto phrase = terms_->phrase(agent_id, first_chars(query, MAX_QUERY_CHARS));
    if (!phrase) return std::vector<MemoryEntry>{};
    auto found = store_.with([&](core::SqliteStore::Conn& conn) -> Result<std::vector<MemoryEntry>> {
        auto q = conn.statement(search_sql());
        if (!q) return core::fail(memory_error(q.error()));
        // Reads four times the limit, and at least 20, so that scoring can lift a recent or
        // important memory from below the cut. A limit of 3 reads 20 and one of 10 reads 40. A
        // limit too large to multiply is used as it is.
        const std::size_t candidates =
            limit > std::numeric_limits<std::size_t>::max() / 4 ? limit : std::max<std::size_t>(limit * 4, 20);
        (*q)->bind_all(*phrase, agent_id, core::to_sql_count(candidates));
        return core::collect(**q, row_to_entry, [](const core::SqliteError& e) {
            if (e.op != core::SqliteOp::Bind) return memory_error(e);
            log::warn(SQLITE_MEMORY_ENGINE_TARGET, "FTS5 search error: {}", e.to_string());
            return core::Error::memory("Search query error — please simplify your query");
        });
    });
    if (!found) return found;
    // Must come before scoring, since a last access that is not written yet changes the recency.
    access_->overlay(*found);

    const auto now = core::now_utc();
    // Sorting these small pairs avoids moving whole entries about; the index leads back to the
    // entry in found.
    struct Scored {
        double score;
        std::size_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(found->size());
    // i is the place in the full-text order, which search_score turns into relevance.
    for (std::size_t i = 0; i < found->size(); ++i) scored.push_back({search_score((*found)[i], i, now), i});
    // Stable, so memories with equal scores keep their full-text order.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (scored.size() > limit) scored.resize(limit);

    std::vector<MemoryEntry> kept;
    kept.reserve(scored.size());
    for (const auto& s : scored) kept.push_back(std::move((*found)[s.index]));
    // Access counting is best effort and never fails or slows the search.
    if (!kept.empty()) access_->record(kept, now);
    // The returned entries show the counts from before this search, as its own accesses were only
    // queued.
    return kept;
}

// Takes the results in turn by rank, because search returns no scores to compare across keys. With
// a1, a2, a3 from one key, b1 from another and a limit of 3, the result is a1, b1, a2. One failed
// search fails the whole call.
Result<std::vector<MemoryEntry>> search_keys(SqliteMemoryEngine& engine, std::span<const std::string> keys,
                                             std::string_view query, std::size_t limit) {
    std::vector<std::vector<MemoryEntry>> found;
    for (const auto& key : keys) {
        auto hits = engine.search(key, query, limit);
        if (!hits) return std::unexpected(std::move(hits.error()));
        found.push_back(std::move(*hits));
    }
    std::vector<MemoryEntry> out;
    for (std::size_t rank = 0; out.size() < limit; ++rank) {
        // Ends the loop once no list reaches this rank; otherwise fewer hits than the limit would
        // keep it running forever.
        bool any = false;
        for (auto& hits : found)
            if (rank < hits.size() && out.size() < limit) {
                out.push_back(std::move(hits[rank]));
                any = true;
            }
        if (!any) break;
    }
    return out;
}

// Each key is asked for the full limit, because all the rows that make the final cut may belong to
// one key.
Result<std::vector<MemoryEntry>> list_recent_keys(SqliteMemoryEngine& engine, std::span<const std::string> keys,
                                                  std::size_t limit) {
    std::vector<MemoryEntry> out;
    for (const auto& key : keys) {
        auto rows = engine.list_recent(key, limit);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::ranges::move(*rows, std::back_inserter(out));
    }
    // Newest first. The sort is stable, so rows with the same timestamp stay in the order of their
    // keys.
    std::ranges::stable_sort(out, std::greater<>{}, &MemoryEntry::timestamp);
    // The size test keeps the erase position inside the vector when there are fewer rows than the
    // limit.
    if (out.size() > limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
    return out;
}

}  // namespace vellomar::memory
