/*
 * Keeps a SQLite full-text index beside the wiki's pages. A full rebuild empties both tables and
 * refills them from a scan of the page files, while the two sync calls replace or delete the rows
 * of one page. They all open the database anew through WikiFts::open, which also creates the
 * tables, and page rows are written in one place, upsert_in. The page files are the source, so a
 * rebuild can restore what the index has lost.
 */
#include "memory/wiki/wiki_store.hpp"

#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/utf8.hpp"
#include "memory/wiki/page_scan.hpp"

#include <fmt/core.h>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view WIKI_FTS_TARGET = "vellomar_memory::wiki";

// Both tables are meant to hold one row per page, keyed by path. In wiki_fts, layer and trust are
// UNINDEXED: stored with the row but not matched by a search. IF NOT EXISTS leaves a table that is
// already there as it is, so a column changed in this text does not reach an existing _wiki.db.
constexpr std::string_view FTS_TABLES = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS wiki_fts USING fts5(path, title, body, tags, layer UNINDEXED, trust UNINDEXED, tokenize='unicode61');
CREATE TABLE IF NOT EXISTS wiki_meta (
    path TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    layer TEXT NOT NULL DEFAULT 'deep',
    trust REAL NOT NULL DEFAULT 0.5,
    updated TEXT NOT NULL
);
)sql";

constexpr core::Schema FTS_SCHEMA{FTS_TABLES};

Error fts_error(std::string_view step, const core::SqliteError& e) { return Error::memory(fmt::format("{}: {}", step, e.message)); }

// The side index of one wiki, _wiki.db: written, cleared and rebuilt, never queried by the
// program. One connection per operation.
class WikiFts : public core::SqliteStore {
public:
    using core::SqliteStore::SqliteStore;

    static Result<std::unique_ptr<WikiFts>> open(const fs::path& wiki_root) {
        const auto file = wiki_root / "_wiki.db";
        // symlink_status looks at the link itself rather than its target, and reports a missing
        // file as no link, so a wiki without an index yet gets past this check.
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(file, ec)))  // a link would carry the writes out of the wiki
            return fail(Error::memory("open FTS DB: _wiki.db is a symbolic link"));
        auto db = core::Db::open(file);
        // The two cases are told apart by the start of the error's text, so rewording it in
        // core::Db changes which message comes out here. The call fails either way.
        if (!db) {
            // The file opened but its first statement failed: the file is no database.
            const bool opened = !db.error().doing.starts_with("cannot open database");
            return fail(fts_error(opened ? "init FTS schema" : "open FTS DB", db.error()));
        }
        if (auto r = core::apply_schema(*db, FTS_SCHEMA); !r) return fail(fts_error("init FTS schema", r.error()));
        return std::make_unique<WikiFts>(std::move(*db));
    }

    Result<void> upsert(std::string_view path, std::string_view text) {
        return with([&](Conn& c) { return upsert_in(c, path, text); });
    }

    // SQLite treats a DELETE that matches nothing as success, so a page that was never indexed
    // gives no error.
    Result<void> remove(std::string_view path) {
        return with([&](Conn& c) -> Result<void> {
            auto del = c.statement("DELETE FROM wiki_fts WHERE path = ?1");
            if (!del) return fail(fts_error("fts delete", del.error()));
            if (auto r = (*del)->bind(1, path).run(); !r) return fail(fts_error("fts delete", r.error()));
            auto meta = c.statement("DELETE FROM wiki_meta WHERE path = ?1");
            if (!meta) return fail(fts_error("meta delete", meta.error()));
            if (auto r = (*meta)->bind(1, path).run(); !r) return fail(fts_error("meta delete", r.error()));
            return {};
        });
    }

    // One transaction: a thousand pages are one commit instead of three thousand, and a rebuild
    // that fails part-way leaves the previous index in place.
    Result<std::size_t> rebuild(const fs::path& wiki_root) {
        return with([&](Conn& c) {
            auto work = [&]() -> Result<std::size_t> {
                // Emptying both tables first drops the rows of pages that are gone from disk. It
                // has to stay inside work, and so inside the transaction; moved out, a failed
                // rebuild would leave an empty index.
                if (auto r = c.db().exec("DELETE FROM wiki_fts; DELETE FROM wiki_meta;"); !r) return fail(fts_error("fts clear", r.error()));
                std::size_t count = 0;
                for (const auto& [path, page] : scan_pages(wiki_root)) {
                    if (auto r = upsert_in(c, path, page->text()); !r) return std::unexpected(r.error());
                    ++count;
                }
                return count;
            };
            return c.transaction(work, [](const core::SqliteError& e) { return fts_error("fts rebuild", e); });
        });
    }

