/*
 * Stores chat sessions, their messages and token totals in one SQLite file, reached through a
 * fixed pool of connections or, for the free functions at the end, through a connection opened for
 * the call. SessionManager methods borrow a connection with `pool_->with`, run their SQL through
 * shared helpers and turn SQLite errors into gateway errors. Row ids carry the order: a
 * compression reads up to a marked id, then replaces the rows up to it with one system message, so
 * later messages survive. Writes that add, hide or remove messages also keep the session's
 * `total_tokens` in step.
 */
#include "gateway/chat/session.hpp"

#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace vellomar::gateway::chat {

namespace {

constexpr std::string_view SESSION_TARGET = "vellomar_gateway::session";

// The CREATE statements do nothing to a table that already exists, so a new column has to go both
// here and into the migrations below. AUTOINCREMENT means a generated message id is above any id
// used before, in the whole table and not per session; the compression marks rely on that.
// `web_chat_owners` has no foreign key, so an owner can be recorded before the session row is
// there.
constexpr std::string_view SESSION_TABLES = R"sql(
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS sessions (
    id           TEXT PRIMARY KEY,
    agent_id     TEXT NOT NULL,
    summary      TEXT DEFAULT '',
    total_tokens INTEGER DEFAULT 0,
    last_active  TEXT NOT NULL,
    model        TEXT DEFAULT 'claude-sonnet-4-6',
    created_at   TEXT NOT NULL,
    pinned_instructions     TEXT DEFAULT '',
    summary_of_prior        TEXT,
    summarized_through_turn INTEGER NOT NULL DEFAULT 0,
    last_summarized_at      TEXT,
    agent_incarnation       TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS session_messages (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    role       TEXT NOT NULL,
    content    TEXT NOT NULL,
    tokens     INTEGER DEFAULT 0,
    timestamp  TEXT NOT NULL,
    hidden     INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS web_chat_owners (
    session_id TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL
);
)sql";

// Files made before these columns were in the tables above.
constexpr core::Migration SESSION_MIGRATIONS[] = {
    {"session_messages", "hidden INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "pinned_instructions TEXT DEFAULT ''"},
    {"sessions", "summary_of_prior TEXT"},
    {"sessions", "summarized_through_turn INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "last_summarized_at TEXT"},
    {"sessions", "agent_incarnation TEXT NOT NULL DEFAULT ''"},
};

// An SQLite index entry also holds the rowid, which here is the message `id`, so the queries that
// filter by session and sort by `id` can read their rows in order without a separate sort.
constexpr std::string_view SESSION_INDEXES =
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON session_messages(session_id);";

constexpr core::Schema SESSION_SCHEMA{SESSION_TABLES, SESSION_MIGRATIONS, SESSION_INDEXES};

using Conn = core::SqliteStore::Conn;

core::Error db_error(const core::SqliteError& e) { return core::Error::gateway(e.message); }

// The returned mapper keeps only a view of the prefix, so the text must outlive it; callers pass
// string literals. A prefix of "get_pinned" and a SQLite message of "disk I/O error" give
// "get_pinned: disk I/O error".
auto prefixed(std::string_view prefix) {
    return [prefix](const core::SqliteError& e) { return core::Error::gateway(fmt::format("{}: {}", prefix, e.message)); };
}

// A transaction that could not start or end.
core::Error tx_error(const core::SqliteError& e) {
    // Errors from the statements inside a transaction were already mapped by their own mapper, so
    // this one sees the transaction's own steps. Whatever is not a commit is reported as a failure
    // to begin.
    return core::Error::gateway(
        fmt::format("{}: {}", e.op == core::SqliteOp::Commit ? "commit transaction" : "begin transaction", e.message));
}

// Times are stored as text and compared as text in SQL by `cleanup_inactive` and
// `conversations_by_day`. A writer that used another layout or offset would break that order, so
// new code that stores a time should take it from here.
std::string now_text() { return core::to_rfc3339(core::now_utc()); }

// SQLite integers are signed 64-bit, so the value is clamped instead of cast straight down: -5
// gives 0 and 5000000000 gives 4294967295, where a plain cast would wrap to an unrelated number.
std::uint32_t to_u32(std::int64_t v) {
    if (v < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Runs a statement whose rows nobody needs. The arguments bind by position, the first to ?1,
// whatever order the placeholders have in the SQL text. A statement that matches no row is still a
// success, so callers that care whether the session exists must find that out another way.
Result<void> run(Conn& conn, std::string_view sql, auto mapper, const auto&... args) {
    auto st = conn.statement(sql);
    if (!st) return core::fail(mapper(st.error()));
    (*st)->bind_all(args...);
    if (auto r = (*st)->run(); !r) return core::fail(mapper(r.error()));
    return {};
}

constexpr std::string_view DELETE_MESSAGES = "DELETE FROM session_messages WHERE session_id = ?1";

// Swaps the messages up to `through_id` for one system message and recounts the tokens, in one
// transaction. With rows 10, 11 and 12, a mark of 12 and a row 13 that came in meanwhile, the
// session ends up with the summary as row 12, followed by row 13.
Result<void> compress_on(Conn& conn, std::string_view session_id, std::string_view summary, std::int64_t through_id) {
    const auto now = now_text();
    auto done = conn.transaction(
        [&]() -> Result<void> {
            // This has to come first, because the summary below is inserted under the id of a row
            // deleted here and would otherwise hit the primary key. Hidden messages in the range
            // go too. A mark of 0 deletes nothing, and NULLIF then turns it into NULL so that
            // SQLite picks a fresh id.
            if (auto r = run(conn, "DELETE FROM session_messages WHERE session_id = ?1 AND id <= ?2", db_error, session_id,
                             through_id);
                !r) {
                return r;
            }
            // The summary takes the id of the last message it covers, so it still reads before
            // whatever arrived while it was written.
            if (auto r = run(conn,
                             "INSERT INTO session_messages (id, session_id, role, content, tokens, timestamp) "
                             "VALUES (NULLIF(?4, 0), ?1, 'system', ?2, 0, ?3)",
                             db_error, session_id, summary, now, through_id);
                !r) {
                return r;
            }
            // The total is summed again from the rows that remain, not reduced by what was
            // deleted, so tokens appended since the mark was read stay in it. The summary itself
            // counts as 0: if row 13 with 40 tokens is all that follows it, the total becomes 40.
            return run(conn,
                       "UPDATE sessions SET summary = ?2, last_active = ?3, total_tokens = "
                       "(SELECT COALESCE(SUM(tokens), 0) FROM session_messages WHERE session_id = ?1) WHERE id = ?1",
                       db_error, session_id, summary, now);
        },
        tx_error);
    if (!done) return done;
    log::emit(log::Level::Info, SESSION_TARGET, "Session compressed", {{"session_id", std::string(session_id)}});
    return {};
}

// A row of "SELECT role, content, tokens, timestamp".
Result<SessionMessage> read_message(const core::Statement& row) {
    // Columns are read by position, so a query that uses this reader must select the four in
    // exactly that order. A NULL token count reads as 0, while a NULL in one of the other three
    // fails the read.
    auto role = row.column_opt_text(0);
    auto content = row.column_opt_text(1);
    auto timestamp = row.column_opt_text(3);
    if (!role || !content || !timestamp) return core::fail(core::Error::gateway("Invalid column type Null"));
    return SessionMessage{*role, *content, to_u32(row.column_opt_int(2).value_or(0)), *timestamp};
}

// The token total and the last message id, or none when the session row is missing.
struct CompressionMark {
    std::uint32_t total = 0;
    // Stays 0 for a session without messages, which `compress_on` takes as "nothing to delete,
    // give the summary a new id".
    std::int64_t through_id = 0;
};

// Both values come from one statement and so from one snapshot; read apart, the total could
// include a message that the id does not cover. The highest id counts hidden messages as well, so
// a compression up to it also clears those.
Result<std::optional<CompressionMark>> compression_mark(Conn& conn, std::string_view session_id) {
    auto st = conn.statement(
        "SELECT total_tokens, (SELECT COALESCE(MAX(id), 0) FROM session_messages WHERE session_id = ?1) "
        "FROM sessions WHERE id = ?1");
    if (!st) return core::fail(db_error(st.error()));
    (*st)->bind_all(session_id);
    auto row = (*st)->step();
    if (!row) return core::fail(db_error(row.error()));
    if (!*row) return std::optional<CompressionMark>();
    return std::optional<CompressionMark>(
        CompressionMark{to_u32((*st)->column_opt_int(0).value_or(0)), (*st)->column_opt_int(1).value_or(0)});
}

}  // namespace

struct SessionManager::Pool : core::SqlitePool<POOL_SIZE> {
    using core::SqlitePool<POOL_SIZE>::SqlitePool;
};

SessionManager::SessionManager(Key, std::filesystem::path path, std::unique_ptr<Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}

// Defined here because `Pool` is complete only in this source file, and a `unique_ptr` cannot
// delete an incomplete type.
SessionManager::~SessionManager() = default;

Result<std::shared_ptr<SessionManager>> SessionManager::open(const std::filesystem::path& path) {
    // Every connection enforces that a message has its session, not only the first. A reply turn
    // writes the user's message before its model run and the answer before it is sent, so a
    // commit that waited for the disk would hold every reply up (tens of milliseconds on a busy
    // disk). In WAL mode a commit without its own sync still survives the process dying; only a
    // crash of the machine may take the last ones, and the update that asked is kept in the chat
    // inbox until it is answered.
    auto dbs = Pool::open_connections(path, SESSION_SCHEMA, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
    if (!dbs) return core::fail(db_error(dbs.error()));
    // The pool calls this when it gives up on finding a free connection. A callback that already
    // holds one connection and calls another SessionManager method would need a second, so the
    // code inside `with` uses the helpers that take a `Conn` instead.
    auto pool = std::make_unique<Pool>(std::move(*dbs), [] {
        log::error(SESSION_TARGET, "Session pool exhausted after 1000 attempts \u2014 possible deadlock");
    });
    log::emit(log::Level::Info, SESSION_TARGET, "Session manager initialized with connection pool",
              {{"db_path", path.string()}, {"pool_size", std::to_string(POOL_SIZE)}});
    return std::make_shared<SessionManager>(Key{}, path, std::move(pool));
}

Result<Session> SessionManager::get_or_create(std::string_view session_id, std::string_view agent_id) {
    return pool_->with([&](Conn& conn) -> Result<Session> {
        const auto now = now_text();
        // OR IGNORE lets two callers race to create the same session: one row wins and both go on
        // to read it. For a session that already exists nothing changes, neither its model nor
        // `last_active`.
        if (auto r = run(conn,
                         "INSERT OR IGNORE INTO sessions (id, agent_id, summary, total_tokens, last_active, model, "
                         "created_at) VALUES (?1, ?2, '', 0, ?3, ?4, ?3)",
                         db_error, session_id, agent_id, now, SESSION_MODEL);
            !r) {
            return core::fail(r.error());
        }
        auto st = conn.statement(
            "SELECT id, agent_id, summary, total_tokens, last_active, model FROM sessions WHERE id = ?1");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id);
        auto row = (*st)->step();
        if (!row) return core::fail(db_error(row.error()));
        if (!*row) return core::fail(core::Error::gateway("Query returned no rows"));
        Session s{(*st)->column_text(0), (*st)->column_text(1), (*st)->column_opt_text(2).value_or(""),
                  to_u32((*st)->column_opt_int(3).value_or(0)), (*st)->column_text(4),
                  (*st)->column_opt_text(5).value_or("")};
        // The check uses the stored row, not the arguments, so it also catches an agent that lost
        // the race to create this id. Without it one agent could go on in another agent's history.
        if (s.agent_id != agent_id) {
            return core::fail(core::Error::gateway(
                fmt::format("Session '{}' belongs to agent '{}', not '{}'", session_id, s.agent_id, agent_id)));
        }
        return s;
    });
}

Result<bool> SessionManager::bind_agent_incarnation(std::string_view session_id, std::string_view agent_id,
                                                   std::string_view incarnation) {
    return pool_->with([&](Conn& conn) -> Result<bool> {
        // Only a session that is still unbound takes the value, so the first binding stays. With
        // '' stored, binding "a" stores "a" and gives true; binding "b" afterwards changes nothing
        // and gives false.
        if (auto r = run(conn, "UPDATE sessions SET agent_incarnation = ?3 WHERE id = ?1 AND agent_id = ?2 AND agent_incarnation = ''",
                         db_error, session_id, agent_id, incarnation);
            !r)
            return core::fail(r.error());
        auto st = conn.statement("SELECT agent_incarnation FROM sessions WHERE id = ?1 AND agent_id = ?2");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id, agent_id);
        auto row = (*st)->step();
        if (!row) return core::fail(db_error(row.error()));
        // Reads back what is stored now, so the answer is right whether this call or an earlier
        // one did the binding. No row for this session and agent counts as true, since there is
        // nothing to conflict with.
        return !*row || (*st)->column_text(0) == incarnation;
    });
}

namespace {

Result<std::int64_t> append_on(Conn& conn, std::string_view session_id, std::string_view role, std::string_view content,
                               std::uint32_t tokens) {
    const auto now = now_text();
    // The connections enforce foreign keys, so an unknown session id fails at this insert and the
    // total below is not touched.
    if (auto r = run(conn,
                     "INSERT INTO session_messages (session_id, role, content, tokens, timestamp) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     db_error, session_id, role, content, static_cast<std::int64_t>(tokens), now);
        !r) {
        return core::fail(r.error());
    }
    // SQLite keeps this value per connection, so inserts made through the other pooled connections
    // cannot change it.
    const auto id = conn.db().last_insert_rowid();
    if (auto r = run(conn, "UPDATE sessions SET total_tokens = total_tokens + ?2, last_active = ?3 WHERE id = ?1",
                     db_error, session_id, static_cast<std::int64_t>(tokens), now);
        !r) {
        return core::fail(r.error());
    }
    return id;
}

}  // namespace

Result<std::int64_t> SessionManager::append_message(std::string_view session_id, std::string_view role,
                                                    std::string_view content, std::uint32_t tokens) {
    return pool_->with([&](Conn& conn) { return append_on(conn, session_id, role, content, tokens); });
}

// Makes a repeated store of the same message harmless: if the newest visible message has this role
// and text and was stored before `stored_before`, its id is returned and nothing is written. With
// "yes" stored at 10:00:00 and a limit of 10:00:05 the old id comes back; with a limit of 09:59:00
// the text is appended again as a new message.
Result<std::int64_t> SessionManager::append_message_once(std::string_view session_id, std::string_view role, std::string_view content,
                                                         std::uint32_t tokens, core::Timestamp stored_before) {
    return pool_->with([&](Conn& conn) -> Result<std::int64_t> {
        auto st = conn.statement(
            "SELECT id, role, content, timestamp FROM session_messages WHERE session_id = ?1 AND hidden = 0 ORDER BY id DESC LIMIT 1");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id);
        auto row = (*st)->step();
        if (!row) return core::fail(db_error(row.error()));
        // Only the newest visible row is compared, so an equal message further back does not stop
        // the append. A stored time that cannot be parsed also leads to an append, which risks a
        // duplicate but never drops a message.
        if (*row && (*st)->column_opt_text(1).value_or("") == role && (*st)->column_opt_text(2).value_or("") == content) {
            const auto when = core::parse_rfc3339((*st)->column_opt_text(3).value_or(""));
            if (when && *when < stored_before) return (*st)->column_opt_int(0).value_or(0);
        }
        (*st)->reset();
        // The SELECT is reset just before this because a stepped statement keeps its read
        // transaction open, and in WAL mode a write that starts from an outdated read snapshot is
        // refused as busy.
        return append_on(conn, session_id, role, content, tokens);
    });
}

Result<void> SessionManager::hide_message(std::string_view session_id, std::int64_t message_id) {
    return pool_->with([&](Conn& conn) -> Result<void> {
        return conn.transaction(
            [&]() -> Result<void> {
                // Must run before the row is marked hidden, because the subquery finds the tokens
                // only while `hidden = 0`. That also makes a second call harmless: a total of 120
                // and a message of 30 give 90, and hiding it again subtracts 0. An id that is not
                // in this session changes nothing.
                if (auto r = run(conn,
                                 "UPDATE sessions SET total_tokens = MAX(0, total_tokens - COALESCE((SELECT tokens FROM "
                                 "session_messages WHERE id = ?2 AND session_id = ?1 AND hidden = 0), 0)) WHERE id = ?1",
                                 db_error, session_id, message_id);
                    !r) {
                    return r;
                }
                return run(conn, "UPDATE session_messages SET hidden = 1 WHERE id = ?2 AND session_id = ?1", db_error, session_id,
                           message_id);
            },
            tx_error);
    });
}

Result<std::vector<SessionMessage>> SessionManager::get_messages(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<std::vector<SessionMessage>> {
        // Sorted by id, not by timestamp: a compression summary is stamped with the time it was
        // written but carries the id of the last message it replaced, so by time it could land
        // after messages that follow it.
        auto st = conn.statement(
            "SELECT role, content, tokens, timestamp FROM session_messages WHERE session_id = ?1 AND hidden = 0 "
            "ORDER BY id ASC");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id);
        return core::collect(
            **st,
            read_message,
            db_error);
    });
}

// Gives the latest `keep` non-system messages, the newest non-empty system text as `prior`, and
// the count of all visible non-system messages. `before_newest` leaves the newest visible message
// out of all three. With a summary as row 5, messages 6, 7 and 8, `keep` 2 and `before_newest`
// set, the count is 2, `prior` is row 5 and the messages are 6 and 7.
Result<RecentHistory> SessionManager::recent_history(std::string_view session_id, std::size_t keep, bool before_newest) {
    return pool_->with([&](Conn& conn) -> Result<RecentHistory> {
        // One statement, so the count, the prior text and the messages come from one snapshot
        // even while a compression rewrites the session.
        auto st = conn.statement(
            "WITH v AS (SELECT id, role, content, tokens, timestamp FROM session_messages WHERE session_id = ?1 AND hidden = 0 "
            "AND (?2 = 0 OR id < (SELECT MAX(id) FROM session_messages WHERE session_id = ?1 AND hidden = 0))) "
            "SELECT 0, '', '', COUNT(*), '', 0 FROM v WHERE role <> 'system' "
            "UNION ALL SELECT * FROM (SELECT 1, role, content, tokens, timestamp, id FROM v "
            "WHERE role = 'system' AND content <> '' ORDER BY id DESC LIMIT 1) "
            "UNION ALL SELECT * FROM (SELECT 2, role, content, tokens, timestamp, id FROM v "
            "WHERE role <> 'system' ORDER BY id DESC LIMIT ?3)");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id, static_cast<std::int64_t>(before_newest ? 1 : 0), static_cast<std::int64_t>(keep));
        RecentHistory out;
        std::vector<std::pair<std::int64_t, SessionMessage>> recent;
        for (;;) {
            auto row = (*st)->step();
            if (!row) return core::fail(db_error(row.error()));
            if (!*row) break;
            // The first column says which part of the UNION a row belongs to: 0 is the count,
            // carried in the tokens column, 1 the system text and 2 a message. The filler columns
            // in the count row exist only because each part must have the same number of columns.
            const auto kind = (*st)->column_int(0);
            if (kind == 0) {
                out.turn_count = static_cast<std::size_t>((*st)->column_int(3));
                continue;
            }
            auto role = (*st)->column_opt_text(1);
            auto content = (*st)->column_opt_text(2);
            auto timestamp = (*st)->column_opt_text(4);
            if (!role || !content || !timestamp) return core::fail(core::Error::gateway("Invalid column type Null"));
            if (kind == 1) {
                out.prior = std::move(*content);
                continue;
            }
            recent.emplace_back((*st)->column_int(5), SessionMessage{std::move(*role), std::move(*content),
                                                                     to_u32((*st)->column_opt_int(3).value_or(0)),
                                                                     std::move(*timestamp)});
        }
        // The messages were picked newest first so that LIMIT keeps the latest ones; sorting by id
        // puts them back in reading order. It also avoids leaning on the row order of a UNION ALL,
        // which SQL does not promise.
        std::sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.recent.reserve(recent.size());
        for (auto& [id, message] : recent) out.recent.push_back(std::move(message));
        return out;
    });
}

// Empty when the session is unknown or has no visible message. Right after a full compression it
// is the time the summary was written, as the summary is then the newest row.
Result<std::optional<std::string>> SessionManager::last_message_time(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<std::optional<std::string>> {
        auto st = conn.statement(
            "SELECT timestamp FROM session_messages WHERE session_id = ?1 AND hidden = 0 ORDER BY id DESC LIMIT 1");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id);
        auto row = (*st)->step();
        if (!row) return core::fail(db_error(row.error()));
        if (!*row) return std::optional<std::string>();
        auto timestamp = (*st)->column_opt_text(0);
        if (!timestamp) return core::fail(core::Error::gateway("Invalid column type Null"));
        return std::optional<std::string>(std::move(*timestamp));
    });
}

