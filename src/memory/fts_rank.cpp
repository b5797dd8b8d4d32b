/*
 * Adds a ranking function to FTS5 and finds the API pointer needed for that. FTS5 calls
 * phrase_rank for a matching row; it scores the row from its hits and its length against the
 * average length.
 */
#include "memory/fts_rank.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <string>

namespace vellomar::memory {

namespace {

// bm25's constants, so the order matches FTS5's own ranking of a one-phrase query.
constexpr double K1 = 1.2;
constexpr double B = 0.75;

// The scoped words are the one indexed column of memories_fts (content, agent_id, memory_id and
// agent_key are stored, not indexed).
constexpr int CONTENT_COLUMN = 4;

void phrase_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
    // The average needs table-wide totals, so it is computed on the first row and kept as
    // auxiliary data for the rest of the query.
    auto* avgdl = static_cast<double*>(api->xGetAuxdata(fts, 0));
    if (!avgdl) {
        sqlite3_int64 rows = 0, tokens = 0;
        int rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, CONTENT_COLUMN, &tokens);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        // The fallback of 1.0 keeps the division by the average below valid.
        avgdl = new double(rows > 0 && tokens > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1.0);
        // FTS5 runs the deleter itself when this call fails, so a delete here would free the value
        // twice.
        if (api->xSetAuxdata(fts, avgdl, [](void* p) { delete static_cast<double*>(p); }) != SQLITE_OK) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    int length = 0;
    int hits = 0;
    int instances = 0;
    int rc = api->xColumnSize(fts, CONTENT_COLUMN, &length);
    if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (column == CONTENT_COLUMN) ++hits;
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    const double f = hits;
    // One hit in a row of average length gives norm 1 and a score of -1. At twice the average,
    // norm is 1.75 and the score about -0.71, which sorts later.
    const double norm = 1.0 - B + B * static_cast<double>(length) / *avgdl;
    // Negative like bm25, so ascending order is best first.
    sqlite3_result_double(ctx, -(f * (K1 + 1.0)) / (f + K1 * norm));
}

}  // namespace

fts5_api* fts5_api_of(core::Db& db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    // FTS5 writes its API address through this pointer during the step. The type string must match
    // exactly, or api stays null.
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

// The registration belongs to this connection, so each connection needs it before a query there
// uses the function.
Result<void> register_phrase_rank(core::Db& db) {
    sqlite3* raw = db.raw();
    fts5_api* api = fts5_api_of(db);
    if (!api) return core::fail(core::Error::memory("FTS5 is not available"));
    const std::string name(PHRASE_RANK_FUNCTION);
    if (api->xCreateFunction(api, name.c_str(), nullptr, phrase_rank, nullptr) != SQLITE_OK) {
        return core::fail(core::Error::memory(
            core::sqlite_error(raw, core::SqliteOp::Exec, "cannot register the memory rank function").to_string()));
    }
    return {};
}

}  // namespace vellomar::memory
