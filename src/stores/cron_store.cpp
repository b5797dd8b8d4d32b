/*
 * Keeps scheduled tasks, their run counters and each task's latest output in an SQLite file,
 * cron_tasks.db, under the home directory. Opening creates or upgrades the tables. After that,
 * methods reach the database through store_->with, which hands them a connection, and the small
 * helpers one, many and change run the SQL on it and turn SQLite errors into prefixed text. One
 * column list ties the SELECT and INSERT statements to the code that reads a row back. Two free
 * functions normalise and check cron expressions, and an importer moves tasks from an older JSONL
 * file into the table through the same get and insert.
 */
#include "stores/cron_store.hpp"

#include "core/cron.hpp"
#include "core/fs.hpp"
#include "core/json_tree.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

namespace vellomar::stores {

namespace {

constexpr std::string_view CRON_STORE_TARGET = "vellomar_gateway::cron_store";

// IF NOT EXISTS leaves a table that is already there untouched, so a column added to this text
// reaches new files only; existing files need a matching entry in CRON_MIGRATIONS. The outputs
// table has no foreign key to cron_tasks, which is why the remove methods delete outputs
// themselves. Neither index is unique, so the schema itself allows two tasks with one name.
constexpr std::string_view CRON_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS cron_tasks (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL,
    agent_id      TEXT NOT NULL DEFAULT 'default',
    cron          TEXT NOT NULL,
    task          TEXT NOT NULL,
    enabled       INTEGER NOT NULL DEFAULT 1,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL,
    last_run_at   TEXT,
    last_status   TEXT,
    last_error    TEXT,
    run_count     INTEGER NOT NULL DEFAULT 0,
    failure_count INTEGER NOT NULL DEFAULT 0,
    notify_channel   TEXT,
    notify_chat_id   TEXT,
    notify_thread_id TEXT,
    cron_timezone    TEXT
);
CREATE INDEX IF NOT EXISTS idx_cron_tasks_enabled ON cron_tasks(enabled);
CREATE INDEX IF NOT EXISTS idx_cron_tasks_name ON cron_tasks(name);
CREATE TABLE IF NOT EXISTS cron_task_outputs (
    task_id     TEXT PRIMARY KEY,
    output      TEXT NOT NULL,
    finished_at TEXT NOT NULL
);
)sql";

// Files made before these columns were in the table above.
constexpr core::Migration CRON_MIGRATIONS[] = {
    {"cron_tasks", "notify_channel TEXT"},
    {"cron_tasks", "notify_chat_id TEXT"},
    {"cron_tasks", "notify_thread_id TEXT"},
    {"cron_tasks", "cron_timezone TEXT"},
};

constexpr core::Schema CRON_SCHEMA{CRON_TABLES, CRON_MIGRATIONS};

// The order here is a contract: row_to_cron_task reads by these positions (0 is id, 16 is
// cron_timezone), and both INSERT statements bind ?1 to ?17 in the same order. A new column has to
// be added in all of those places together. Because the columns are named, it does not matter
// where ALTER TABLE placed them in an older file.
constexpr std::string_view COLUMNS =
    "id, name, agent_id, cron, task, enabled, created_at, updated_at, last_run_at, last_status, last_error, "
    "run_count, failure_count, notify_channel, notify_chat_id, notify_thread_id, cron_timezone";

using Conn = core::SqliteStore::Conn;

// Timestamps are stored as text and the lists sort by that text, so the times set here all go
// through this one formatter.
std::string cron_now_text() { return core::to_rfc3339(core::now_utc()); }

// Builds the function that turns an SQLite error into "prefix: message". It keeps only a view of
// the prefix, so the prefix text must outlive the returned function; the callers here pass string
// literals or use the result at once.
auto cron_prefixed(std::string_view prefix) {
    return [prefix](const core::SqliteError& e) { return fmt::format("{}: {}", prefix, e.message); };
}

// Reads the row the statement currently stands on, by position in COLUMNS. The first five columns
// are required and a NULL there is an error naming the column index: SQLite lets a TEXT PRIMARY
// KEY hold NULL, so even id is checked. The counters and the two timestamps fall back to 0 or
// empty text, while the remaining columns stay optional so that NULL is kept apart from an empty
// string.
CronResult<CronTaskRow> row_to_cron_task(const core::Statement& r) {
    CronTaskRow t;
    std::string* texts[] = {&t.id, &t.name, &t.agent_id, &t.cron, &t.task};
    for (int i = 0; i < 5; ++i) {
        auto v = r.column_opt_text(i);
        if (!v) return std::unexpected(fmt::format("column {} is NULL", i));
        *texts[i] = std::move(*v);
    }
    t.enabled = r.column_opt_int(5).value_or(0) != 0;
    t.created_at = r.column_opt_text(6).value_or("");
    t.updated_at = r.column_opt_text(7).value_or("");
    t.last_run_at = r.column_opt_text(8);
    t.last_status = r.column_opt_text(9);
    t.last_error = r.column_opt_text(10);
    t.run_count = r.column_opt_int(11).value_or(0);
    t.failure_count = r.column_opt_int(12).value_or(0);
    t.notify_channel = r.column_opt_text(13);
    t.notify_chat_id = r.column_opt_text(14);
    t.notify_thread_id = r.column_opt_text(15);
    t.cron_timezone = r.column_opt_text(16);
    return t;
}

// Looks up a single row by one bound key and has three outcomes: an error, an empty optional when
// nothing matched, or the row. Only the first result row is read.
CronResult<std::optional<CronTaskRow>> one(Conn& conn, std::string_view sql, std::string_view key,
                                           std::string_view prefix) {
    auto st = conn.statement(sql);
    if (!st) return std::unexpected(cron_prefixed(prefix)(st.error()));
    (*st)->bind_all(key);
    auto row = (*st)->step();
    if (!row) return std::unexpected(cron_prefixed(prefix)(row.error()));
    if (!*row) return std::optional<CronTaskRow>{};
    auto t = row_to_cron_task(**st);
    if (!t) return std::unexpected(fmt::format("{}: {}", prefix, t.error()));
    return std::optional<CronTaskRow>(std::move(*t));
}

// Collects every result row in query order. One unreadable row fails the whole list instead of
// being left out, and the words "prepare", "query" and "collect" in the error tell which stage
// failed.
CronResult<std::vector<CronTaskRow>> many(Conn& conn, std::string_view sql, std::string_view what) {
    auto st = conn.statement(sql);
    if (!st) return std::unexpected(fmt::format("prepare {}: {}", what, st.error().message));
    std::vector<CronTaskRow> out;
    for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(fmt::format("query {}: {}", what, row.error().message));
        if (!*row) return out;
        auto t = row_to_cron_task(**st);
        if (!t) return std::unexpected(fmt::format("collect {}: {}", what, t.error()));
        out.push_back(std::move(*t));
    }
}