Result<PriorSummary> SessionManager::get_summary(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<PriorSummary> {
        const auto fail = prefixed("get_summary");
        auto st = conn.statement("SELECT summary_of_prior, summarized_through_turn FROM sessions WHERE id = ?1");
        if (!st) return core::fail(fail(st.error()));
        (*st)->bind_all(session_id);
        auto row = (*st)->step();
        if (!row) return core::fail(fail(row.error()));
        // An unknown session reads the same as one never summarized: empty text and 0 turns.
        if (!*row) return PriorSummary{};
        return PriorSummary{(*st)->column_opt_text(0).value_or(""), to_u32((*st)->column_opt_int(1).value_or(0))};
    });
}

Result<std::string> SessionManager::get_pinned(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<std::string> {
        const auto fail = prefixed("get_pinned");
        auto st = conn.statement("SELECT pinned_instructions FROM sessions WHERE id = ?1");
        if (!st) return core::fail(fail(st.error()));
        (*st)->bind_all(session_id);
        auto row = (*st)->step();
        if (!row) return core::fail(fail(row.error()));
        if (!*row) return std::string();
        return (*st)->column_opt_text(0).value_or("");
    });
}

// An unknown session matches no row and still reports success, so the session must have been
// created first for the text to be kept. `get_pinned` then gives an empty string for it.
Result<void> SessionManager::set_pinned(std::string_view session_id, std::string_view instructions) {
    return pool_->with([&](Conn& conn) {
        return run(conn, "UPDATE sessions SET pinned_instructions = ?2 WHERE id = ?1", prefixed("set_pinned"),
                   session_id, instructions);
    });
}

