/*
 * Turns text into agent-prefixed words for storing and matching, and moves older full-text tables
 * over to such words. The string builders share one path: agent_key gives the prefix, split fills
 * a reused word list, and append_scoped joins the two. Rows and queries therefore fold alike.
 * rebuild_scoped runs document over the rows it copies, in short transactions, until a batch comes
 * back short.
 */
#include "memory/scoped_terms.hpp"

#include "core/log.hpp"
#include "memory/fts_query.hpp"
#include "memory/fts_rank.hpp"
#include "memory/text.hpp"

#include <sqlite3.h>

#include <mutex>
#include <vector>

namespace vellomar::memory {

struct ScopedTerms::Impl {
    fts5_tokenizer api{};
    Fts5Tokenizer* tokenizer = nullptr;
    // unicode61 folds into a buffer of its instance: one caller at a time.
    std::mutex mutex;
    // Reused from call to call. split returns a reference to it, so a caller must keep the mutex
    // until it has finished reading the words.
    std::vector<std::string> words;

    ~Impl() {
        if (tokenizer) api.xDelete(tokenizer);
    }

    // The words of the text, in order, as the tokenizer folds them.
    const std::vector<std::string>& split(std::string_view text) {
        // Cleared before the empty test, so an empty text cannot return the words of the previous
        // call.
        words.clear();
        if (text.empty()) return words;
        // The C callback cannot capture, so the word list travels through ctx. A token comes with
        // its length and must not be read as a NUL-terminated string.
        auto collect = [](void* ctx, int, const char* token, int size, int, int) {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<std::size_t>(size));
            return SQLITE_OK;
        };
        // Text longer than an int can say is cut: no memory comes near it.
        const int size = static_cast<int>(std::min<std::size_t>(text.size(), 0x7FFFFFFF));
        (void)api.xTokenize(tokenizer, &words, FTS5_TOKENIZE_DOCUMENT, text.data(), size, collect);
        return words;
    }
};