// Runs one statement; returns how many rows it changed.
template <class... Args>
CronResult<int> change(Conn& conn, std::string_view sql, std::string_view prefix, const Args&... args) {
    auto st = conn.statement(sql);
    if (!st) return std::unexpected(cron_prefixed(prefix)(st.error()));
    (*st)->bind_all(args...);
    if (auto r = (*st)->run(); !r) return std::unexpected(cron_prefixed(prefix)(r.error()));
    // The count belongs to the latest change on this connection, so it has to be taken before
    // another statement runs. SQLite counts the rows an UPDATE matched even if their values stay
    // the same, which is why callers can read 0 as "no such task".
    return conn.db().changes();
}

const std::string& select_by_id() {
    static const std::string sql = fmt::format("SELECT {} FROM cron_tasks WHERE id = ?1", COLUMNS);
    return sql;
}

const std::string& select_by_name() {
    // Names are not unique in the table. When several tasks share one, LIMIT 1 without an ORDER BY
    // leaves it open which of them is returned.
    static const std::string sql = fmt::format("SELECT {} FROM cron_tasks WHERE name = ?1 LIMIT 1", COLUMNS);
    return sql;
}

// The string value of the key, when it is one.
std::optional<std::string> string_at(const core::tree::Node& o, std::string_view key) {
    const auto* text = core::record::find_text(o, {key});
    if (text == nullptr) return std::nullopt;
    return *text;
}

// The value of the first of the keys that is present; empty unless that value is a string.
std::string first_present(const core::tree::Node& o, std::initializer_list<std::string_view> keys) {
    // The search ends at the first key present, even if its value is of no use: with {"cron": 5,
    // "schedule": "0 9 * * *"} the result is empty, not the schedule.
    for (auto k : keys) {
        if (const auto* v = core::record::find(o, k)) {
            return v->kind == core::tree::Node::Kind::String ? v->text : std::string();
        }
    }
    return {};
}

}  // namespace