Result<std::optional<std::uint32_t>> SessionManager::token_total(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<std::optional<std::uint32_t>> {
        auto mark = compression_mark(conn, session_id);
        if (!mark) return core::fail(mark.error());
        // An unknown session gives an empty optional, which keeps it apart from a session whose
        // total is 0.
        if (!*mark) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>((*mark)->total);
    });
}

// First half of a compression: the caller summarizes these messages and hands the returned
// `through_id` to `compress` unchanged. A higher mark would delete messages that the summary never
// saw.
Result<CompressionSource> SessionManager::messages_to_compress(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<CompressionSource> {
        // One connection for both reads: no message can land between them.
        auto mark = compression_mark(conn, session_id);
        if (!mark) return core::fail(mark.error());
        if (!*mark) return core::fail(core::Error::gateway(fmt::format("Session '{}' not found", session_id)));
        // The bound on the id ties the text to the mark, so the messages returned never go past
        // what `compress` will delete, even if more are appended later.
        auto st = conn.statement(
            "SELECT role, content, tokens, timestamp FROM session_messages WHERE session_id = ?1 AND hidden = 0 "
            "AND id <= ?2 ORDER BY id ASC");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id, (*mark)->through_id);
        auto messages = core::collect(
            **st,
            read_message,
            db_error);
        if (!messages) return core::fail(messages.error());
        return CompressionSource{std::move(*messages), (*mark)->through_id};
    });
}

