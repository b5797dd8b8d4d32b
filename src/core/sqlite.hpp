// The one way Vellomar opens and queries SQLite: WAL, a 5-second busy timeout, and prepared
// statements with bound parameters only. Failures are SqliteError values that carry SQLite's
// codes and text; each store turns them into its own area's error (see core/sqlite_store.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vellomar::core {

// What a failed SQLite call was doing, for code that treats some steps differently (a store
// may answer a bind failure with its own text, or log a failed migration with its SQL).
enum class SqliteOp { Open, Exec, Prepare, Bind, Step, Begin, Commit, Tables, Migration, Indexes };

struct SqliteError {
    int code = 0;           // the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
    int extended_code = 0;  // the extended code (SQLITE_CONSTRAINT_UNIQUE, ...)
    std::string message;    // SQLite's text
    SqliteOp op = SqliteOp::Exec;
    std::string doing;      // what was being done, e.g. "sqlite step failed" or a migration's SQL

    // "<doing>: <message>"
    std::string to_string() const;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    // Parameters are 1-based, as in SQLite. A failed bind is reported by the next step().
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::nullopt_t);
    Statement& bind_blob(int index, std::string_view bytes);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binds the arguments to parameters 1..N in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // True when a row is ready, false when done.
    SqliteResult<bool> step();
    // Runs to completion, discarding rows, and resets.
    SqliteResult<void> run();
    // Ready to run again: reset, bindings cleared.
    void reset();

    enum class ColumnType { Integer, Float, Text, Blob, Null };
    // The storage class of the value in the current row: SQLite keeps what it cannot convert
    // (a text in a REAL column), and readers that want a number must tell the two apart.
    ColumnType column_type(int column) const;
    bool is_null(int column) const;
    std::int64_t column_int(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_opt_text(int column) const;
    std::optional<std::int64_t> column_opt_int(int column) const;
    std::optional<double> column_opt_double(int column) const;
    int column_count() const;

private:
    friend class Db;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    int bind_error_ = 0;
};

class Db {
public:
    // Opens (creating when missing) with journal_mode=WAL and busy_timeout=5000. A file that was
    // missing or empty is switched to WAL without syncs: it holds nothing yet that a power loss
    // could take.
    static SqliteResult<Db> open(const std::filesystem::path& path);
    static SqliteResult<Db> open_in_memory();

    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    ~Db();

    // Runs fixed SQL text (schemas, pragmas). Never pass text from outside here.
    SqliteResult<void> exec(std::string_view sql);
    SqliteResult<Statement> prepare(std::string_view sql);
    // ALTER TABLE ... ADD COLUMN, ignoring only "duplicate column name" so migrations are
    // idempotent. Both names are fixed text of the caller.
    SqliteResult<void> add_column(std::string_view table, std::string_view column_definition);
    bool has_column(std::string_view table, std::string_view column);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* raw() const { return db_; }
    // This connection made the file (it was missing or empty when opened).
    bool created() const { return created_; }
    // The value of a pragma that reads as a number; `name` is fixed text of the caller.
    std::optional<std::int64_t> int_pragma(std::string_view name);

    // While one lives, this connection's commits are not synced: for writes that the next open
    // would make again (a schema's tables, a default row), so that a new file's set-up costs no
    // fsync each. The next synced commit after it makes them durable with its own; a power loss
    // before that loses only them, as WAL frames that never reached the disk fail their
    // checksums and are dropped. This connection runs no checkpoint meanwhile (it would copy
    // unsynced frames into the file; another connection's syncs the WAL first), and on a connection not in WAL mode, where an unsynced commit could tear the
    // file, it does nothing. What reaches the disk of them is always a prefix of their commits
    // (the frames' checksums chain), so a power loss leaves the file as a crash part-way would.
    class UnsyncedWrites {
    public:
        explicit UnsyncedWrites(Db& db);
        UnsyncedWrites(const UnsyncedWrites&) = delete;
        ~UnsyncedWrites();

    private:
        Db& db_;
        std::optional<std::int64_t> level_;
    };

    // BEGIN IMMEDIATE on construction; rolls back unless commit() succeeded.
    class Transaction {
    public:
        explicit Transaction(Db& db);
        Transaction(const Transaction&) = delete;
        ~Transaction();
        SqliteResult<void> commit();
        bool ok() const { return ok_; }
        const std::optional<SqliteError>& error() const { return error_; }

    private:
        Db& db_;
        bool ok_ = false;
        bool done_ = false;
        std::optional<SqliteError> error_;
    };

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    bool created_ = false;
};

// The connection's last error, with what was being done.
SqliteError sqlite_error(sqlite3* db, SqliteOp op, std::string doing);

// A row count or limit as SQLite binds it; counts past i64 max are clamped, not wrapped negative.
inline std::int64_t to_sql_count(std::size_t n) {
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n < max ? n : max);
}

}  // namespace vellomar::core
