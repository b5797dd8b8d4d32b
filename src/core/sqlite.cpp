#include "core/sqlite.hpp"

#include "core/wal_checkpoints.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

namespace vellomar::core {

std::string SqliteError::to_string() const {
    if (doing.empty()) return message;
    return fmt::format("{}: {}", doing, message);
}

SqliteError sqlite_error(sqlite3* db, SqliteOp op, std::string doing) {
    if (!db) return {SQLITE_NOMEM, SQLITE_NOMEM, "out of memory", op, std::move(doing)};
    return {sqlite3_errcode(db), sqlite3_extended_errcode(db), sqlite3_errmsg(db), op, std::move(doing)};
}

namespace {

SqliteError code_error(int rc, SqliteOp op, std::string doing) {
    return {rc & 0xFF, rc, sqlite3_errstr(rc), op, std::move(doing)};
}

// The page cache of one connection to a file, in KiB.
constexpr int CONNECTION_CACHE_KIB = 256;

// Before the library's first use. Its memory statistics (which nothing here reads) take one
// process-wide mutex on every allocation, so stores opened side by side at a start queue on it.
// And each connection would set up room for twenty cached pages at once, touching every one of
// them: a fault per page, a fifth of a gateway start's page faults, for pages a small store never
// fills. Pages are then allocated as they are read.
void configure_once() {
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
}

// What the connection's journal is now: a file system without WAL support leaves a connection
// in the mode it had, whatever was asked.
bool in_wal_mode(Db& db) {
    auto mode = db.prepare("PRAGMA journal_mode");
    return mode && mode->step().value_or(false) && mode->column_text(0) == "wal";
}

}  // namespace

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_), bind_error_(o.bind_error_) {
    o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        db_ = o.db_;
        bind_error_ = o.bind_error_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) bind_error_ = rc;
    return *this;
}

SqliteResult<bool> Statement::step() {
    if (bind_error_ != SQLITE_OK) {
        int rc = bind_error_;
        bind_error_ = SQLITE_OK;
        return std::unexpected(code_error(rc, SqliteOp::Bind, "sqlite bind failed"));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto err = sqlite_error(db_, SqliteOp::Step, "sqlite step failed");
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
}

SqliteResult<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) break;
    }
    reset();
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = SQLITE_OK;
}

Statement::ColumnType Statement::column_type(int c) const {
    switch (sqlite3_column_type(stmt_, c)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
std::int64_t Statement::column_int(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::column_double(int c) const { return sqlite3_column_double(stmt_, c); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_text(int c) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}

std::optional<std::string> Statement::column_opt_text(int c) const {
    if (is_null(c)) return std::nullopt;
    return column_text(c);
}

std::optional<std::int64_t> Statement::column_opt_int(int c) const {
    if (is_null(c)) return std::nullopt;
    return column_int(c);
}

std::optional<double> Statement::column_opt_double(int c) const {
    if (is_null(c)) return std::nullopt;
    return column_double(c);
}

SqliteResult<Db> Db::open(const std::filesystem::path& path) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path, missing);
    const bool created = missing ? missing == std::errc::no_such_file_or_directory : size == 0;
    configure_once();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        auto err = sqlite_error(raw, SqliteOp::Open, fmt::format("cannot open database {}", path.string()));
        sqlite3_close(raw);
        return std::unexpected(std::move(err));
    }
    Db db(raw);
    db.created_ = created;
    sqlite3_busy_timeout(raw, 5000);
    // The switch to WAL rewrites the header of a new file through a rollback journal, which
    // syncs the journal, the file and the directory: four waits on the disk for a file that
    // holds nothing yet, which a crash can only leave empty (and so new again). Unsynced, that
    // journal would protect nothing either, so a new file's switch keeps it in memory: no
    // journal file to make and delete beside every store a first start opens.
    std::optional<std::int64_t> level;
    if (created) level = db.int_pragma("synchronous");
    if (level) (void)db.exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
    // Every connection would otherwise keep up to 2 MB of pages as its file grows, and a gateway
    // holds about thirty: its resident set climbed with every turn's rows long after start. The
    // pages it drops are read again from the kernel's file cache, not the disk.
    if (auto r = db.exec(fmt::format("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA cache_size=-{};", CONNECTION_CACHE_KIB));
        !r) {
        r.error().op = SqliteOp::Open;
        return std::unexpected(std::move(r.error()));
    }
    if (level) {
        // The journal kept in memory must not stay for the writes that follow.
        if (!in_wal_mode(db)) (void)db.exec("PRAGMA journal_mode=DELETE");
        (void)db.exec(fmt::format("PRAGMA synchronous={}", *level));
    }
    wal_checkpoints::watch(raw);
    return db;
}