CronTaskRow CronTaskRow::make(std::string id, std::string name, std::string agent_id, std::string cron,
                              std::string task) {
    CronTaskRow t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.agent_id = std::move(agent_id);
    t.cron = std::move(cron);
    t.task = std::move(task);
    t.created_at = cron_now_text();
    // Copied from created_at rather than read from the clock again, so a new task starts with two
    // equal timestamps.
    t.updated_at = t.created_at;
    return t;
}

CronStore::CronStore(Key, std::filesystem::path path, std::unique_ptr<core::SqliteStore> store)
    : db_path_(std::move(path)), store_(std::move(store)) {}
// Defaulted here, where core::SqliteStore is a complete type, as destroying the unique_ptr to it
// requires.
CronStore::~CronStore() = default;

CronResult<std::shared_ptr<CronStore>> CronStore::open(const std::filesystem::path& home) {
    const auto path = home / "cron_tasks.db";
    auto db = core::SqliteStore::open_db(path, CRON_SCHEMA);
    if (!db) {
        const auto& e = db.error();
        // The error text depends on the stage that failed: creating tables, adding a column, or
        // anything else, which is reported as a failure to open.
        if (e.op == core::SqliteOp::Tables) return std::unexpected(fmt::format("init cron store schema: {}", e.message));
        if (e.op == core::SqliteOp::Migration) {
            // doing is "ALTER TABLE cron_tasks ADD COLUMN <name> TEXT": the error names the column.
            std::string_view column = e.doing;
            // The marker is 11 characters long, so "ALTER TABLE cron_tasks ADD COLUMN
            // cron_timezone TEXT" becomes "cron_timezone TEXT", and cutting at the next space
            // leaves "cron_timezone". Without the marker the first word of the text is used.
            if (auto at = column.find("ADD COLUMN "); at != std::string_view::npos) column.remove_prefix(at + 11);
            column = column.substr(0, column.find(' '));
            return std::unexpected(fmt::format("add column {}: {}", column, e.message));
        }
        return std::unexpected(fmt::format("open cron store: {}", e.message));
    }
    log::emit(log::Level::Info, CRON_STORE_TARGET, "CronStore initialized", {{"db_path", path.string()}});
    return std::make_shared<CronStore>(Key{}, path, std::make_unique<core::SqliteStore>(std::move(*db)));
}

CronResult<std::optional<CronTaskRow>> CronStore::get(std::string_view id) {
    return store_->with([&](Conn& c) { return one(c, select_by_id(), id, "get cron task"); });
}

CronResult<std::optional<CronTaskRow>> CronStore::get_by_name(std::string_view name) {
    return store_->with([&](Conn& c) { return one(c, select_by_name(), name, "get_by_name"); });
}

CronResult<std::vector<CronTaskRow>> CronStore::list_enabled() {
    // Matches exactly 1, which fits the writers below: they store enabled as 1 or 0 and nothing
    // else.
    static const std::string sql =
        fmt::format("SELECT {} FROM cron_tasks WHERE enabled = 1 ORDER BY created_at ASC", COLUMNS);
    return store_->with([&](Conn& c) { return many(c, sql, "list_enabled"); });
}

CronResult<std::vector<CronTaskRow>> CronStore::list_all() {
    static const std::string sql = fmt::format("SELECT {} FROM cron_tasks ORDER BY created_at ASC", COLUMNS);
    return store_->with([&](Conn& c) { return many(c, sql, "list_all"); });
}

