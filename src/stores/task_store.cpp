/*
 * Stores tasks and an activity log in the SQLite file `tasks.db` under the home directory, and
 * turns rows into typed records and failures into prefixed error texts. The store's public
 * operations reach the database through `store_->with`, which hands them a connection, while the
 * two `_in` lookups run on a database the caller passes in. Filters become a `BuiltQuery` whose
 * text and values are bound to both the counting and the row statement, so a page and its total
 * describe the same set. Full rows are decoded by column position, which ties the column lists,
 * the binds and the decoders to one order. Time stamps are stored, sorted and compared as text.
 */
#include "stores/task_store.hpp"

#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "stores/sql_errors.hpp"
#include "core/time.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::stores {

namespace {

constexpr std::string_view TASK_STORE_TARGET = "vellomar_gateway::task_store";

// IF NOT EXISTS lets the script run on a file that already has these tables. It also means that
// editing a column here does not change a table that already exists. No CHECK limits status or
// priority, and no foreign key links activity or parent_task_id to a task, so the database accepts
// any text there.
constexpr std::string_view TASK_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
    id             TEXT PRIMARY KEY,
    title          TEXT NOT NULL,
    description    TEXT NOT NULL DEFAULT '',
    status         TEXT NOT NULL DEFAULT 'todo',
    priority       TEXT NOT NULL DEFAULT 'medium',
    assigned_to    TEXT NOT NULL,
    created_by     TEXT NOT NULL DEFAULT 'system',
    created_at     TEXT NOT NULL,
    updated_at     TEXT NOT NULL,
    completed_at   TEXT,
    blocked_reason TEXT,
    parent_task_id TEXT,
    tags           TEXT NOT NULL DEFAULT '',
    message_id     TEXT
);
CREATE TABLE IF NOT EXISTS activity (
    id         TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    agent_id   TEXT NOT NULL,
    task_id    TEXT,
    summary    TEXT NOT NULL,
    timestamp  TEXT NOT NULL,
    metadata   TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_assigned ON tasks(assigned_to);
CREATE INDEX IF NOT EXISTS idx_tasks_priority ON tasks(priority);
CREATE INDEX IF NOT EXISTS idx_activity_agent ON activity(agent_id);
CREATE INDEX IF NOT EXISTS idx_activity_type ON activity(event_type);
CREATE INDEX IF NOT EXISTS idx_activity_ts ON activity(timestamp DESC);
)sql";

constexpr core::Schema TASK_SCHEMA{TASK_TABLES};

// The order is a contract: `row_to_task` reads by index, so blocked_reason must stay at 10, and
// the binds of `insert_task` follow the same sequence. A column added or moved here must be added
// or moved in both.
constexpr std::string_view TASK_COLUMNS =
    "id, title, description, status, priority, assigned_to, created_by, created_at, updated_at, completed_at, "
    "blocked_reason, parent_task_id, tags, message_id";
constexpr std::string_view ACTIVITY_COLUMNS = "id, event_type, agent_id, task_id, summary, timestamp, metadata";

using Conn = core::SqliteStore::Conn;
using Col = core::Statement::ColumnType;

// The returned function keeps only a view of the prefix, so the prefix must outlive it; the
// callers here pass string literals.
auto board_error(std::string_view prefix) {
    return [prefix](const core::SqliteError& e) { return fmt::format("{}: {}", prefix, e.message); };
}

// A column of the wrong storage class fails the read instead of being coerced.
struct ColumnReader {
    const core::Statement& st;
    // Holds the last mismatch met, since a later bad column overwrites an earlier one. The
    // decoders look at it once, after all columns are read.
    std::optional<std::string> error;

    std::string text(int i) {
        // NULL is not Text either, so a NULL in a column read through this method fails the row;
        // columns that may be NULL go through `opt_text`.
        if (st.column_type(i) != Col::Text) error = fmt::format("column {} is not text", i);
        return st.column_text(i);
    }
    std::optional<std::string> opt_text(int i) {
        if (st.is_null(i)) return std::nullopt;
        return text(i);
    }
};