Result<void> SessionManager::compress(std::string_view session_id, std::string_view summary, std::int64_t through_id) {
    return pool_->with([&](Conn& conn) { return compress_on(conn, session_id, summary, through_id); });
}

// Compresses without a written summary, using a fixed text instead, and gives the token total from
// before the compression, not what is left. Messages that arrive between the two steps have ids
// above the mark and are kept.
Result<std::uint32_t> SessionManager::force_compress(std::string_view session_id) {
    // One deadline covers both steps, so time spent on reading the mark is taken from what the
    // compression may use.
    const auto deadline = std::chrono::steady_clock::now() + FORCE_COMPRESS_LIMIT;
    auto timed_out = [&]() -> Result<std::uint32_t> {
        log::emit(log::Level::Warn, SESSION_TARGET, "Session force_compress timed out after 10s",
                  {{"session_id", std::string(session_id)}});
        return core::fail(core::Error::gateway("compression timed out"));
    };
    auto mark = pool_->with_until(deadline, [&](Conn& conn) { return compression_mark(conn, session_id); });
    // There are two layers to check: an empty outer result means the deadline passed, while an
    // error inside it means the query itself failed.
    if (!mark) return timed_out();
    if (!*mark) {
        log::emit(log::Level::Warn, SESSION_TARGET, "Session force_compress failed",
                  {{"session_id", std::string(session_id)}, {"error", mark->error().to_string()}});
        return core::fail(mark->error());
    }
    // For an unknown session the mark falls back to 0 and 0. The compression then fails on the
    // foreign key when it inserts the summary, so the caller gets an error and not a total of 0.
    const auto seen = mark->value().value_or(CompressionMark{});
    auto compressed = pool_->with_until(
        deadline, [&](Conn& conn) { return compress_on(conn, session_id, FORCE_COMPRESS_TEXT, seen.through_id); });
    if (!compressed) return timed_out();
    if (!*compressed) {
        log::emit(log::Level::Warn, SESSION_TARGET, "Session force_compress failed",
                  {{"session_id", std::string(session_id)}, {"error", compressed->error().to_string()}});
        return core::fail(compressed->error());
    }
    return seen.total;
}

