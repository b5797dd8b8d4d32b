// The one way Vellomar opens and queries SQLite: WAL, a 5-second busy timeout, schemas created
// with CREATE TABLE IF NOT EXISTS, migrations that add columns, and prepared statements with
// bound parameters only.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vellomar::core {

class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    // Parameters are 1-based, as in SQLite.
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
    Result<bool> step();
    // Runs to completion, discarding rows.
    Result<void> run();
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
    // Opens (creating when missing) with journal_mode=WAL and busy_timeout=5000.
    static Result<Db> open(const std::filesystem::path& path);
    static Result<Db> open_in_memory();

    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    ~Db();

    // Runs fixed SQL text (schemas, pragmas). Never pass text from outside here.
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // ALTER TABLE ... ADD COLUMN, ignoring "duplicate column name" so migrations are idempotent.
    Result<void> add_column(std::string_view table, std::string_view column_definition);
    bool has_column(std::string_view table, std::string_view column);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* raw() const { return db_; }

    // BEGIN IMMEDIATE on construction; rolls back unless commit() succeeded.
    class Transaction {
    public:
        explicit Transaction(Db& db);
        Transaction(const Transaction&) = delete;
        ~Transaction();
        Result<void> commit();
        bool ok() const { return ok_; }
        const std::optional<Error>& error() const { return error_; }

    private:
        Db& db_;
        bool ok_ = false;
        bool done_ = false;
        std::optional<Error> error_;
    };

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// The message of the connection's last error, prefixed with what was being done.
std::string sqlite_error(sqlite3* db, std::string_view doing);

}  // namespace vellomar::core