BoardResult<TaskRow> row_to_task(const core::Statement& st) {
    ColumnReader r{st, {}};
    // Elements of a braced list are evaluated left to right, and each index is a position in
    // TASK_COLUMNS. The record may hold a coerced value at this point, so it must not leave before
    // the error check below.
    TaskRow t{r.text(0),      r.text(1),      r.text(2),      r.text(3),      r.text(4),
              r.text(5),      r.text(6),      r.text(7),      r.text(8),      r.opt_text(9),
              r.opt_text(10), r.opt_text(11), r.text(12),     r.opt_text(13)};
    if (r.error) return std::unexpected(*r.error);
    return t;
}

BoardResult<ActivityRow> row_to_activity(const core::Statement& st) {
    ColumnReader r{st, {}};
    ActivityRow a{r.text(0), r.text(1), r.text(2), r.opt_text(3), r.text(4), r.text(5), r.opt_text(6)};
    if (r.error) return std::unexpected(*r.error);
    return a;
}

// The filtered select, each piece numbering its own placeholder.
struct BuiltQuery {
    // The always-true condition lets each filter append " AND ..." without asking whether it is
    // the first. With status and priority set but no assignee, the text becomes " WHERE 1=1 AND
    // status = ?1 AND priority = ?2".
    std::string where = " WHERE 1=1";
    std::vector<std::string> params;
    // The column name goes straight into the SQL, so it must be a fixed name from the code; the
    // value is only ever bound. An absent value adds no condition, whereas a present but empty
    // string still filters on equality.
    void add(std::string_view column, const std::optional<std::string>& value) {
        if (!value) return;
        // Pushed before the text is formatted, so that `params.size()` is already the one-based
        // number of this value's placeholder.
        params.push_back(*value);
        where += fmt::format(" AND {} = ?{}", column, params.size());
    }
    void bind(core::Statement& st) const {
        for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    }
};

BuiltQuery task_query(const TaskFilter& f) {
    BuiltQuery q;
    q.add("status", f.status);
    q.add("assigned_to", f.assigned_to);
    q.add("priority", f.priority);
    return q;
}

BoardResult<std::vector<TaskRow>> run_task_select(Conn& c, const std::string& sql, const BuiltQuery& q) {
    auto st = c.statement(sql);
    if (!st) return std::unexpected(board_error("prepare list")(st.error()));
    q.bind(**st);
    auto rows = core::collect(**st, row_to_task, board_error("collect list"));
    // A database error already carries the prefix from `board_error`, but one from `row_to_task`
    // does not. Thus "column 3 is not text" becomes "collect list: column 3 is not text", and
    // neither kind gets the prefix twice.
    if (!rows && !rows.error().starts_with("collect list: ")) return std::unexpected("collect list: " + rows.error());
    return rows;
}

// An unknown id is a success holding an empty optional; the error side is kept for failures of the
// database or of decoding. It works on the connection it is given, so `update_task` can call it
// inside its own transaction.
BoardResult<std::optional<TaskRow>> read_task(Conn& c, std::string_view id) {
    auto st = c.statement(fmt::format("SELECT {} FROM tasks WHERE id = ?1", TASK_COLUMNS));
    if (!st) return std::unexpected(board_error("get task")(st.error()));
    (*st)->bind(1, id);
    auto more = (*st)->step();
    if (!more) return std::unexpected(board_error("get task")(more.error()));
    if (!*more) return std::optional<TaskRow>();
    auto row = row_to_task(**st);
    if (!row) return std::unexpected("get task: " + row.error());
    return std::optional<TaskRow>(std::move(*row));
}

// A deferred transaction for reads that must see one snapshot; rolled back when left early.
class ReadSnapshot {
public:
    // SQLite refuses BEGIN inside an open transaction. `ok_` then stays false, and the destructor
    // leaves the outer transaction alone instead of committing it.
    explicit ReadSnapshot(core::Db& db) : db_(db) { ok_ = db_.exec("BEGIN").has_value(); }
    ~ReadSnapshot() {
        // Runs on every way out of the scope, including early error returns. Only reads happen in
        // between, so the commit has nothing to write and just ends the snapshot.
        if (ok_) (void)db_.exec("COMMIT");
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    core::Db& db_;
    bool ok_ = false;
};

}  // namespace