std::optional<std::int64_t> Db::int_pragma(std::string_view name) {
    auto q = prepare(fmt::format("PRAGMA {}", name));
    if (!q) return std::nullopt;
    auto row = q->step();
    if (!row || !*row) return std::nullopt;
    return q->column_int(0);
}

Db::UnsyncedWrites::UnsyncedWrites(Db& db) : db_(db) {
    if (!in_wal_mode(db_)) return;
    level_ = db_.int_pragma("synchronous");
    if (!level_) return;
    (void)db_.exec("PRAGMA synchronous=OFF");
    wal_checkpoints::watch(db_.raw(), false);
}

Db::UnsyncedWrites::~UnsyncedWrites() {
    if (!level_) return;
    (void)db_.exec(fmt::format("PRAGMA synchronous={}", *level_));
    wal_checkpoints::watch(db_.raw());
}

SqliteResult<Db> Db::open_in_memory() {
    configure_once();
    sqlite3* raw = nullptr;
    if (int rc = sqlite3_open(":memory:", &raw); rc != SQLITE_OK) {
        sqlite3_close(raw);
        return std::unexpected(code_error(rc, SqliteOp::Open, "cannot open in-memory database"));
    }
    return Db(raw);
}

Db::Db(Db&& o) noexcept : db_(o.db_), created_(o.created_) { o.db_ = nullptr; }

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        created_ = o.created_;
        o.db_ = nullptr;
    }
    return *this;
}

Db::~Db() {
    if (db_) sqlite3_close_v2(db_);
}

SqliteResult<void> Db::exec(std::string_view sql) {
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        SqliteError err{rc & 0xFF, sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc), SqliteOp::Exec,
                        "sqlite exec failed"};
        sqlite3_free(msg);
        return std::unexpected(std::move(err));
    }
    return {};
}

SqliteResult<Statement> Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, SqliteOp::Prepare, "sqlite prepare failed"));
    return Statement(stmt, db_);
}

SqliteResult<void> Db::add_column(std::string_view table, std::string_view column_definition) {
    auto r = exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column_definition));
    if (!r && r.error().message.find("duplicate column name") != std::string::npos) return {};
    return r;
}

bool Db::has_column(std::string_view table, std::string_view column) {
    auto st = prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!st) return false;
    st->bind_all(table, column);
    auto row = st->step();
    return row && *row;
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

Db::Transaction::Transaction(Db& db) : db_(db) {
    auto r = db_.exec("BEGIN IMMEDIATE");
    ok_ = r.has_value();
    if (!r) {
        error_ = std::move(r.error());
        error_->op = SqliteOp::Begin;
    }
}

Db::Transaction::~Transaction() {
    if (ok_ && !done_) (void)db_.exec("ROLLBACK");
}

SqliteResult<void> Db::Transaction::commit() {
    if (!ok_) {
        return std::unexpected(error_.value_or(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "transaction not started",
                                                           SqliteOp::Begin, "sqlite exec failed"}));
    }
    done_ = true;
    auto r = db_.exec("COMMIT");
    if (!r) {
        r.error().op = SqliteOp::Commit;
        (void)db_.exec("ROLLBACK");
    }
    return r;
}

}  // namespace vellomar::core