Result<void> SessionManager::set_web_chat_owner(std::string_view session_id, std::string_view user_id) {
    return pool_->with([&](Conn& conn) -> Result<void> {
        // The first owner stays: a later call with another user is ignored and still reports
        // success, so a caller that needs to know who owns the chat must ask `web_chat_owner`.
        return run(conn, "INSERT OR IGNORE INTO web_chat_owners (session_id, user_id) VALUES (?1, ?2)", db_error, session_id,
                   user_id);
    });
}

Result<std::optional<std::string>> SessionManager::web_chat_owner(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<std::optional<std::string>> {
        // The join makes an owner row count only while its session exists; without it an id with
        // no session behind it would still report an owner.
        auto st = conn.statement(
            "SELECT o.user_id FROM web_chat_owners o JOIN sessions s ON s.id = o.session_id WHERE o.session_id = ?1");
        if (!st) return core::fail(db_error(st.error()));
        (*st)->bind_all(session_id);
        auto row = (*st)->step();
        if (!row) return core::fail(db_error(row.error()));
        if (!*row) return std::optional<std::string>();
        return std::optional<std::string>((*st)->column_text(0));
    });
}

Result<void> SessionManager::delete_session(std::string_view session_id) {
    return pool_->with([&](Conn& conn) -> Result<void> {
        auto done = conn.transaction(
            [&]() -> Result<void> {
                // Messages go first because they reference the session and the foreign key has no
                // cascade; the other way round SQLite would refuse to delete a session that still
                // has messages.
                if (auto r = run(conn, DELETE_MESSAGES, db_error, session_id); !r) return r;
                return run(conn, "DELETE FROM sessions WHERE id = ?1", db_error, session_id);
            },
            tx_error);
        if (!done) return done;
        log::emit(log::Level::Info, SESSION_TARGET, "Session deleted", {{"session_id", std::string(session_id)}});
        return {};
    });
}