// Stores the row as given, timestamps and counters included. Only a clash on id is refused by the
// table; a name already in use is accepted, and insert_unique_name is the variant that checks it.
CronResult<void> CronStore::insert(const CronTaskRow& t) {
    static const std::string sql = fmt::format(
        "INSERT INTO cron_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
        COLUMNS);
    return store_->with([&](Conn& c) -> CronResult<void> {
        auto r = change(c, sql, "insert cron task", t.id, t.name, t.agent_id, t.cron, t.task,
                        std::int64_t{t.enabled ? 1 : 0}, t.created_at, t.updated_at, t.last_run_at, t.last_status,
                        t.last_error, t.run_count, t.failure_count, t.notify_channel, t.notify_chat_id,
                        t.notify_thread_id, t.cron_timezone);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

// Gives true when the row was added and false when the name is taken, in which case nothing is
// written. The lookup and the insert share one transaction, and since the name index is not
// unique, this lookup is what turns the duplicate away.
std::expected<bool, CronStore::InsertFailure> CronStore::insert_unique_name(const CronTaskRow& t) {
    static const std::string sql = fmt::format(
        "INSERT INTO cron_tasks ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
        COLUMNS);
    // Written from inside the transaction callback through the reference capture. It changes to
    // Lookup only when the name query fails, so a failure of the transaction itself is reported as
    // Insert, like a failed INSERT.
    auto step = InsertFailure::Step::Insert;
    auto added = store_->with([&](Conn& c) -> CronResult<bool> {
        return c.transaction(
            [&]() -> CronResult<bool> {
                auto existing = one(c, select_by_name(), t.name, "get_by_name");
                if (!existing) {
                    step = InsertFailure::Step::Lookup;
                    return std::unexpected(existing.error());
                }
                if (*existing) return false;
                auto r = change(c, sql, "insert cron task", t.id, t.name, t.agent_id, t.cron, t.task,
                                std::int64_t{t.enabled ? 1 : 0}, t.created_at, t.updated_at, t.last_run_at,
                                t.last_status, t.last_error, t.run_count, t.failure_count, t.notify_channel,
                                t.notify_chat_id, t.notify_thread_id, t.cron_timezone);
                if (!r) return std::unexpected(r.error());
                return true;
            },
            cron_prefixed("insert cron task"));
    });
    if (!added) return std::unexpected(InsertFailure{step, std::move(added.error())});
    return *added;
}

// Writes only the editable fields. Run counters, last run data, notify targets and the time zone
// keep their stored values whatever t holds, and updated_at comes from the clock, not from t.
// False means that no task has this id.
CronResult<bool> CronStore::update_fields(const CronTaskRow& t) {
    return store_->with([&](Conn& c) -> CronResult<bool> {
        auto r = change(c,
                        "UPDATE cron_tasks SET name = ?2, agent_id = ?3, cron = ?4, task = ?5, enabled = ?6, "
                        "updated_at = ?7 WHERE id = ?1",
                        "update cron task", t.id, t.name, t.agent_id, t.cron, t.task, std::int64_t{t.enabled ? 1 : 0},
                        cron_now_text());
        if (!r) return std::unexpected(r.error());
        return *r > 0;
    });
}

// Replaces all three targets together, so a caller that wants to change one must pass the current
// values of the others. An unknown id is not reported: the result is success even when no row
// matched.
CronResult<void> CronStore::update_notify(std::string_view id, const std::optional<std::string>& channel,
                                          const std::optional<std::string>& chat_id,
                                          const std::optional<std::string>& thread_id) {
    return store_->with([&](Conn& c) -> CronResult<void> {
        auto r = change(c,
                        "UPDATE cron_tasks SET notify_channel = ?2, notify_chat_id = ?3, notify_thread_id = ?4, "
                        "updated_at = ?5 WHERE id = ?1",
                        "update_notify", id, channel, chat_id, thread_id, cron_now_text());
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

CronResult<void> CronStore::update_cron_timezone(std::string_view id, const std::optional<std::string>& zone) {
    return store_->with([&](Conn& c) -> CronResult<void> {
        auto r = change(c, "UPDATE cron_tasks SET cron_timezone = ?2, updated_at = ?3 WHERE id = ?1",
                        "update_cron_timezone", id, zone, cron_now_text());
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

CronResult<bool> CronStore::set_enabled(std::string_view id, bool enabled) {
    return store_->with([&](Conn& c) -> CronResult<bool> {
        auto r = change(c, "UPDATE cron_tasks SET enabled = ?2, updated_at = ?3 WHERE id = ?1", "set_enabled", id,
                        std::int64_t{enabled ? 1 : 0}, cron_now_text());
        if (!r) return std::unexpected(r.error());
        return *r > 0;
    });
}

// Applies to every task with this name, not just the one get_by_name would return. True means at
// least one matched.
CronResult<bool> CronStore::set_enabled_by_name(std::string_view name, bool enabled) {
    return store_->with([&](Conn& c) -> CronResult<bool> {
        auto r = change(c, "UPDATE cron_tasks SET enabled = ?2, updated_at = ?3 WHERE name = ?1", "set_enabled_by_name",
                        name, std::int64_t{enabled ? 1 : 0}, cron_now_text());
        if (!r) return std::unexpected(r.error());
        return *r > 0;
    });
}

std::string normalise_cron(std::string_view expression) {
    std::size_t fields = 0;
    bool in_field = false;
    for (char c : expression) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (!blank && !in_field) ++fields;
        in_field = !blank;
    }
    return fields == 5 ? fmt::format("0 {}", expression) : std::string(expression);
}

// The result is the error, so an empty optional means the expression is valid. It is normalised
// first, which lets five-field expressions pass a parser that is given six fields.
std::optional<std::string> check_cron(std::string_view expression) {
    auto parsed = core::CronSchedule::parse(normalise_cron(expression));
    if (parsed) return std::nullopt;
    return std::move(parsed.error());
}

CronResult<bool> CronStore::remove(std::string_view id) {
    return store_->with([&](Conn& c) -> CronResult<bool> {
        auto r = change(c, "DELETE FROM cron_tasks WHERE id = ?1", "delete cron task", id);
        if (!r) return std::unexpected(r.error());
        // A task's last output goes with it.
        if (auto gone = change(c, "DELETE FROM cron_task_outputs WHERE task_id = ?1", "delete cron output", id); !gone)
            return std::unexpected(gone.error());
        // Uses the count saved from the first DELETE, since the second one has replaced the
        // connection's own count by now.
        return *r > 0;
    });
}

CronResult<std::size_t> CronStore::remove_by_name(std::string_view name) {
    return store_->with([&](Conn& c) -> CronResult<std::size_t> {
        auto r = change(c, "DELETE FROM cron_tasks WHERE name = ?1", "delete_by_name", name);
        if (!r) return std::unexpected(r.error());
        // The ids of the deleted tasks are not known here, so the sweep drops each output whose
        // task no longer exists. It must follow the task DELETE: run earlier, it would still find
        // those tasks and keep their outputs.
        if (auto gone = change(c, "DELETE FROM cron_task_outputs WHERE task_id NOT IN (SELECT id FROM cron_tasks)",
                               "delete cron output");
            !gone)
            return std::unexpected(gone.error());
        return static_cast<std::size_t>(*r);
    });
}

// Books one finished run: the counters and the stored output change in one transaction, so neither
// is updated without the other. For a task at run_count 4 and failure_count 1, a failure gives 5
// and 2, a success 5 and 1. updated_at is left alone, as a run is not an edit. last_error is
// overwritten each time, so an old failure's text does not outlive the next run.
CronResult<void> CronStore::record_run(std::string_view id, bool success, const std::optional<std::string>& error,
                                       std::string_view output) {
    // Read once, so last_run_at and the output's finished_at carry the same text.
    const auto finished = cron_now_text();
    // Cut by characters rather than bytes, so a multi-byte UTF-8 character is not split at the
    // limit.
    const auto kept = core::utf8::first_chars(output, MAX_OUTPUT_CHARS);
    return store_->with([&](Conn& c) -> CronResult<void> {
        return c.transaction(
            [&]() -> CronResult<void> {
                auto r = change(c,
                                "UPDATE cron_tasks SET last_run_at = ?2, last_status = ?3, last_error = ?4, "
                                "run_count = run_count + 1, failure_count = failure_count + CASE WHEN ?5 = 1 THEN 0 ELSE 1 END "
                                "WHERE id = ?1",
                                "record_run", id, finished, std::string_view(success ? "success" : "failure"), error,
                                std::int64_t{success ? 1 : 0});
                if (!r) return std::unexpected(r.error());
                // A task removed while it ran took its output with it: nothing is left behind for it.
                if (*r == 0) return {};
                // task_id is the primary key, so REPLACE overwrites the previous run's output and
                // the table holds at most one row per task.
                auto out = change(c, "INSERT OR REPLACE INTO cron_task_outputs (task_id, output, finished_at) VALUES (?1, ?2, ?3)",
                                  "record_output", id, kept, finished);
                if (!out) return std::unexpected(out.error());
                return {};
            },
            cron_prefixed("record_run"));
    });
}

CronResult<std::optional<CronOutput>> CronStore::last_output(std::string_view id) {
    return store_->with([&](Conn& c) -> CronResult<std::optional<CronOutput>> {
        auto st = c.statement("SELECT output, finished_at FROM cron_task_outputs WHERE task_id = ?1");
        if (!st) return std::unexpected(cron_prefixed("last_output")(st.error()));
        (*st)->bind_all(id);
        auto row = (*st)->step();
        if (!row) return std::unexpected(cron_prefixed("last_output")(row.error()));
        // No stored output is a normal result, for instance for a task that has not finished a run
        // yet, and is not an error.
        if (!*row) return std::optional<CronOutput>();
        return std::optional<CronOutput>(CronOutput{(*st)->column_text(0), (*st)->column_text(1)});
    });
}

// Imports the older JSONL file, one task per line, and returns how many rows were added. Bad lines
// and failed inserts are logged and skipped, while a failed file read or id lookup ends the import
// with an error and leaves the file in place. Each row is written by its own call, so rows added
// before such an error stay.
CronResult<std::size_t> CronStore::migrate_from_jsonl(const std::filesystem::path& home) {
    const auto legacy = home / "cron_tasks.jsonl";
    std::error_code ec;
    // The error_code overload gives false when the check itself fails, so that case also counts as
    // nothing to import.
    if (!std::filesystem::exists(legacy, ec)) return std::size_t{0};
    auto text = core::read_file(legacy, core::DEFAULT_READ_LIMIT);
    if (!text) return std::unexpected(fmt::format("read cron_tasks.jsonl: {}", text.error().to_string()));

    std::size_t migrated = 0;
    std::size_t line_no = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // The last line may lack a newline. npos has to be handled apart, because npos + 1 wraps
        // to 0 and the loop would read the same text forever.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Counted before blank lines are skipped, so the number in the log matches the line in the
        // file.
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;

        // The reader's message never quotes the line, which may hold a task's text or a chat id.
        auto value = core::json_tree::parse(line);
        if (!value) {
            log::emit(log::Level::Warn, CRON_STORE_TARGET, fmt::format("skip invalid jsonl line: {}", value.error().detail()),
                      {{"line", std::to_string(line_no)}});
            continue;
        }
        const core::tree::Node& o = *value;  // a value that is not an object has none of the keys
        // A line without an id gets a random one, so the duplicate check further down can
        // recognise only lines that bring their own id.
        auto row = CronTaskRow::make(string_at(o, "id").value_or(core::uuid_v4()),
                                     string_at(o, "name").value_or("unnamed"),
                                     string_at(o, "agent_id").value_or("default"), first_present(o, {"cron", "schedule"}),
                                     first_present(o, {"task", "description", "action"}));
        // Only a JSON true or false counts. With "enabled": 0 or "enabled": "false" the row keeps
        // the value it was made with.
        if (const auto* enabled = core::record::find(o, "enabled"); enabled && enabled->kind == core::tree::Node::Kind::Boolean)
            row.enabled = enabled->boolean;
        // The text is taken over as it stands, without being parsed as a date. updated_at follows
        // it, so an imported task does not look edited at import time.
        if (auto created = string_at(o, "created_at")) row.created_at = *created;
        row.updated_at = row.created_at;
        // Turns an empty string into an absent value, so "notify_channel": "" is stored as not set
        // rather than as a channel with an empty name.
        auto non_empty = [&](std::string_view key) -> std::optional<std::string> {
            auto v = string_at(o, key);
            if (!v || v->empty()) return std::nullopt;
            return v;
        };
        row.notify_channel = non_empty("notify_channel");
        row.notify_chat_id = non_empty("notify_chat_id");
        row.notify_thread_id = non_empty("notify_thread_id");
        row.cron_timezone = non_empty("cron_timezone");
        if (row.cron.empty() || row.task.empty()) {
            log::emit(log::Level::Warn, CRON_STORE_TARGET, "skip row with empty cron/task",
                      {{"line", std::to_string(line_no)}, {"id", row.id}});
            continue;
        }
        auto existing = get(row.id);
        if (!existing) return std::unexpected(existing.error());
        // An id already in the table wins over the file. This keeps later edits when an import is
        // repeated, and within one file the first line with a given id is the one kept.
        if (*existing) continue;
        if (auto r = insert(row); !r) {
            log::emit(log::Level::Warn, CRON_STORE_TARGET, fmt::format("failed to migrate row: {}", r.error()),
                      {{"id", row.id}});
            continue;
        }
        ++migrated;
    }
    // Done only after the whole file was read. With the file renamed, the next call finds nothing
    // and returns 0. If the rename fails, the import still counts as done and the next call reads
    // the file again.
    std::filesystem::rename(legacy, home / "cron_tasks.jsonl.migrated", ec);
    if (ec) {
        log::warn(CRON_STORE_TARGET, "failed to archive legacy cron_tasks.jsonl: {}", ec.message());
    } else {
        log::emit(log::Level::Info, CRON_STORE_TARGET, "legacy cron_tasks.jsonl migrated to SQLite and archived",
                  {{"migrated", std::to_string(migrated)}});
    }
    return migrated;
}

}  // namespace vellomar::stores