std::string board_now() { return core::to_rfc3339(core::now_utc()); }

TaskRow TaskRow::make(std::string id, std::string title, std::string description, std::string priority,
                      std::string assigned_to, std::string created_by) {
    // Taken once and used for both created_at and updated_at, so a new task starts with the two
    // equal.
    auto now = board_now();
    return TaskRow{std::move(id), std::move(title), std::move(description), "todo", std::move(priority),
                   std::move(assigned_to), std::move(created_by), now, now, std::nullopt, std::nullopt,
                   std::nullopt, "", std::nullopt};
}

TaskStore::TaskStore(std::filesystem::path path, std::unique_ptr<core::SqliteStore> store)
    : path_(std::move(path)), store_(std::move(store)) {}
// Defined here, where `SqliteStore` is a complete type, because `unique_ptr` needs that to delete
// it.
TaskStore::~TaskStore() = default;

BoardResult<std::shared_ptr<TaskStore>> TaskStore::open(const std::filesystem::path& home) {
    auto path = home / "tasks.db";
    auto db = core::SqliteStore::open_db(path, TASK_SCHEMA);
    if (!db) {
        // The failed operation picks the text: a file that could not be opened is told apart from
        // any later failure, which is reported as a schema problem.
        auto prefix = db.error().op == core::SqliteOp::Open ? "open task store" : "init task store schema";
        return std::unexpected(fmt::format("{}: {}", prefix, db.error().message));
    }
    log::emit(log::Level::Info, TASK_STORE_TARGET, "TaskStore initialized", {{"db_path", path.string()}});
    return std::shared_ptr<TaskStore>(new TaskStore(path, std::make_unique<core::SqliteStore>(std::move(*db))));
}

// Names all columns, so the table's defaults never apply and the record's own values are stored,
// empty ones included. A duplicate id breaks the primary key and comes back as an "insert task: "
// error.
BoardResult<void> TaskStore::insert_task(const TaskRow& t) {
    return store_->with([&](Conn& c) -> BoardResult<void> {
        auto st = c.statement(fmt::format("INSERT INTO tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                          "?11, ?12, ?13, ?14)",
                                          TASK_COLUMNS));
        if (!st) return std::unexpected(board_error("insert task")(st.error()));
        (*st)->bind_all(t.id, t.title, t.description, t.status, t.priority, t.assigned_to, t.created_by, t.created_at,
                        t.updated_at, t.completed_at, t.blocked_reason, t.parent_task_id, t.tags, t.message_id);
        return with_prefix("insert task", (*st)->run());
    });
}

BoardResult<std::optional<TaskRow>> TaskStore::get_task(std::string_view id) {
    return store_->with([&](Conn& c) { return read_task(c, id); });
}

BoardResult<std::vector<TaskRow>> TaskStore::list_tasks(const TaskFilter& filter) {
    auto q = task_query(filter);
    auto sql = fmt::format("SELECT {} FROM tasks{} ORDER BY updated_at DESC", TASK_COLUMNS, q.where);
    return store_->with([&](Conn& c) { return run_task_select(c, sql, q); });
}

// `total` counts all tasks that match the filter, whatever the limit, so a caller can tell how
// many lie beyond the page.
BoardResult<TaskPage> TaskStore::list_tasks_page(const TaskFilter& filter, std::int64_t limit) {
    auto q = task_query(filter);
    auto count_sql = fmt::format("SELECT COUNT(*) FROM tasks{}", q.where);
    // The limit is a number of ours, never caller text.
    auto rows_sql = fmt::format("SELECT {} FROM tasks{} ORDER BY updated_at DESC LIMIT {}", TASK_COLUMNS, q.where,
                                std::max<std::int64_t>(limit, 0));
    return store_->with([&](Conn& c) -> BoardResult<TaskPage> {
        // Without one transaction around both reads, a write from another connection could fall
        // between them and the total would not fit the rows. Declared first, it is destroyed last,
        // after the work with both statements.
        ReadSnapshot snapshot(c.db());
        auto count = c.statement(count_sql);
        if (!count) return std::unexpected(board_error("prepare list")(count.error()));
        q.bind(**count);
        auto more = (*count)->step();
        if (!more) return std::unexpected(board_error("query list")(more.error()));
        TaskPage page;
        page.total = *more ? (*count)->column_int(0) : 0;
        auto rows = run_task_select(c, rows_sql, q);
        if (!rows) return std::unexpected(rows.error());
        page.tasks = std::move(*rows);
        return page;
    });
}