Result<std::uint64_t> SessionManager::cleanup_inactive(std::int64_t max_age_hours) {
    // Worked out once, before the transaction, so both deletes pick the same sessions; a fresh
    // time for the second could pick a session whose messages are still there. With 24 at noon,
    // sessions last active before noon yesterday go, and one active at exactly that time stays.
    const auto cutoff = core::to_rfc3339(core::now_utc() - std::chrono::hours(max_age_hours));
    auto deleted = pool_->with([&](Conn& conn) -> Result<std::uint64_t> {
        // One transaction: a crash between the two deletes must not leave sessions without
        // their messages' owner or messages of sessions already gone.
        return conn.transaction(
            [&]() -> Result<std::uint64_t> {
                if (auto r = run(conn,
                                 "DELETE FROM session_messages WHERE session_id IN "
                                 "(SELECT id FROM sessions WHERE last_active < ?1)",
                                 db_error, cutoff);
                    !r) {
                    return core::fail(r.error());
                }
                if (auto r = run(conn, "DELETE FROM sessions WHERE last_active < ?1", db_error, cutoff); !r) {
                    return core::fail(r.error());
                }
                // `changes()` reports the last statement only, so this is the number of sessions
                // and not of messages. Another write placed after the session delete would change
                // the meaning of the result.
                return static_cast<std::uint64_t>(conn.db().changes());
            },
            db_error);
    });
    if (deleted && *deleted > 0) {
        log::emit(log::Level::Info, SESSION_TARGET, "Cleaned up inactive sessions",
                  {{"deleted", std::to_string(*deleted)}, {"max_age_hours", std::to_string(max_age_hours)}});
    }
    return deleted;
}

