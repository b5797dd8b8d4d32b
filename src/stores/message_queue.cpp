/*
 * Keeps messages and the callbacks of delegated ones in a single SQLite file, two tables joined
 * only by message id. A message is inserted, normally as pending, read by pending_messages, marked
 * by ack, then ended by complete or fail; stale_messages finds those acked too long ago and
 * reset_to_pending sends them round again. A callback row says which chat gets the answer, and
 * take_callback or reclaim removes it as it is handed out. The status updates do not check the
 * status they replace, so the order of calls is up to the caller. Times are stored and compared as
 * text, so writers must all use the same RFC 3339 form.
 */
#include "stores/message_queue.hpp"
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/chat_services.hpp"

#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <array>
#include <limits>

namespace vellomar::stores {

namespace {

constexpr std::string_view QUEUE_TARGET = "vellomar_gateway::message_queue";

// IF NOT EXISTS leaves an existing table as it is, whatever its columns; that is why ensure_column
// runs after this. The primary key on id makes a repeated id fail a plain INSERT and turns an
// INSERT OR IGNORE into a no-op.
constexpr std::string_view QUEUE_TABLES =
    "CREATE TABLE IF NOT EXISTS message_queue (id TEXT PRIMARY KEY, sender TEXT NOT NULL, target TEXT NOT NULL, "
    "payload TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', retry_count INTEGER NOT NULL DEFAULT 0, "
    "delegation_depth INTEGER NOT NULL DEFAULT 0, origin_agent TEXT, sender_agent TEXT, error TEXT, response TEXT, "
    "created_at TEXT NOT NULL, acked_at TEXT, completed_at TEXT, reply_channel TEXT, turn_id TEXT, session_id TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_mq_status ON message_queue(status);"
    "CREATE INDEX IF NOT EXISTS idx_mq_target ON message_queue(target);"
    "CREATE INDEX IF NOT EXISTS idx_mq_created ON message_queue(created_at);";

// The primary key allows one callback per message. There is no foreign key, so a callback row can
// outlive its message. Kept apart from the queue's tables because register_callback runs it by
// itself as well.
constexpr std::string_view CALLBACK_TABLE =
    "CREATE TABLE IF NOT EXISTS delegation_callbacks (message_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, "
    "channel_type TEXT NOT NULL, channel_id TEXT NOT NULL, thread_id TEXT, retry_count INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_dc_agent ON delegation_callbacks(agent_id);";

// In the table above; added to files made before they were.
constexpr std::array<std::string_view, 3> MIGRATED_COLUMNS = {"reply_channel", "turn_id", "session_id"};

// row_to_message reads these by position, 0 for id through 16 for session_id, so a change of order
// here must be made there too. It is a macro so that the list joins the string literals of the two
// queries below at compile time.
#define VELLOMAR_MQ_COLUMNS                                                                                              \
    "id, sender, target, payload, status, retry_count, delegation_depth, origin_agent, sender_agent, error, response, " \
    "created_at, acked_at, completed_at, reply_channel, turn_id, session_id"

// Oldest first. The one parameter is a number here and a text in STALE_SQL, a difference read_rows
// has to handle.
constexpr std::string_view PENDING_SQL =
    "SELECT " VELLOMAR_MQ_COLUMNS " FROM message_queue WHERE status = 'pending' ORDER BY created_at ASC LIMIT ?1";
// A row whose acked_at is NULL never matches, as a comparison with NULL is not true in SQL.
constexpr std::string_view STALE_SQL = "SELECT " VELLOMAR_MQ_COLUMNS " FROM message_queue WHERE status = 'acked' AND acked_at < ?1";
#undef VELLOMAR_MQ_COLUMNS

using ColumnType = core::Statement::ColumnType;

std::string db_text(const core::SqliteError& e) { return e.message.empty() ? e.to_string() : e.message; }

// Checks the stored type first, because SQLite lets a column hold another type than the declared
// one and would convert it silently on reading.
QueueResult<std::string> required_text(const core::Statement& st, int col, std::string_view name) {
    if (st.column_type(col) != ColumnType::Text) return std::unexpected(fmt::format("column {} ({}) is not text", col, name));
    return st.column_text(col);
}

// NULL becomes an empty optional and an empty string stays a present value, so the two remain
// distinct. Any other type is an error.
QueueResult<std::optional<std::string>> optional_text(const core::Statement& st, int col, std::string_view name) {
    auto type = st.column_type(col);
    if (type == ColumnType::Null) return std::optional<std::string>{};
    if (type != ColumnType::Text) return std::unexpected(fmt::format("column {} ({}) is not text", col, name));
    return std::optional<std::string>(st.column_text(col));
}

// SQLite integers have 64 bits, so the range is checked before the cast: 2147483648 is reported as
// an error and does not wrap to a negative count.
QueueResult<std::int32_t> int32_column(const core::Statement& st, int col, std::string_view name) {
    if (st.column_type(col) != ColumnType::Integer) return std::unexpected(fmt::format("column {} ({}) is not an integer", col, name));
    auto v = st.column_int(col);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(fmt::format("column {} ({}) value {} is out of range for a 32-bit integer", col, name, v));
    return static_cast<std::int32_t>(v);
}

// Turns the current row of a query over the shared column list into a message. The first column of
// a wrong type rejects the whole row, and its error names that column; the status is the one
// exception.
QueueResult<QueueMessage> row_to_message(const core::Statement& st) {
    QueueMessage m;
    auto req = [&](int col, std::string_view name, std::string& out) -> bool {
        auto v = required_text(st, col, name);
        if (!v) return false;
        out = std::move(*v);
        return true;
    };
    std::string err;
    // Leaves the error text in err, since the chained calls below can only pass on true or false.
    // The chain stops at the first failure, so err belongs to that column.
    auto opt = [&](int col, std::string_view name, std::optional<std::string>& out) -> bool {
        auto v = optional_text(st, col, name);
        if (!v) {
            err = v.error();
            return false;
        }
        out = std::move(*v);
        return true;
    };
    static constexpr std::string_view NAMES[] = {"id", "sender", "target", "payload"};
    std::string* texts[] = {&m.id, &m.sender, &m.target, &m.payload};
    // req drops the error text, so the failed column is read a second time just to get it.
    for (int i = 0; i < 4; ++i)
        if (!req(i, NAMES[i], *texts[i])) return std::unexpected(required_text(st, i, NAMES[i]).error());
    // A status that is not text, or is unknown, reads as Pending and does not reject the row.
    m.status = st.column_type(4) == ColumnType::Text ? status_from_text(st.column_text(4)) : MessageStatus::Pending;
    auto retry = int32_column(st, 5, "retry_count");
    if (!retry) return std::unexpected(retry.error());
    m.retry_count = *retry;
    auto depth = int32_column(st, 6, "delegation_depth");
    if (!depth) return std::unexpected(depth.error());
    m.delegation_depth = *depth;
    if (!opt(7, "origin_agent", m.origin_agent) || !opt(8, "sender_agent", m.sender_agent) || !opt(9, "error", m.error) ||
        !opt(10, "response", m.response))
        return std::unexpected(err);
    if (!req(11, "created_at", m.created_at)) return std::unexpected(required_text(st, 11, "created_at").error());
    if (!opt(12, "acked_at", m.acked_at) || !opt(13, "completed_at", m.completed_at) ||
        !opt(14, "reply_channel", m.reply_channel) || !opt(15, "turn_id", m.turn_id) || !opt(16, "session_id", m.session_id))
        return std::unexpected(err);
    return m;
}

// Adds the column only when the table lacks it, so it can run at each open. ALTER TABLE has no IF
// NOT EXISTS for columns, hence the look at table_info first. The table must exist by now.
QueueResult<void> ensure_column(core::Db& db, std::string_view column) {
    auto info = db.prepare("PRAGMA table_info(message_queue)");
    if (!info) return std::unexpected(fmt::format("prepare pragma for message_queue: {}", db_text(info.error())));
    bool present = false;
    // Reads on to the end even after a match, so that no half-read cursor is left on the table
    // when ALTER TABLE runs.
    for (;;) {
        auto more = info->step();
        if (!more) return std::unexpected(fmt::format("query pragma for message_queue: {}", db_text(more.error())));
        if (!*more) break;
        // Column 1 of table_info is the column's name.
        if (info->column_type(1) == ColumnType::Text && info->column_text(1) == column) present = true;
    }
    if (present) return {};
    // The column names are this file's constants, never outside text.
    if (auto added = db.exec(fmt::format("ALTER TABLE message_queue ADD COLUMN {} TEXT", column)); !added)
        return std::unexpected(fmt::format("add {} to message_queue: {}", column, db_text(added.error())));
    log::emit(log::Level::Info, QUEUE_TARGET, "message_queue migration: added column",
              {{"table", "message_queue"}, {"column", std::string(column)}});
    return {};
}

}  // namespace

std::string rfc3339_of(core::Timestamp t) { return core::to_rfc3339(t); }

std::string_view status_text(MessageStatus s) {
    switch (s) {
        case MessageStatus::Pending: return "pending";
        case MessageStatus::Acked: return "acked";
        case MessageStatus::Processing: return "processing";
        case MessageStatus::Done: return "done";
        case MessageStatus::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new status is left out.
    return "pending";
}

// The reverse of status_text for the five known words. Anything else, such as "archived", gives
// Pending, though PENDING_SQL would not select such a row because it matches the stored text.
MessageStatus status_from_text(std::string_view text) {
    if (text == "done") return MessageStatus::Done;
    if (text == "acked") return MessageStatus::Acked;
    if (text == "failed") return MessageStatus::Failed;
    if (text == "processing") return MessageStatus::Processing;
    return MessageStatus::Pending;
}

// Takes over the open store. The clock must be callable: open and attach both replace an empty one
// before they get here.
MessageQueue::MessageQueue(std::filesystem::path path, std::unique_ptr<core::SqliteStore> store, Clock clock)
    : path_(std::move(path)), store_(std::move(store)), clock_(std::move(clock)) {}
// Defined here, where SqliteStore is a complete type, as the unique_ptr needs to delete it.
MessageQueue::~MessageQueue() = default;

// Opens the file and brings its schema up to date before anyone can use the queue. Any failed step
// returns an error and no queue, and running it again on a finished file changes nothing in the
// schema.
QueueResult<std::shared_ptr<MessageQueue>> MessageQueue::open(const std::filesystem::path& home, Clock clock) {
    auto path = home / QUEUE_FILE;
    auto db = core::Db::open(path);
    if (!db) return std::unexpected(fmt::format("open message queue: {}", db_text(db.error())));
    // The tables as one transaction, unsynced: a new file gets them with one commit.
    const std::string tables = std::string(QUEUE_TABLES) + std::string(CALLBACK_TABLE);
    if (auto made = core::apply_schema(*db, core::Schema{tables}); !made)
        return std::unexpected(fmt::format("init message_queue schema: {}", db_text(made.error())));
    {
        // Unsynced: a power loss can only take away the last of these steps, which the next open
        // applies again.
        const core::Db::UnsyncedWrites unsynced(*db);
        // Must follow the schema step: without the table, table_info lists no columns and the
        // ALTER TABLE would fail.
        for (auto column : MIGRATED_COLUMNS)
            if (auto ok = ensure_column(*db, column); !ok) return std::unexpected(ok.error());
    }
    log::emit(log::Level::Info, QUEUE_TARGET, "MessageQueue initialized", {{"db_path", path.string()}});
    if (!clock) clock = core::now_utc;
    return std::shared_ptr<MessageQueue>(
        new MessageQueue(std::move(path), std::make_unique<core::SqliteStore>(std::move(*db)), std::move(clock)));
}

// Opens the same file without creating tables or adding columns. If the tables are not there, this
// still succeeds and the later calls fail when they prepare their statements.
QueueResult<std::shared_ptr<MessageQueue>> MessageQueue::attach(const std::filesystem::path& home, Clock clock) {
    auto path = home / QUEUE_FILE;
    auto db = core::Db::open(path);
    if (!db) return std::unexpected(fmt::format("open message_queue.db: {}", db.error().message));
    // WAL and the busy timeout again, their errors ignored: the file is the gateway's.
    (void)db->exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;");
    if (!clock) clock = core::now_utc;
    return std::shared_ptr<MessageQueue>(
        new MessageQueue(std::move(path), std::make_unique<core::SqliteStore>(std::move(*db)), std::move(clock)));
}

// Stores the status and retry count the caller set, so a message need not start as pending. Error,
// response, acked_at and completed_at are not written, even if set in m. An id already in the
// table is an error, not a silent skip.
QueueResult<void> MessageQueue::enqueue(const QueueMessage& m) {
    return store_->with([&](core::SqliteStore::Conn& c) -> QueueResult<void> {
        auto st = c.statement(
            "INSERT INTO message_queue (id, sender, target, payload, status, retry_count, delegation_depth, origin_agent, "
            "sender_agent, created_at, reply_channel, turn_id, session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13)");
        if (!st) return std::unexpected(fmt::format("enqueue: {}", db_text(st.error())));
        (*st)->bind_all(m.id, m.sender, m.target, m.payload, status_text(m.status), m.retry_count, m.delegation_depth,
                        m.origin_agent, m.sender_agent, m.created_at, m.reply_channel, m.turn_id, m.session_id);
        if (auto ran = (*st)->run(); !ran) return std::unexpected(fmt::format("enqueue: {}", db_text(ran.error())));
        // Rung only after the insert has succeeded, so a failed enqueue wakes nobody.
        core::bus_file::dispatcher_doorbell().ring();
        return {};
    });
}

// The shared reader of pending and stale messages. The sign of limit chooses what goes into ?1:
// zero or more binds the number, a negative one binds the text in bound. A limit of 0 therefore
// binds 0 and returns no rows.
QueueResult<std::vector<QueueMessage>> MessageQueue::read_rows(std::string_view sql, std::string_view bound, std::int64_t limit,
                                                               std::string_view what, std::string_view skip_log) {
    return store_->with([&](core::SqliteStore::Conn& c) -> QueueResult<std::vector<QueueMessage>> {
        auto st = c.statement(sql);
        if (!st) return std::unexpected(fmt::format("prepare {}: {}", what, db_text(st.error())));
        if (limit >= 0)
            (*st)->bind(1, limit);
        else
            (*st)->bind(1, bound);
        std::vector<QueueMessage> out;
        for (;;) {
            auto more = (*st)->step();
            // An error in mid-read discards the rows collected so far; the caller gets all of the
            // result or none.
            if (!more) return std::unexpected(fmt::format("query {}: {}", what, db_text(more.error())));
            if (!*more) break;
            auto row = row_to_message(**st);
            if (!row) {
                // One unreadable row is logged and passed over so that it cannot block the others.
                // The format is a parameter, so fmt::runtime is needed, and skip_log may hold just
                // one placeholder.
                log::emit(log::Level::Warn, QUEUE_TARGET, fmt::format(fmt::runtime(skip_log), row.error()));
                continue;
            }
            out.push_back(std::move(*row));
        }
        return out;
    });
}

// LIMIT is applied before rows are converted, so malformed ones use up places: a limit of 10 with
// two bad rows among them yields eight messages. The converted limit must not be negative, or
// read_rows would bind the text bound.
QueueResult<std::vector<QueueMessage>> MessageQueue::pending_messages(std::size_t limit) {
    return read_rows(PENDING_SQL, {}, core::to_sql_count(limit), "pending", "skip malformed queue row: {}");
}

// With the clock at 12:00:00 and an age of 300, the cutoff is 11:55:00: a row acked at 11:54:59 is
// returned, one acked exactly at the cutoff is not.
QueueResult<std::vector<QueueMessage>> MessageQueue::stale_messages(std::int64_t age_secs) {
    const auto cutoff = rfc3339_of(clock_() - std::chrono::seconds(age_secs));
    return read_rows(STALE_SQL, cutoff, -1, "stale", "skip malformed stale row: {}");
}

// Binds the values to ?1, ?2 and so on in list order, so each caller's list must follow the
// numbering in its SQL. The count of changed rows is not looked at: an id with no row is a success
// too.
QueueResult<void> MessageQueue::update(std::string_view what, std::string_view sql, std::initializer_list<std::string_view> values) {
    return store_->with([&](core::SqliteStore::Conn& c) -> QueueResult<void> {
        auto st = c.statement(sql);
        if (!st) return std::unexpected(fmt::format("{}: {}", what, db_text(st.error())));
        int i = 0;
        for (auto v : values) (*st)->bind(++i, v);
        if (auto ran = (*st)->run(); !ran) return std::unexpected(fmt::format("{}: {}", what, db_text(ran.error())));
        return {};
    });
}

// Stamps the time that stale_messages later measures from; a second ack restarts it.
QueueResult<void> MessageQueue::ack(std::string_view id) {
    const auto now = rfc3339_of(clock_());
    return update("ack", "UPDATE message_queue SET status = 'acked', acked_at = ?1 WHERE id = ?2", {now, id});
}

QueueResult<void> MessageQueue::complete(std::string_view id, std::string_view response) {
    const auto now = rfc3339_of(clock_());
    return update("complete", "UPDATE message_queue SET status = 'done', response = ?1, completed_at = ?2 WHERE id = ?3",
                  {response, now, id});
}

// Uses completed_at as complete does, so that column gives the end time of either outcome, and
// status tells which it was.
QueueResult<void> MessageQueue::fail(std::string_view id, std::string_view error) {
    const auto now = rfc3339_of(clock_());
    return update("fail", "UPDATE message_queue SET status = 'failed', error = ?1, completed_at = ?2 WHERE id = ?3",
                  {error, now, id});
}

// Clears acked_at so that the next ack starts a new wait. The count is raised inside the SQL, 1 to
// 2 for example, with no upper limit here; stopping after too many tries is left to the caller.
// created_at stays, so the message returns to its old place, ahead of newer ones.
QueueResult<void> MessageQueue::reset_to_pending(std::string_view id) {
    return update("reset_to_pending",
                  "UPDATE message_queue SET status = 'pending', retry_count = retry_count + 1, acked_at = NULL WHERE id = ?1", {id});
}

namespace {

// Reads and deletes in one statement, so two takers cannot both receive the same callback. The
// RETURNING order is the order in which take_with fills the fields.
constexpr std::string_view TAKE_CALLBACK_SQL =
    "DELETE FROM delegation_callbacks WHERE message_id = ?1 RETURNING message_id, agent_id, channel_type, channel_id, "
    "thread_id, retry_count";

// Most answered messages have no callback: a read finds that without a write transaction.
bool callback_present(core::Statement& probe, std::string_view message_id) {
    probe.bind(1, message_id);
    auto row = probe.step();
    const bool found = !row || *row;  // an error leaves the decision to the delete
    // Ends the read before the delete runs on the same connection.
    probe.reset();
    return found;
}

constexpr std::string_view HAS_CALLBACK_SQL = "SELECT 1 FROM delegation_callbacks WHERE message_id = ?1";

// An error and a missing row both give nullopt. The columns are copied before the statement is
// stepped again, as that step leaves the row they are read from.
std::optional<DelegationCallback> take_with(core::Statement& st, std::string_view message_id) {
    st.bind(1, message_id);
    auto row = st.step();
    if (!row || !*row) return std::nullopt;
    DelegationCallback cb{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_opt_text(4),
                          st.column_int(5)};
    // Finish the statement so the delete commits now.
    while (auto more = st.step())
        if (!*more) break;
    return cb;
}

}  // namespace

// Hands a callback out at most once: it is gone from the table on return, and only
// reinsert_callback or a new registration brings it back. If the probe cannot be prepared, the
// delete is tried anyway.
std::optional<DelegationCallback> MessageQueue::take_callback(std::string_view message_id) {
    return store_->with([&](core::SqliteStore::Conn& c) -> std::optional<DelegationCallback> {
        if (auto probe = c.statement(HAS_CALLBACK_SQL); probe && !callback_present(**probe, message_id)) return std::nullopt;
        auto st = c.statement(TAKE_CALLBACK_SQL);
        if (!st) return std::nullopt;
        return take_with(**st, message_id);
    });
}

// Lists callbacks without removing them. Newly registered ones have a count of 0 and are left out,
// so these are the ones put back with a higher count. An error yields the rows read until then,
// possibly none.
std::vector<DelegationCallback> MessageQueue::retried_callbacks() {
    return store_->with([&](core::SqliteStore::Conn& c) {
        std::vector<DelegationCallback> out;
        auto st = c.statement(
            "SELECT message_id, agent_id, channel_type, channel_id, thread_id, retry_count FROM delegation_callbacks "
            "WHERE retry_count > 0 ORDER BY created_at ASC");
        if (!st) return out;
        for (;;) {
            auto more = (*st)->step();
            if (!more || !*more) break;
            out.push_back({(*st)->column_text(0), (*st)->column_text(1), (*st)->column_text(2), (*st)->column_text(3),
                           (*st)->column_opt_text(4), (*st)->column_int(5)});
        }
        return out;
    });
}

// Nullopt stands for an unknown id, a message not yet done, a NULL response or a database error
// alike. An empty response that is not NULL does count as an answer here, unlike in reclaim.
std::optional<MessageQueue::StoredAnswer> MessageQueue::done_answer(std::string_view id) {
    return store_->with([&](core::SqliteStore::Conn& c) -> std::optional<StoredAnswer> {
        auto st = c.statement(
            "SELECT target, response FROM message_queue WHERE id = ?1 AND status = 'done' AND response IS NOT NULL");
        if (!st) return std::nullopt;
        (*st)->bind(1, id);
        auto row = (*st)->step();
        if (!row || !*row) return std::nullopt;
        return StoredAnswer{(*st)->column_text(0), (*st)->column_text(1)};
    });
}

// Reads service:channel or service:channel:thread. For a service named svc, "svc:C1:T9" gives
// channel C1 and thread T9, while "svc:thread:T9" gives T9 as the channel and no thread. The
// message and agent ids are left unset; register_callback takes them from the message.
std::optional<DelegationCallback> callback_target_of(std::string_view value) {
    // Anything after a third colon is not part of the target: a thread id never holds one.
    std::vector<std::string_view> parts;
    // Yields one part more than there are colons, empty ones included: "a:b" gives two, and a text
    // with no colon gives one, which the size check below refuses.
    for (std::size_t start = 0;;) {
        auto colon = value.find(':', start);
        parts.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    // Only services that chat_service accepts for callbacks get one; other reply channels are no
    // error, merely no target.
    if (!core::chat_service(parts[0], core::FOR_CALLBACKS)) return std::nullopt;
    DelegationCallback cb;
    cb.channel_type = std::string(parts[0]);
    if (parts.size() == 3 && parts[1] == "thread") {
        cb.channel_id = std::string(parts[2]);
    } else {
        cb.channel_id = std::string(parts[1]);
        if (parts.size() >= 3) cb.thread_id = std::string(parts[2]);
    }
    return cb;
}

namespace {

// True only if a row was really added: for a repeated id OR IGNORE succeeds but changes() is 0.
// The sender is bound twice, as sender and as sender_agent.
bool insert_delegated_row(core::Db& db, const DelegatedMessage& m) {
    auto full = db.prepare(
        "INSERT OR IGNORE INTO message_queue (id, sender, target, payload, status, retry_count, delegation_depth, "
        "origin_agent, sender_agent, created_at, reply_channel, turn_id, session_id) VALUES (?1, ?2, ?3, ?4, 'pending', 0, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // Preparing fails when a named column does not exist, which leads on to the shorter insert
    // below.
    if (full) {
        full->bind_all(m.id, m.sender, m.target, m.payload, static_cast<std::int64_t>(m.depth), m.origin, m.sender,
                       m.created_at, m.reply_channel, m.turn_id, m.session_id);
        if (full->run()) return db.changes() > 0;
    }
    // A queue made before the reply-routing columns existed.
    auto older = db.prepare(
        "INSERT OR IGNORE INTO message_queue (id, sender, target, payload, status, retry_count, delegation_depth, "
        "origin_agent, sender_agent, created_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, ?5, ?6, ?7, ?8)");
    if (!older) return false;
    older->bind_all(m.id, m.sender, m.target, m.payload, static_cast<std::int64_t>(m.depth), m.origin, m.sender, m.created_at);
    return older->run() && db.changes() > 0;
}

// Works as best it can: neither the limit nor a failed statement is reported back, and the message
// stays queued without a callback.
void register_callback(core::Db& db, const DelegatedMessage& m, const DelegationCallback& cb) {
    (void)db.exec(CALLBACK_TABLE);
    if (auto count = db.prepare("SELECT COUNT(*) FROM delegation_callbacks WHERE agent_id = ?1")) {
        count->bind(1, m.sender);
        // Counts before inserting, so with a limit of 100 an agent holding 99 gets one more and an
        // agent holding 100 is refused. If the count itself fails, the insert goes ahead.
        if (auto row = count->step(); row && *row && count->column_int(0) >= MAX_CALLBACKS_PER_AGENT) {
            log::emit(log::Level::Warn, QUEUE_TARGET, "delegation_callbacks per-agent limit (100) reached", {{"agent", m.sender}});
            return;
        }
    }
    // Leaves out retry_count, so the column default of 0 applies and retried_callbacks does not
    // list the row.
    if (auto insert = db.prepare(
            "INSERT OR IGNORE INTO delegation_callbacks (message_id, agent_id, channel_type, channel_id, thread_id, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")) {
        insert->bind_all(m.id, m.sender, cb.channel_type, cb.channel_id, cb.thread_id, m.created_at);
        (void)insert->run();
    }
}

}  // namespace

// Puts the message and its callback in one transaction, so an answer cannot be taken before its
// callback exists. False means a repeated id or a database error. A reply channel that gives no
// target does not stop the message.
bool MessageQueue::queue_delegated(const DelegatedMessage& m) {
    const auto callback = m.reply_channel ? callback_target_of(*m.reply_channel) : std::nullopt;
    return store_->with([&](core::SqliteStore::Conn& c) {
        auto& db = c.db();
        auto done = core::transaction(db, [&]() -> core::SqliteResult<bool> {
            // A repeated id ends here, before the callback, so a second call cannot register one
            // for a message queued earlier.
            if (!insert_delegated_row(db, m)) return false;
            if (callback) register_callback(db, m, *callback);
            return true;
        });
        return done && *done;
    });
}

// The sender is fixed, and the agent, reply, turn and session columns stay NULL. A repeated id is
// an error, as in enqueue.
QueueResult<void> MessageQueue::queue_heartbeat(std::string_view id, std::string_view target, std::string_view payload,
                                                std::string_view created_at) {
    return store_->with([&](core::SqliteStore::Conn& c) -> QueueResult<void> {
        auto st = c.db().prepare(
            "INSERT INTO message_queue (id, sender, target, payload, status, retry_count, delegation_depth, created_at) "
            "VALUES (?1, 'heartbeat-scheduler', ?2, ?3, 'pending', 0, 0, ?4)");
        if (!st) return std::unexpected(db_text(st.error()));
        st->bind_all(id, target, payload, created_at);
        if (auto ran = st->run(); !ran) return std::unexpected(db_text(ran.error()));
        core::bus_file::dispatcher_doorbell().ring();
        return {};
    });
}

// Stores the retry count exactly as given, so the caller must raise it beforehand for
// retried_callbacks to find the row. created_at sets both its place in that list and when
// delete_callbacks_before removes it. An existing row for the message is kept, and a failure is
// not reported.
void MessageQueue::reinsert_callback(const DelegationCallback& cb, std::string_view created_at) {
    store_->with([&](core::SqliteStore::Conn& c) {
        auto st = c.db().prepare(
            "INSERT OR IGNORE INTO delegation_callbacks (message_id, agent_id, channel_type, channel_id, thread_id, retry_count, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!st) return;
        st->bind_all(cb.message_id, cb.agent_id, cb.channel_type, cb.channel_id, cb.thread_id, cb.retry_count, created_at);
        (void)st->run();
    });
}

// Nullopt is a failure, 0 means nothing was old enough. A row stamped exactly at the cutoff stays.
std::optional<std::int64_t> MessageQueue::delete_callbacks_before(std::string_view cutoff) {
    return store_->with([&](core::SqliteStore::Conn& c) -> std::optional<std::int64_t> {
        auto st = c.db().prepare("DELETE FROM delegation_callbacks WHERE created_at < ?1");
        if (!st) return std::nullopt;
        st->bind(1, cutoff);
        if (!st->run()) return std::nullopt;
        return c.db().changes();
    });
}

// Looks without taking. False can also mean that the query failed.
bool MessageQueue::has_callback(std::string_view message_id) {
    return store_->with([&](core::SqliteStore::Conn& c) {
        auto st = c.db().prepare("SELECT 1 FROM delegation_callbacks WHERE message_id = ?1");
        if (!st) return false;
        st->bind(1, message_id);
        auto row = st->step();
        return row && *row;
    });
}

// A missing row, NULL, an empty text and an error all come back as nullopt, so a returned name is
// never empty.
std::optional<std::string> MessageQueue::origin_agent(std::string_view message_id) {
    return store_->with([&](core::SqliteStore::Conn& c) -> std::optional<std::string> {
        auto st = c.db().prepare("SELECT origin_agent FROM message_queue WHERE id = ?1");
        if (!st) return std::nullopt;
        st->bind(1, message_id);
        auto row = st->step();
        if (!row || !*row || st->column_type(0) != ColumnType::Text) return std::nullopt;
        auto origin = st->column_text(0);
        if (origin.empty()) return std::nullopt;
        return origin;
    });
}

// Reads a message and its callback in one transaction, and deletes the callback if take is set.
// Only the path through the delete commits; each earlier return rolls back. The callback is filled
// in before the delete, so it is present even when error is set: check error before using it.
ReclaimedMessage MessageQueue::reclaim(std::string_view id, bool take) {
    return store_->with([&](core::SqliteStore::Conn& c) {
        auto& db = c.db();
        ReclaimedMessage r;
        core::Db::Transaction tx(db);
        // Returns the same result as an id with no row, with found not set.
        if (!tx.ok()) return r;
        auto row = db.prepare(
            "SELECT status, target, IFNULL(response,''), IFNULL(sender,''), reply_channel FROM message_queue WHERE id = ?1");
        if (!row) return r;
        row->bind(1, id);
        auto found = row->step();
        if (!found || !*found) return r;
        r.found = true;
        // Passes on the stored word itself, not the enum, so an unknown status stays visible to
        // the caller.
        r.status = row->column_type(0) == core::Statement::ColumnType::Text ? row->column_text(0) : std::string();
        r.target = row->column_text(1);
        r.response = row->column_text(2);
        r.sender = row->column_text(3);
        r.reply_channel = row->column_opt_text(4);
        if (r.status != "done" || r.response.empty()) return r;  // nothing to take; the transaction rolls back
        if (auto cb = db.prepare(
                "SELECT agent_id, channel_type, channel_id, thread_id, retry_count FROM delegation_callbacks WHERE message_id = ?1")) {
            cb->bind(1, id);
            if (auto has = cb->step(); has && *has)
                r.callback = DelegationCallback{std::string(id), cb->column_text(0), cb->column_text(1), cb->column_text(2),
                                                cb->column_opt_text(3), cb->column_int(4)};
        }
        // With take false the caller sees the callback and the row remains for a later call.
        if (!take || !r.callback) return r;
        auto del = db.prepare("DELETE FROM delegation_callbacks WHERE message_id = ?1");
        if (!del) {
            r.error = fmt::format("open message_queue.db: {}", del.error().message);
            return r;
        }
        del->bind(1, id);
        if (auto ran = del->run(); !ran) {
            r.error = fmt::format("insert synthesized callback: {}", ran.error().message);
            return r;
        }
        // The delete takes effect only here; if the commit fails, the callback row is still in the
        // table.
        if (auto done = tx.commit(); !done) r.error = fmt::format("insert synthesized callback: {}", done.error().message);
        return r;
    });
}

// Runs on the caller's connection. True means queued, false means a row for the target created
// after since already holds the marker. The payload must contain the marker itself, or the next
// call will not find this wake-up.
QueueResult<bool> MessageQueue::queue_wake_up_once_in(core::Db& db, std::string_view target, std::string_view marker,
                                                     std::string_view payload, core::Timestamp now, core::Timestamp since) {
    const auto created = core::to_rfc3339(now);
    const auto cutoff = core::to_rfc3339(since);
    auto queued = core::transaction(db, [&]() -> core::SqliteResult<bool> {
        // instr looks for the marker literally, with no wildcards as in LIKE. Status is not
        // checked, so a wake-up already done or failed counts too. With since at 10:00:00, a row
        // created at exactly that time does not count, one from 10:05:00 does.
        auto count = db.prepare("SELECT COUNT(*) FROM message_queue WHERE target = ?1 AND instr(payload, ?2) > 0 AND created_at > ?3");
        if (count) {
            count->bind_all(target, marker, cutoff);
            // A failed count is no earlier wake-up: better one extra nudge than none.
            if (auto row = count->step(); row && *row && count->column_int(0) > 0) return false;
        }
        auto insert = db.prepare(
            "INSERT INTO message_queue (id, sender, target, payload, status, retry_count, delegation_depth, created_at) "
            "VALUES (?1, 'heartbeat-scheduler', ?2, ?3, 'pending', 0, 0, ?4)");
        if (!insert) return std::unexpected(insert.error());
        insert->bind_all(core::uuid_v4(), target, payload, created);
        if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
        return true;
    });
    if (!queued) return std::unexpected(queued.error().message);
    return *queued;
}

// Returns the newest answers first, each cut to 500 characters but with its full length: a
// response of 1200 characters comes back as 500 with the length 1200, which shows it was cut. An
// error ends the list early without being reported.
std::vector<MessageQueue::DoneResponse> MessageQueue::done_responses_in(core::Db& db, std::string_view target, std::int64_t limit) {
    std::vector<DoneResponse> out;
    auto st = db.prepare(
        "SELECT created_at, substr(response, 1, 500), length(response) FROM message_queue WHERE target = ?1 AND "
        "status = 'done' AND response IS NOT NULL ORDER BY created_at DESC LIMIT ?2");
    if (!st) return out;
    st->bind(1, target).bind(2, limit);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        // Passes over a row with an unexpected type; it has still used up one place of the limit.
        if (st->column_type(0) != core::Statement::ColumnType::Text || st->column_type(1) != core::Statement::ColumnType::Text ||
            st->column_type(2) != core::Statement::ColumnType::Integer)
            continue;
        out.push_back({st->column_text(0), st->column_text(1), static_cast<std::uint64_t>(st->column_int(2))});
    }
    return out;
}

}  // namespace vellomar::stores
