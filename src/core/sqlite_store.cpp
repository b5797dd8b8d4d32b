#include "core/sqlite_store.hpp"

#include <fmt/core.h>

namespace vellomar::core {

namespace {

SqliteError tagged(SqliteError e, SqliteOp op, std::string doing) {
    e.op = op;
    e.doing = std::move(doing);
    return e;
}

}  // namespace

SqliteResult<void> apply_schema(Db& db, const Schema& schema) {
    if (auto r = db.exec(schema.tables); !r) return std::unexpected(tagged(std::move(r.error()), SqliteOp::Tables, "schema"));
    for (const auto& m : schema.migrations) {
        auto r = m.run ? m.run(db) : db.add_column(m.table, m.column);
        if (!r) {
            auto what = m.run ? std::string(m.name) : fmt::format("ALTER TABLE {} ADD COLUMN {}", m.table, m.column);
            return std::unexpected(tagged(std::move(r.error()), SqliteOp::Migration, std::move(what)));
        }
    }
    if (schema.indexes.empty()) return {};
    if (auto r = db.exec(schema.indexes); !r) return std::unexpected(tagged(std::move(r.error()), SqliteOp::Indexes, "indexes"));
    return {};
}

SqliteResult<Db> SqliteStore::open_db(const std::filesystem::path& path, const Schema& schema) {
    auto db = Db::open(path);
    if (!db) return db;
    if (auto r = apply_schema(*db, schema); !r) return std::unexpected(std::move(r.error()));
    return db;
}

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
