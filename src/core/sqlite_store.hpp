// The base of every SQLite store (memory, users, sessions, ...): the file opened with WAL and the
// busy timeout, the schema text and its ordered migrations, one connection behind a mutex, a
// statement cache keyed by SQL text, a transaction helper and a row collector.
//
// A store's methods are plain blocking functions; callers on I/O threads reach them through
// core::on_blocking_pool. A method takes the connection once (`with`) and keeps it for its whole
// transaction. SqliteError values come back out; each store maps them to its own area's error.
#pragma once

#include "core/sqlite.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// How a store is shaped: a class of its area owns its SqliteStore (one connection) or
// SqlitePool<N> (several), as a member or through a std::unique_ptr where its header keeps this
// one out; it is opened by a static `open` that returns
// std::shared_ptr<Store> (the services that use a store share the one the process opened), and
// maps SqliteError to its own area's error inside its methods.

namespace vellomar::core {

// One step that brings an older file up to date: a column added with ALTER TABLE (a column that
// is there already is not an error), or a step of the store's own when `run` is set.
struct Migration {
    std::string_view table;
    std::string_view column;  // the column definition, "name TYPE ..."; skipped when the table has it
    SqliteResult<void> (*run)(Db&) = nullptr;
    std::string_view name = {};  // what `run` does, for its error
};

struct Schema {
    // CREATE TABLE IF NOT EXISTS ... (one batch). A table may already list its migrations'
    // columns, so that a new file needs no ALTER; the migrations then only upgrade older files.
    std::string_view tables;
    std::span<const Migration> migrations = {};
    std::string_view indexes = {};  // after the migrations: an index may name a migrated column
};

// The tables, then each migration in order (stopping at the first failure), then the indexes.
// A failure says which: SqliteOp::Tables, ::Migration (doing is the migration's SQL or name) or
// ::Indexes. A current file is left unchanged; an empty schema touches nothing.
SqliteResult<void> apply_schema(Db& db, const Schema& schema);

// A statement of the cache, handed out ready to bind; reset and cleared again when the handle
// goes, so an unfinished read never holds its snapshot open.
class CachedStatement {
public:
    explicit CachedStatement(Statement& st) : st_(&st) {}
    CachedStatement(CachedStatement&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement() {
        if (st_) st_->reset();
    }
    Statement& operator*() const { return *st_; }
    Statement* operator->() const { return st_; }

private:
    Statement* st_;
};

namespace detail {
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

struct KeepSqliteError {
    SqliteError operator()(SqliteError e) const { return e; }
};
}  // namespace detail

// Reads every remaining row with `read(const Statement&)`, which returns a T or a
// std::expected<T, E>. The first failing row or step ends the read; a step failure becomes E
// through `map_error` (SqliteError is kept as it is).
template <class Reader, class MapError = detail::KeepSqliteError>
auto collect(Statement& st, Reader&& read, MapError&& map_error = {}) {
    using Row = std::invoke_result_t<Reader&, const Statement&>;
    if constexpr (detail::IsExpected<Row>::value) {
        using Out = std::expected<std::vector<typename Row::value_type>, typename Row::error_type>;
        Out out{std::in_place};
        for (;;) {
            auto more = st.step();
            if (!more) return Out(std::unexpect, map_error(std::move(more.error())));
            if (!*more) return out;
            auto row = read(std::as_const(st));
            if (!row) return Out(std::unexpect, std::move(row.error()));
            out->push_back(std::move(*row));
        }
    } else {
        using Out = std::expected<std::vector<Row>, std::invoke_result_t<MapError&, SqliteError>>;
        Out out{std::in_place};
        for (;;) {
            auto more = st.step();
            if (!more) return Out(std::unexpect, map_error(std::move(more.error())));
            if (!*more) return out;
            out->push_back(read(std::as_const(st)));
        }
    }
}

// Runs f() between BEGIN IMMEDIATE and COMMIT. f returns a std::expected; when it fails (or
// throws) everything it did is rolled back. A failed BEGIN or COMMIT becomes f's error type
// through `map_error`.
template <class F, class MapError = detail::KeepSqliteError>
auto transaction(Db& db, F&& f, MapError&& map_error = {}) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    static_assert(detail::IsExpected<R>::value, "a transaction's work returns a std::expected");
    Db::Transaction tx(db);
    if (!tx.ok()) return R(std::unexpect, map_error(*tx.error()));
    R r = f();
    if (!r) return r;
    if (auto done = tx.commit(); !done) return R(std::unexpect, map_error(std::move(done.error())));
    return r;
}

class SqliteStore {
public:
    // Opens (creating when missing) the file with WAL and the busy timeout and applies the
    // schema. The directory must exist.
    static SqliteResult<Db> open_db(const std::filesystem::path& path, const Schema& schema);
    static SqliteResult<Db> open_db(const std::filesystem::path& home, std::string_view file, const Schema& schema) {
        return open_db(home / file, schema);
    }

    explicit SqliteStore(Db db) : conn_(std::move(db)) {}
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // The connection, reachable only while the store's mutex is held.
    class Conn {
    public:
        Db& db() { return db_; }
        // The statement for this SQL text, prepared on first use. One use of a text at a time.
        SqliteResult<CachedStatement> statement(std::string_view sql);
        template <class F, class MapError = detail::KeepSqliteError>
        auto transaction(F&& f, MapError&& map_error = {}) {
            return core::transaction(db_, std::forward<F>(f), std::forward<MapError>(map_error));
        }

