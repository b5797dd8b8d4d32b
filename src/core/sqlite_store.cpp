#include "core/sqlite_store.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::core {

namespace {

constexpr std::string_view SQLITE_STORE_TARGET = "vellomar_core::sqlite_store";

SqliteError tagged(SqliteError e, SqliteOp op, std::string doing) {
    e.op = op;
    e.doing = std::move(doing);
    return e;
}

// A schema text as one transaction: a new database gets its tables with one commit, and one sync,
// instead of one per statement. Deferred, so opening a database whose tables exist takes no write
// lock.
auto exec_as_one(Db& db, std::string_view sql) -> decltype(db.exec(sql)) {
    if (auto begun = db.exec("BEGIN"); !begun) return begun;
    auto done = db.exec(sql);
    if (!done) {
        (void)db.exec("ROLLBACK");
        return done;
    }
    auto committed = db.exec("COMMIT");
    if (!committed) (void)db.exec("ROLLBACK");
    return committed;
}

}  // namespace

SqliteResult<void> apply_schema(Db& db, const Schema& schema) {
    if (schema.tables.empty() && schema.migrations.empty() && schema.indexes.empty()) return {};
    // Unsynced, as a whole: a power loss can only take away the last of its steps, which leaves
    // the file as a crash part-way through would, and the next open applies them again.
    const Db::UnsyncedWrites unsynced(db);
    auto missing = [&db](const Migration& m) {
        // A column the table already has (made with it, or added before) costs no ALTER, which
        // rewrites the schema and parses it again: a new file's tables come with their columns.
        return m.run || !db.has_column(m.table, m.column.substr(0, m.column.find_first_of(" \t\n")));
    };
    // Tables, added columns and indexes as one transaction, so a new file gets its schema with one
    // commit; deferred, so opening a file whose schema is whole takes no write lock. A migration
    // with code of its own manages its own transaction: then each step runs alone.
    const bool as_one = std::none_of(schema.migrations.begin(), schema.migrations.end(),
                                     [](const Migration& m) { return m.run != nullptr; });
    auto fail = [&db, as_one](SqliteError e, SqliteOp op, std::string doing) {
        if (as_one) (void)db.exec("ROLLBACK");
        return std::unexpected(tagged(std::move(e), op, std::move(doing)));
    };
    auto batch = [&db, as_one](std::string_view sql) { return as_one ? db.exec(sql) : exec_as_one(db, sql); };
    if (as_one)
        if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(tagged(std::move(begun.error()), SqliteOp::Tables, "schema"));
    if (auto r = batch(schema.tables); !r) return fail(std::move(r.error()), SqliteOp::Tables, "schema");
    for (const auto& m : schema.migrations) {
        if (!missing(m)) continue;
        if (auto r = m.run ? m.run(db) : db.add_column(m.table, m.column); !r) {
            auto what = m.run ? std::string(m.name) : fmt::format("ALTER TABLE {} ADD COLUMN {}", m.table, m.column);
            return fail(std::move(r.error()), SqliteOp::Migration, std::move(what));
        }
    }
    if (!schema.indexes.empty())
        if (auto r = batch(schema.indexes); !r) return fail(std::move(r.error()), SqliteOp::Indexes, "indexes");
    if (as_one)
        if (auto r = db.exec("COMMIT"); !r) return fail(std::move(r.error()), SqliteOp::Tables, "commit of the schema");
    return {};
}

SqliteResult<Db> SqliteStore::open_db(const std::filesystem::path& path, const Schema& schema) {
    auto db = Db::open(path);
    if (!db) return db;
    if (auto r = apply_schema(*db, schema); !r) return std::unexpected(std::move(r.error()));
    return db;
}

namespace detail {

PoolSlots::PoolSlots(std::size_t size, std::size_t open, std::function<void()> on_stall)
    : states_(size, State::Closed), on_stall_(std::move(on_stall)) {
    std::fill_n(states_.begin(), std::min(open, size), State::Free);
}

std::optional<PoolSlots::Lease> PoolSlots::acquire(std::optional<Clock::time_point> deadline) {
    constexpr auto STALL = std::chrono::seconds(1);
    std::unique_lock lock(mu_);
    auto stall_at = Clock::now() + STALL;
    for (;;) {
        if (auto free = std::find(states_.begin(), states_.end(), State::Free); free != states_.end()) {
            *free = State::Lent;
            return Lease{static_cast<std::size_t>(free - states_.begin()), false};
        }
        if (auto closed = std::find(states_.begin(), states_.end(), State::Closed); closed != states_.end()) {
            *closed = State::Lent;
            return Lease{static_cast<std::size_t>(closed - states_.begin()), true};
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return std::nullopt;
        if (now >= stall_at) {
            stall_at = now + STALL;
            if (on_stall_) {
                lock.unlock();
                on_stall_();
                lock.lock();
                continue;
            }
        }
        freed_.wait_until(lock, deadline ? std::min(*deadline, stall_at) : stall_at);
    }
}

void PoolSlots::release(std::size_t index) {
    {
        std::lock_guard lock(mu_);
        states_[index] = State::Free;
    }
    freed_.notify_one();
}

void PoolSlots::unusable(std::size_t index) {
    std::lock_guard lock(mu_);
    states_[index] = State::Unusable;
}

namespace {

SqliteResult<void> set_up_connection(Db& db, std::string_view connection_sql) {
    if (connection_sql.empty()) return {};
    if (auto r = db.exec(connection_sql); !r)
        return std::unexpected(tagged(std::move(r.error()), SqliteOp::Exec, "connection setup"));
    return {};
}

}  // namespace

SqliteResult<PoolStart> open_pool_start(const std::filesystem::path& path, const Schema& schema,
                                        std::string_view connection_sql) {
    auto db = Db::open(path);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto r = set_up_connection(*db, connection_sql); !r) return std::unexpected(std::move(r.error()));
    if (auto r = apply_schema(*db, schema); !r) return std::unexpected(std::move(r.error()));
    return PoolStart{std::move(*db), path, std::string(connection_sql)};
}

SqliteResult<Db> open_pool_connection(const PoolStart& start) {
    auto db = Db::open(start.path);
    if (!db) return db;
    if (auto r = set_up_connection(*db, start.connection_sql); !r) return std::unexpected(std::move(r.error()));
    return db;
}

void report_unusable_connection(const std::filesystem::path& path, const SqliteError& error) {
    log::warn(SQLITE_STORE_TARGET, "Another connection to {} could not be opened; going on with fewer: {}", path.string(),
              error.to_string());
}

}  // namespace detail

SqliteResult<CachedStatement> SqliteStore::Conn::statement(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        auto st = db_.prepare(sql);
        if (!st) return std::unexpected(std::move(st.error()));
        it = cache_.emplace(std::string(sql), std::move(*st)).first;
    } else {
        it->second.reset();
    }
    return CachedStatement(it->second);
}

}  // namespace vellomar::core
