// The words of a memory or key fact as the full-text index holds them: each word the tokenizer
// finds, prefixed with its agent's key ("k<hex of the id>_word"). A frequent word then has one
// short list of rows per agent instead of one list over every agent, so a search reads only its
// agent's rows however common its words are. Splitting uses SQLite's own unicode61 tokenizer, so
// a scoped word is exactly the word a plain index would hold; the tables index the scoped text
// with "unicode61 tokenchars '_'", which keeps each scoped word whole.
#pragma once

#include "core/error.hpp"
#include "core/sqlite.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::memory {

// The tokenizer clause of the tables that hold scoped text.
inline constexpr std::string_view SCOPED_TOKENIZE = "tokenize=\"unicode61 tokenchars '_'\"";

class ScopedTerms {
public:
    // Finds the unicode61 tokenizer through the connection's FTS5. Safe to use from any thread.
    static Result<ScopedTerms> create(core::Db& db);
    ScopedTerms(ScopedTerms&&) noexcept;
    ScopedTerms& operator=(ScopedTerms&&) noexcept;
    ~ScopedTerms();

    // The indexed text of a row: every word of the text under the agent's key, one space apart.
    std::string document(std::string_view agent_id, std::string_view text);
    // The words of the text as one phrase (they must occur consecutively), for MATCH. None when
    // the text holds no word.
    std::optional<std::string> phrase(std::string_view agent_id, std::string_view text);
    // Every white-space separated piece of the text as its own phrase, so all must occur in any
    // order ("e-mail" stays the phrase "e mail"). Empty when the text holds no word.
    std::string all_words(std::string_view agent_id, std::string_view text);

private:
    struct Impl;
    explicit ScopedTerms(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// How to bring an older full-text table to scoped words: the rows are re-indexed from their
// source table into `<table>_scoped`, which then takes the old table's place.
struct ScopedRebuild {
    std::string_view table;   // the live table; current once it has a `terms` column
    std::string_view create;  // creates `<table>_scoped` if missing
    std::string_view source;  // rowid, agent id, text, id of the source rows after rowid ?1, at most ?2
    std::string_view insert;  // one row: ?1 rowid, ?2 agent id, ?3 text, ?4 id, ?5 scoped words
};

// Rebuilds in batches, each its own write transaction that first reads how far this or another
// process got, so a large file never holds other writers past their busy timeout and an
// interrupted rebuild goes on where it stopped.
core::SqliteResult<void> rebuild_scoped(core::Db& db, const ScopedRebuild& spec);

}  // namespace vellomar::memory