Result<std::vector<SummaryCandidate>> SessionManager::list_summary_candidates() {
    // Taken once, so the ages of all sessions in the list are measured from the same moment.
    const auto now = core::now_utc();
    return pool_->with([&](Conn& conn) -> Result<std::vector<SummaryCandidate>> {
        auto st = conn.statement(
            "SELECT s.id, s.agent_id, (SELECT COUNT(*) FROM session_messages m WHERE m.session_id = s.id), "
            "COALESCE(s.summarized_through_turn, 0), s.last_summarized_at FROM sessions s");
        if (!st) return core::fail(prefixed("list_summary_candidates prepare")(st.error()));
        std::vector<SummaryCandidate> out;
        for (;;) {
            auto row = (*st)->step();
            if (!row) return core::fail(prefixed("list_summary_candidates query")(row.error()));
            if (!*row) break;
            auto id = (*st)->column_opt_text(0);
            auto agent = (*st)->column_opt_text(1);
            if (!id || !agent) continue;
            SummaryCandidate c{*id, *agent, to_u32((*st)->column_opt_int(2).value_or(0)),
                               to_u32((*st)->column_opt_int(3).value_or(0)), std::nullopt};
            if (auto last = (*st)->column_opt_text(4)) {
                if (auto t = core::parse_rfc3339(*last)) {
                    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
                    // A last summary that lies in the future, as after the clock was set back,
                    // counts as 0 seconds ago; cast straight to unsigned it would become a huge
                    // age. The field stays empty when there was no summary or its time cannot be
                    // parsed.
                    c.secs_since_last_summary = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
                }
            }
            out.push_back(std::move(c));
        }
        return out;
    });
}

// `n` counts messages, not question and answer pairs, and system messages take up places too. With
// `n` as 2 the text might be "user: hi" and "assistant: hello", each ended by a line break. A
// session with fewer messages gives what it has, an unknown one an empty string.
Result<std::string> SessionManager::read_first_n_turns_text(std::string_view session_id, std::uint32_t n) {
    return pool_->with([&](Conn& conn) -> Result<std::string> {
        auto st = conn.statement(
            "SELECT role, content FROM session_messages WHERE session_id = ?1 AND hidden = 0 ORDER BY id ASC "
            "LIMIT ?2");
        if (!st) return core::fail(prefixed("read_first_n prepare")(st.error()));
        (*st)->bind_all(session_id, static_cast<std::int64_t>(n));
        std::string text;
        for (;;) {
            auto row = (*st)->step();
            if (!row) return core::fail(prefixed("read_first_n query")(row.error()));
            if (!*row) break;
            auto role = (*st)->column_opt_text(0);
            auto content = (*st)->column_opt_text(1);
            if (!role || !content) continue;
            text += *role;
            text += ": ";
            text += *content;
            text += '\n';
        }
        return text;
    });
}

// Replaces the prior summary and its turn mark together, which `get_summary` reads back, and
// stamps the time that `list_summary_candidates` measures from. Unlike `compress` it deletes no
// messages, and it writes `summary_of_prior`, not the `summary` column.
Result<void> SessionManager::set_summary(std::string_view session_id, std::string_view summary,
                                         std::uint32_t through_turn) {
    return pool_->with([&](Conn& conn) {
        return run(conn,
                   "UPDATE sessions SET summary_of_prior = ?2, summarized_through_turn = ?3, last_summarized_at = ?4 "
                   "WHERE id = ?1",
                   prefixed("set_summary"), session_id, summary, static_cast<std::int64_t>(through_turn), now_text());
    });
}