BoardResult<std::optional<TaskRow>> TaskStore::update_task(std::string_view id, const nlohmann::json& updates) {
    // Only these names can reach the SQL text; any other key in `updates`, such as id or
    // created_at, is ignored.
    static constexpr std::string_view KEYS[] = {"title",       "description",    "status", "priority",
                                                "assigned_to", "blocked_reason", "tags"};
    auto now = board_now();
    // `now` is ?1, and each later value takes the next number. For {"title": "A", "status":
    // "done"} the result is "updated_at = ?1, title = ?2, status = ?3, completed_at = ?4" with the
    // id as ?5. Input without a usable key, or that is not an object, still moves updated_at.
    std::vector<std::string> params{now};
    std::string set = "updated_at = ?1";
    auto add = [&](std::string_view key) {
        if (!updates.is_object()) return;
        auto it = updates.find(key);
        // Values that are not strings are skipped, not rejected, so a JSON null does not clear
        // blocked_reason.
        if (it == updates.end() || !it->is_string()) return;
        params.push_back(it->get<std::string>());
        set += fmt::format(", {} = ?{}", key, params.size());
    };
    for (auto key : KEYS) add(key);
    // The `contains` test must come first, since reading a missing key from a const JSON object
    // with [] is not allowed.
    if (updates.is_object() && updates.contains("status") && updates["status"] == "done") {
        params.push_back(now);
        set += fmt::format(", completed_at = ?{}", params.size());
    }
    params.emplace_back(id);
    auto sql = fmt::format("UPDATE tasks SET {} WHERE id = ?{}", set, params.size());
    return store_->with([&](Conn& c) -> BoardResult<std::optional<TaskRow>> {
        // The update and the read share one transaction, so the returned row is the one just
        // written, with no other writer's change in between. An unknown id updates nothing, and
        // `read_task` then yields the empty optional.
        return c.transaction(
            [&]() -> BoardResult<std::optional<TaskRow>> {
                auto st = c.statement(sql);
                if (!st) return std::unexpected(board_error("update task")(st.error()));
                for (std::size_t i = 0; i < params.size(); ++i) (*st)->bind(static_cast<int>(i + 1), params[i]);
                if (auto ran = (*st)->run(); !ran) return std::unexpected(board_error("update task")(ran.error()));
                return read_task(c, id);
            },
            board_error("update task"));
    });
}

BoardResult<bool> TaskStore::delete_task(std::string_view id) {
    return store_->with([&](Conn& c) -> BoardResult<bool> {
        auto st = c.statement("DELETE FROM tasks WHERE id = ?1");
        if (!st) return std::unexpected(board_error("remove task")(st.error()));
        (*st)->bind(1, id);
        if (auto ran = (*st)->run(); !ran) return std::unexpected(board_error("remove task")(ran.error()));
        // Must be read right after the DELETE on the same connection, as it reports the latest
        // change. The id is the primary key, so the count is 1 or 0, and false means there was no
        // such task. Activity rows that name the task stay.
        return c.db().changes() > 0;
    });
}