    private:
        friend class SqliteStore;
        explicit Conn(Db db) : db_(std::move(db)) {}
        struct Hash {
            using is_transparent = void;
            std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
        };
        // The connection comes first, so the cached statements are finalized before it closes.
        Db db_;
        std::unordered_map<std::string, Statement, Hash, std::equal_to<>> cache_;
    };

    // Runs f(Conn&) with the mutex held; nothing else of this store runs in between. Not
    // reentrant: a store method never calls another public one from inside.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(conn_);
    }

    // The same when the connection is free right now; none when another caller holds it. For a
    // store that keeps several connections and takes whichever is free.
    template <class F>
    auto try_with(F&& f) -> std::optional<std::invoke_result_t<F&, Conn&>> {
        std::unique_lock lock(mu_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return std::forward<F>(f)(conn_);
    }

private:
    std::mutex mu_;
    Conn conn_;
};

namespace detail {

// Which connections of a pool are lent out, and which are not open yet. Waiting is a condition
// variable, not a poll.
class PoolSlots {
public:
    using Clock = std::chrono::steady_clock;
    // The first `open` connections are open; the others are opened by the callers they are lent to.
    PoolSlots(std::size_t size, std::size_t open, std::function<void()> on_stall);
    struct Lease {
        std::size_t index;
        bool to_open;  // the caller opens this connection first (and calls `unusable` if it cannot)
    };
    // A connection now lent to the caller (an open one when one is free); none once the deadline
    // has passed. Without one it waits as long as it takes, calling on_stall after each second.
    std::optional<Lease> acquire(std::optional<Clock::time_point> deadline);
    void release(std::size_t index);
    // A connection that could not be opened is never lent again.
    void unusable(std::size_t index);

private:
    enum class State { Closed, Free, Lent, Unusable };
    std::mutex mu_;
    std::condition_variable freed_;
    std::vector<State> states_;
    std::function<void()> on_stall_;
};

// The first connection of a pool, with the schema applied, and what the others open with.
struct PoolStart {
    Db first;
    std::filesystem::path path;
    std::string connection_sql;
};

SqliteResult<PoolStart> open_pool_start(const std::filesystem::path& path, const Schema& schema,
                                        std::string_view connection_sql);
SqliteResult<Db> open_pool_connection(const PoolStart& start);
void report_unusable_connection(const std::filesystem::path& path, const SqliteError& error);

}  // namespace detail

// Up to N connections to one file, for a store whose operations may overlap (one caller holding a
// connection through slow work leaves the others free). Each operation gets a whole connection
// for its duration; when all are lent out the caller waits for the first one given back. Only the
// first opens with the pool; each other one opens the first time every open one is lent out, so
// a store that is never used by two callers at once pays for one connection.
template <std::size_t N>
class SqlitePool {
    static_assert(N > 0);

public:
    using Clock = detail::PoolSlots::Clock;
    static constexpr std::size_t size = N;

    // Opens the first connection with WAL and the busy timeout, runs `connection_sql` on it (what
    // SQLite keeps per connection, such as PRAGMA foreign_keys; each later connection runs it
    // too), then applies the schema. A failure says which step: SqliteOp::Open, ::Exec (doing
    // "connection setup"), or the schema's ::Tables, ::Migration or ::Indexes.
    static SqliteResult<detail::PoolStart> open_connections(const std::filesystem::path& path, const Schema& schema,
                                                            std::string_view connection_sql = {}) {
        return detail::open_pool_start(path, schema, connection_sql);
    }

    // `on_stall` runs after each second a caller has waited for a connection, from the waiting
    // thread.
    explicit SqlitePool(detail::PoolStart start, std::function<void()> on_stall = {})
        : slots_(N, 1, std::move(on_stall)), start_(std::move(start)) {
        stores_[0] = std::make_unique<SqliteStore>(std::move(start_.first));
    }
    SqlitePool(const SqlitePool&) = delete;
    SqlitePool& operator=(const SqlitePool&) = delete;

    // Runs f(SqliteStore::Conn&) on a connection of its own, waiting for one when none is free.
    template <class F>
    decltype(auto) with(F&& f) {
        Lent lent(slots_, *lend(std::nullopt));
        return stores_[lent.index]->with(std::forward<F>(f));
    }

    // The same, giving up at the deadline: none when no connection came free by then.
    template <class F>
    auto with_until(Clock::time_point deadline, F&& f)
        -> std::optional<std::invoke_result_t<F&, SqliteStore::Conn&>> {
        auto index = lend(deadline);
        if (!index) return std::nullopt;
        Lent lent(slots_, *index);
        return stores_[lent.index]->with(std::forward<F>(f));
    }

private:
    struct Lent {
        detail::PoolSlots& slots;
        std::size_t index;
        Lent(detail::PoolSlots& s, std::size_t i) : slots(s), index(i) {}
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        ~Lent() { slots.release(index); }
    };

    // A connection lent to the caller, opened here on its first lending: until it is released
    // the slot is the caller's alone, so its store is set without another lock. One that cannot
    // be opened leaves the pool smaller, and the caller waits for one of the others.
    std::optional<std::size_t> lend(std::optional<Clock::time_point> deadline) {
        for (;;) {
            auto lease = slots_.acquire(deadline);
            if (!lease) return std::nullopt;
            if (!lease->to_open) return lease->index;
            auto db = detail::open_pool_connection(start_);
            if (db) {
                stores_[lease->index] = std::make_unique<SqliteStore>(std::move(*db));
                return lease->index;
            }
            detail::report_unusable_connection(start_.path, db.error());
            slots_.unusable(lease->index);
        }
    }

    detail::PoolSlots slots_;
    detail::PoolStart start_;
    std::array<std::unique_ptr<SqliteStore>, N> stores_;
};

}  // namespace vellomar::core