ScopedTerms::ScopedTerms(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScopedTerms::ScopedTerms(ScopedTerms&&) noexcept = default;
ScopedTerms& ScopedTerms::operator=(ScopedTerms&&) noexcept = default;
ScopedTerms::~ScopedTerms() = default;

Result<ScopedTerms> ScopedTerms::create(core::Db& db) {
    fts5_api* api = fts5_api_of(db);
    if (!api) return core::fail(core::Error::memory("FTS5 is not available"));
    auto impl = std::make_unique<Impl>();
    void* context = nullptr;
    // The lookup fills impl->api, whose xCreate is called next, so the order matters. No arguments
    // means unicode61's defaults, under which '_' separates words: "foo_bar" becomes two words,
    // each prefixed on its own.
    if (api->xFindTokenizer(api, "unicode61", &context, &impl->api) != SQLITE_OK ||
        impl->api.xCreate(context, nullptr, 0, &impl->tokenizer) != SQLITE_OK) {
        return core::fail(core::Error::memory("the unicode61 tokenizer is not available"));
    }
    return ScopedTerms(std::move(impl));
}

namespace {

constexpr std::string_view SCOPED_TERMS_TARGET = "vellomar_memory::engine";

// About 50 ms of work for memories: short against the 5-second busy timeout of other writers.
constexpr std::int64_t REBUILD_BATCH = 2000;

// No space follows an opening quote. With the key k61, the words "e" and "mail" after a quote give
// "k61_e k61_mail.
void append_scoped(std::string& out, const std::string& key, const std::vector<std::string>& words) {
    for (const auto& w : words) {
        if (!out.empty() && out.back() != '"') out += ' ';
        out += key;
        out += '_';
        out += w;
    }
}

}  // namespace

std::string ScopedTerms::document(std::string_view agent_id, std::string_view text) {
    const auto key = agent_key(agent_id);
    std::lock_guard lock(impl_->mutex);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    append_scoped(out, key, impl_->split(text));
    return out;
}

std::optional<std::string> ScopedTerms::phrase(std::string_view agent_id, std::string_view text) {
    const auto key = agent_key(agent_id);
    std::lock_guard lock(impl_->mutex);
    const auto& words = impl_->split(text);
    if (words.empty()) return std::nullopt;
    // Scoped words hold only letters, digits and '_': nothing inside the quotes can end them.
    std::string out = "\"";
    append_scoped(out, key, words);
    out += '"';
    return out;
}

std::string ScopedTerms::all_words(std::string_view agent_id, std::string_view text) {
    const auto key = agent_key(agent_id);
    std::lock_guard lock(impl_->mutex);
    std::string out;
    // FTS5 joins neighbouring phrases with an implicit AND. For the key k61, e-mail -- bob gives
    // "k61_e k61_mail" "k61_bob"; the piece "--" holds no word and is left out.
    for (auto piece : split_whitespace(text)) {
        const auto& words = impl_->split(piece);
        if (words.empty()) continue;
        if (!out.empty()) out += ' ';
        out += '"';
        append_scoped(out, key, words);
        out += '"';
    }
    return out;
}

core::SqliteResult<void> rebuild_scoped(core::Db& db, const ScopedRebuild& spec) {
    if (db.has_column(spec.table, "terms")) return {};
    auto terms = ScopedTerms::create(db);
    if (!terms) {
        return std::unexpected(core::SqliteError{.code = SQLITE_ERROR, .message = terms.error().to_string(),
                                                 .op = core::SqliteOp::Migration, .doing = "scoped full-text words"});
    }
    const auto scoped = fmt::format("{}_scoped", spec.table);
    // Rows are copied in rising rowid order under their source rowid, so the highest rowid in the
    // new table is the point to go on from. An empty table gives 0, the start.
    const auto progress_sql = fmt::format("SELECT IFNULL(MAX(rowid), 0) FROM {}", scoped);
    const auto swap_sql = fmt::format("DROP TABLE IF EXISTS {0}; ALTER TABLE {1} RENAME TO {0};", spec.table, scoped);
    for (bool first = true;; first = false) {
        core::Db::Transaction tx(db);
        if (!tx.ok()) return std::unexpected(*tx.error());
        // Another process may have finished while this one waited for the write lock.
        if (db.has_column(spec.table, "terms")) return tx.commit();
        if (first) log::info(SCOPED_TERMS_TARGET, "Rebuilding the full-text index {} with per-agent words", spec.table);
        if (auto r = db.exec(spec.create); !r) return r;
        auto progress = db.prepare(progress_sql);
        if (!progress) return std::unexpected(progress.error());
        auto stepped = progress->step();
        if (!stepped) return std::unexpected(stepped.error());
        const std::int64_t done = progress->column_int(0);
        // The statement has given its row but has not run to its end. Resetting it closes the read
        // on the scoped table before the swap changes the tables.
        progress->reset();

        auto source = db.prepare(spec.source);
        if (!source) return std::unexpected(source.error());
        auto insert = db.prepare(spec.insert);
        if (!insert) return std::unexpected(insert.error());
        source->bind_all(done, REBUILD_BATCH);
        std::int64_t rows = 0;
        for (;;) {
            auto row = source->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const auto agent = source->column_text(1);
            const auto text = source->column_text(2);
            insert->bind_all(source->column_int(0), agent, text, source->column_text(3), terms->document(agent, text));
            if (auto r = insert->run(); !r) return r;
            ++rows;
        }
        source->reset();
        // A short batch means the source is used up: 4500 rows take batches of 2000, 2000 and 500,
        // while exactly 4000 rows need a third, empty one. The swap shares the last batch's
        // transaction, so other connections see either the old table or the complete new one.
        if (rows < REBUILD_BATCH) {
            if (auto r = db.exec(swap_sql); !r) return r;
            return tx.commit();
        }
        if (auto r = tx.commit(); !r) return r;
    }
}

}  // namespace vellomar::memory