BoardResult<void> TaskStore::append_activity(const ActivityRow& a) {
    return store_->with([&](Conn& c) -> BoardResult<void> {
        auto st = c.statement(fmt::format("INSERT INTO activity ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                          ACTIVITY_COLUMNS));
        if (!st) return std::unexpected(board_error("append activity")(st.error()));
        (*st)->bind_all(a.id, a.event_type, a.agent_id, a.task_id, a.summary, a.timestamp, a.metadata);
        return with_prefix("append activity", (*st)->run());
    });
}

// `total` ignores limit and offset: with 45 matches, limit 20 and offset 40 return the last 5 rows
// and a total of 45. An offset past the end gives no rows but the same total.
BoardResult<ActivityPage> TaskStore::list_activity(const std::optional<std::string>& agent_id,
                                                   const std::optional<std::string>& event_type, std::int64_t limit,
                                                   std::int64_t offset) {
    BuiltQuery q;
    q.add("agent_id", agent_id);
    q.add("event_type", event_type);
    auto count_sql = fmt::format("SELECT COUNT(*) FROM activity{}", q.where);
    // Rows of one time stamp come newest first (their ids are random), so pages neither repeat nor skip them.
    auto rows_sql = fmt::format("SELECT {} FROM activity{} ORDER BY timestamp DESC, rowid DESC LIMIT {} OFFSET {}",
                                ACTIVITY_COLUMNS, q.where, limit, offset);
    return store_->with([&](Conn& c) -> BoardResult<ActivityPage> {
        ActivityPage page;
        auto count = c.statement(count_sql);
        if (!count) return std::unexpected(board_error("count activity")(count.error()));
        q.bind(**count);
        auto more = (*count)->step();
        if (!more) return std::unexpected(board_error("count activity")(more.error()));
        page.total = *more ? (*count)->column_int(0) : 0;
        auto st = c.statement(rows_sql);
        if (!st) return std::unexpected(board_error("prepare activity")(st.error()));
        // The same values are bound again because this is a second statement; its placeholders
        // carry the same numbers as those of the count.
        q.bind(**st);
        auto rows = core::collect(**st, row_to_activity, board_error("collect activity"));
        if (!rows) {
            auto e = rows.error();
            // Decoding errors arrive without the prefix and get it here, as in `run_task_select`.
            return std::unexpected(e.starts_with("collect activity: ") ? e : "collect activity: " + e);
        }
        page.activities = std::move(*rows);
        return page;
    });
}

BoardResult<std::optional<TaskStore::NextTask>> TaskStore::next_todo_in(core::Db& db, std::string_view agent_id) {
    auto st = db.prepare(
        "SELECT id, title, priority FROM tasks WHERE assigned_to = ?1 AND status = 'todo' ORDER BY CASE priority "
        "WHEN 'critical' THEN 0 WHEN 'urgent' THEN 1 WHEN 'high' THEN 2 WHEN 'medium' THEN 3 ELSE 4 END, "
        "created_at ASC LIMIT 1");
    if (!st) return std::unexpected(board_error("next task")(st.error()));
    st->bind(1, agent_id);
    auto more = st->step();
    if (!more) return std::unexpected(board_error("next task")(more.error()));
    if (!*more) return std::optional<NextTask>();
    return std::optional<NextTask>(NextTask{st->column_text(0), st->column_text(1), st->column_text(2)});
}

// Returns the in-progress task left untouched longest. The comparison is strict, so a task updated
// exactly at `stalled_before` does not count. It compares text, so the bound must have the same
// format and offset as the stamps from `board_now`. Any `update_task` call that reaches the row
// renews updated_at and so restarts the wait.
BoardResult<std::optional<TaskStore::StalledTask>> TaskStore::stalled_task_in(core::Db& db, std::string_view agent_id,
                                                                               std::string_view stalled_before) {
    auto st = db.prepare(
        "SELECT id, title FROM tasks WHERE assigned_to = ?1 AND status = 'in_progress' AND updated_at < ?2 "
        "ORDER BY updated_at ASC LIMIT 1");
    if (!st) return std::unexpected(board_error("stalled task")(st.error()));
    st->bind(1, agent_id).bind(2, stalled_before);
    auto more = st->step();
    if (!more) return std::unexpected(board_error("stalled task")(more.error()));
    if (!*more) return std::optional<StalledTask>();
    return std::optional<StalledTask>(StalledTask{st->column_text(0), st->column_text(1)});
}

}  // namespace vellomar::stores