private:
    // Writes on a connection the caller already holds, which lets upsert and rebuild share it. The
    // trust stored here is the one written in the page text, not the learned value of the trust
    // store.
    static Result<void> upsert_in(Conn& c, std::string_view path, std::string_view text) {
        const auto title = read_title(text, path);
        const auto body = extract_body(text);
        std::string tags;
        for (const auto& t : extract_string_list(text, "tags")) {
            if (!tags.empty()) tags += ", ";
            tags += t;
        }
        const auto layer = std::string(to_string(read_layer(text)));
        const double trust = static_cast<double>(read_trust(text));
        // This becomes wiki_meta.updated: the moment of indexing, not the page's own date.
        const auto now = core::to_rfc3339(core::now_utc());
        // An FTS5 table has no unique key, so an insert alone would leave a second row for the
        // path; the old one goes first. In wiki_meta path is the primary key, and INSERT OR
        // REPLACE does the same in one statement.
        auto del = c.statement("DELETE FROM wiki_fts WHERE path = ?1");
        if (!del) return fail(fts_error("fts delete", del.error()));
        if (auto r = (*del)->bind(1, path).run(); !r) return fail(fts_error("fts delete", r.error()));
        auto ins = c.statement("INSERT INTO wiki_fts (path, title, body, tags, layer, trust) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!ins) return fail(fts_error("fts insert", ins.error()));
        if (auto r = (*ins)->bind_all(path, title, body, tags, layer, trust).run(); !r) return fail(fts_error("fts insert", r.error()));
        auto meta = c.statement("INSERT OR REPLACE INTO wiki_meta (path, title, layer, trust, updated) VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!meta) return fail(fts_error("meta upsert", meta.error()));
        if (auto r = (*meta)->bind_all(path, title, layer, trust, now).run(); !r) return fail(fts_error("meta upsert", r.error()));
        return {};
    }
};

}  // namespace

Result<std::size_t> WikiStore::rebuild_fts() const {
    auto fts = WikiFts::open(wiki_dir_);
    if (!fts) return std::unexpected(fts.error());
    auto count = (*fts)->rebuild(wiki_dir_);
    if (count) log::emit(log::Level::Info, WIKI_FTS_TARGET, "FTS index rebuilt", {{"count", std::to_string(*count)}});
    return count;
}

// Returns nothing, so the caller is not told of a failure: a failed write is logged as a warning,
// and a failed open just ends the call. rebuild_fts, by contrast, returns its errors.
void WikiStore::fts_sync_upsert(const fs::path& wiki_root, std::string_view page_path, std::string_view page_text) {
    auto fts = WikiFts::open(wiki_root);
    if (!fts) return;
    if (auto r = (*fts)->upsert(page_path, page_text); !r)
        log::emit(log::Level::Warn, WIKI_FTS_TARGET, fmt::format("FTS sync upsert failed: {}", r.error().to_string()), {{"page", std::string(page_path)}});
}

void WikiStore::fts_sync_remove(const fs::path& wiki_root, std::string_view page_path) {
    auto fts = WikiFts::open(wiki_root);
    if (!fts) return;
    if (auto r = (*fts)->remove(page_path); !r)
        log::emit(log::Level::Warn, WIKI_FTS_TARGET, fmt::format("FTS sync remove failed: {}", r.error().to_string()), {{"page", std::string(page_path)}});
}

}  // namespace vellomar::memory::wiki