// Adds an assistant message to the first candidate session that exists and that `choose` accepts,
// and gives that session's id, or nothing if none fits. It works on its own connection, without a
// SessionManager, and asks SQLite to wait up to 5 seconds for a lock. Order matters: after the
// first accepted candidate the rest are not tried, even if the write fails.
Result<std::optional<std::string>> append_to_first_owned(const std::filesystem::path& path,
                                                         const std::vector<std::string>& candidates,
                                                         const SessionAppendChooser& choose) {
    auto db = core::Db::open(path);
    if (!db) return core::fail(prefixed("open sessions.db")(db.error()));
    (void)db->exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;");
    const auto now = now_text();
    for (const auto& candidate : candidates) {
        auto st = db->prepare("SELECT agent_id FROM sessions WHERE id = ?1");
        if (!st) continue;
        st->bind(1, candidate);
        auto row = st->step();
        // A candidate that cannot be read or does not exist is passed over, so one bad id does not
        // stop the search.
        if (!row || !*row || st->is_null(0)) continue;
        const auto owner = st->column_text(0);
        // Called before the transaction begins, so a slow chooser does not hold up other writers.
        // An empty result declines this session and the search goes on.
        auto message = choose(candidate, owner);
        if (!message) continue;
        const auto tokens = static_cast<std::int64_t>(message->tokens);
        // The message and the session's token count change together or not at all.
        std::string failure;
        auto done = core::transaction(*db, [&]() -> core::SqliteResult<void> {
            auto insert = db->prepare(
                "INSERT INTO session_messages (session_id, role, content, tokens, timestamp) VALUES (?1, 'assistant', ?2, ?3, ?4)");
            if (!insert) {
                failure = fmt::format("insert session_messages: {}", insert.error().message);
                return std::unexpected(insert.error());
            }
            insert->bind_all(candidate, message->content, tokens, now);
            if (auto ran = insert->run(); !ran) {
                failure = fmt::format("insert session_messages: {}", ran.error().message);
                return ran;
            }
            // `total_tokens` may be NULL by its column definition, and NULL plus a number is NULL
            // in SQL; COALESCE makes the sum start from 0.
            auto update = db->prepare(
                "UPDATE sessions SET total_tokens = COALESCE(total_tokens, 0) + ?1, last_active = ?2 WHERE id = ?3");
            if (!update) {
                failure = fmt::format("update sessions: {}", update.error().message);
                return std::unexpected(update.error());
            }
            update->bind_all(tokens, now, candidate);
            if (auto ran = update->run(); !ran) {
                failure = fmt::format("update sessions: {}", ran.error().message);
                return ran;
            }
            return {};
        });
        // `failure` names the statement that went wrong. It is still empty when the transaction
        // itself could not begin or commit, and then SQLite's own message is used.
        if (!done) return core::fail(core::Error::gateway(failure.empty() ? done.error().message : failure));
        return std::optional<std::string>(candidate);
    }
    return std::optional<std::string>();
}

Result<std::vector<ConversationDay>> conversations_by_day(const std::filesystem::path& path, std::string_view since_day) {
    auto db = core::Db::open(path);
    if (!db) return core::fail(prefixed("open sessions.db")(db.error()));
    // The first ten characters of a timestamp are its day. The lower bound compares as text, and a
    // bare day sorts before any timestamp that starts with it, so the whole of `since_day` is
    // included. Three user messages in one session and two in another, on the same day with the
    // same agent, give one row with 2 conversations and 5 messages.
    auto st = db->prepare(
        "SELECT substr(m.timestamp, 1, 10) AS day, s.agent_id, COUNT(DISTINCT m.session_id), COUNT(*) "
        "FROM session_messages m JOIN sessions s ON s.id = m.session_id "
        "WHERE m.role = 'user' AND m.timestamp >= ?1 GROUP BY day, s.agent_id ORDER BY day, s.agent_id");
    if (!st) return core::fail(prefixed("read sessions")(st.error()));
    st->bind_all(since_day);
    std::vector<ConversationDay> days;
    while (true) {
        auto more = st->step();
        if (!more) return core::fail(prefixed("read sessions")(more.error()));
        if (!*more) break;
        days.push_back({st->column_text(0), st->column_text(1), st->column_int(2), st->column_int(3)});
    }
    return days;
}

Result<std::vector<std::string>> web_chats_of(const std::filesystem::path& path, std::string_view user_id) {
    auto db = core::Db::open(path);
    if (!db) return core::fail(prefixed("open sessions.db")(db.error()));
    // Without an ORDER BY the ids come in whatever order SQLite finds them, so a caller that shows
    // them must sort. The table's key is the session, so a search by user reads through the whole
    // table.
    auto st = db->prepare("SELECT session_id FROM web_chat_owners WHERE user_id = ?1");
    if (!st) return core::fail(prefixed("read web chat owners")(st.error()));
    st->bind_all(user_id);
    std::vector<std::string> out;
    while (true) {
        auto more = st->step();
        if (!more) return core::fail(prefixed("read web chat owners")(more.error()));
        if (!*more) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

}  // namespace vellomar::gateway::chat
