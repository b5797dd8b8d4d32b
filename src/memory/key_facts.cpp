// The key-fact store of the engine: facts about a user, found again by their words.
#include "core/uuid.hpp"
#include "memory/fts_query.hpp"
#include "memory/scoped_terms.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <limits>
#include <fmt/core.h>

namespace vellomar::memory {

namespace {

// row_to_fact reads these by position, so the order here and there must change together. A query
// using this list must alias key_facts as k.
constexpr std::string_view FACT_COLUMNS =
    "k.id, k.agent_id, k.fact, k.channel, k.chat_id, k.source_session, k.timestamp, k.access_count";

// Facts are all-or-nothing: a NULL text or a count outside 0..2^32-1 fails the whole read.
Result<KeyFact> row_to_fact(const core::Statement& row) {
    KeyFact f;
    // In the order of FACT_COLUMNS. Two swapped pointers would still compile and would silently
    // put one field's text into another.
    std::string* texts[] = {&f.id, &f.agent_id, &f.fact, &f.channel, &f.chat_id, &f.source_session, &f.timestamp};
    for (int i = 0; i < 7; ++i) {
        auto text = row.column_opt_text(i);
        if (!text) return core::fail(core::Error::memory(fmt::format("key fact column {} is NULL", i)));
        *texts[i] = std::move(*text);
    }
    auto count = row.column_opt_int(7);
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would come out
    // as 0.
    if (!count || *count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
        return core::fail(core::Error::memory("key fact access_count is not an unsigned 32-bit count"));
    }
    f.access_count = static_cast<std::uint32_t>(*count);
    return f;
}

using Conn = core::SqliteStore::Conn;

// "<what>: <SQLite's text>", the memory error of a failed key-fact operation.
auto wrapped(std::string_view what) {
    // The returned function holds only a view of the text, so pass a literal or something that
    // outlives the function.
    return [what](const core::SqliteError& e) { return core::Error::memory(fmt::format("{}: {}", what, e.to_string())); };
}

// The join works by rowid, which store_fact gives to both rows. A fact without a full-text row is
// not found here. FTS5 puts the better match at the lower rank, so ascending order gives the best
// first.
const std::string& fact_search_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM key_facts k JOIN key_facts_fts f ON f.rowid = k.rowid "
        "WHERE k.agent_id = ?1 AND key_facts_fts MATCH ?2 ORDER BY rank LIMIT ?3",
        FACT_COLUMNS);
    return sql;
}

// The chat is filtered inside the query, before LIMIT, so better matches from other chats cannot
// use up the limit. The first three parameters are those of fact_search_sql; the chat's two come
// after them.
const std::string& chat_fact_search_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM key_facts k JOIN key_facts_fts f ON f.rowid = k.rowid "
        "WHERE k.agent_id = ?1 AND key_facts_fts MATCH ?2 AND k.channel = ?4 AND k.chat_id = ?5 ORDER BY rank LIMIT ?3",
        FACT_COLUMNS);
    return sql;
}

// Timestamps are ordered as text. That is newest first as long as the rows share one RFC 3339 form
// in UTC, which is how store_fact writes them.
const std::string& recent_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM key_facts k WHERE k.agent_id = ?1 ORDER BY k.timestamp DESC LIMIT ?2", FACT_COLUMNS);
    return sql;
}

// The limit stays ?2 as in recent_sql, so the chat is ?3 and ?4 here but ?4 and ?5 in the word
// search. The binds must follow each.
const std::string& chat_recent_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM key_facts k WHERE k.agent_id = ?1 AND k.channel = ?3 AND k.chat_id = ?4 "
        "ORDER BY k.timestamp DESC LIMIT ?2",
        FACT_COLUMNS);
    return sql;
}

}  // namespace

// Returns the new fact's id. Nothing here looks for an earlier copy, so storing the same fact
// twice gives two ids.
Result<std::string> SqliteMemoryEngine::store_fact(std::string_view agent_id, std::string_view fact,
                                                   std::string_view channel, std::string_view chat_id,
                                                   std::string_view source_session) {
    const auto id = core::uuid_v4();
    const auto wrap = wrapped("store_fact");
    return store_.with([&](Conn& conn) -> Result<std::string> {
        auto insert = conn.statement(
            "INSERT INTO key_facts (id, agent_id, fact, channel, chat_id, source_session, timestamp) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!insert) return core::fail(wrap(insert.error()));
        // Both inserts share one transaction, so the fact and its full-text row become visible
        // together. wrap is passed along so that the transaction's own failures also read as
        // store_fact errors.
        return conn.transaction(
            [&]() -> Result<std::string> {
                (*insert)->bind_all(id, agent_id, fact, channel, chat_id, source_session,
                                    core::to_rfc3339(core::now_utc()));
                // Must run before the full-text insert, which takes its rowid from
                // last_insert_rowid(). That is this row only until the next insert, and a wrong
                // rowid would join the words to another fact.
                if (auto r = (*insert)->run(); !r) return core::fail(wrap(r.error()));
                // Without its full-text row the fact is still found through the newest-facts
                // fallback, so a failure here does not cost the fact.
                if (auto fts = conn.statement("INSERT INTO key_facts_fts (rowid, fact, terms) VALUES (?1, ?2, ?3)")) {
                    (void)(*fts)->bind_all(conn.db().last_insert_rowid(), fact, terms_->document(agent_id, fact)).run();
                }
                return id;
            },
            wrap);
    });
}

// No chat means all chats of the agent, including facts stored without one.
Result<std::vector<KeyFact>> SqliteMemoryEngine::search_facts(std::string_view agent_id, std::string_view query,
                                                              std::uint32_t limit) {
    return search_facts_in(agent_id, std::nullopt, query, limit);
}

Result<std::vector<KeyFact>> SqliteMemoryEngine::search_chat_facts(std::string_view agent_id, const FactChat& chat,
                                                                   std::string_view query, std::uint32_t limit) {
    // A fact stored without its chat belongs to nobody we can name: no chat is given it.
    if (chat.chat_id.empty()) return std::vector<KeyFact>{};
    return search_facts_in(agent_id, chat, query, limit);
}

// Searches by words first and falls back to the newest facts of the same scope. A returned fact
// therefore need not contain a word of the query.
Result<std::vector<KeyFact>> SqliteMemoryEngine::search_facts_in(std::string_view agent_id, const std::optional<FactChat>& chat,
                                                                 std::string_view query, std::uint32_t limit) {
    // Chat text never reaches FTS5 as query syntax: each word is its own quoted term, under the
    // agent's key, so only the agent's own facts are read.
    const auto terms = terms_->all_words(agent_id, query);
    return store_.with([&](Conn& conn) -> Result<std::vector<KeyFact>> {
        if (!terms.empty()) {
            auto st = conn.statement(chat ? chat_fact_search_sql() : fact_search_sql());
            if (!st) return core::fail(wrapped("search_facts prepare")(st.error()));
            if (chat)
                (*st)->bind_all(agent_id, terms, static_cast<std::int64_t>(limit), chat->channel, chat->chat_id);
            else
                (*st)->bind_all(agent_id, terms, static_cast<std::int64_t>(limit));
            // bind_all is not checked where it is called: a failed bind comes out of collect with
            // op Bind, and is told apart here from a failure while reading rows.
            auto facts = core::collect(**st, row_to_fact, [](const core::SqliteError& e) {
                return e.op == core::SqliteOp::Bind ? wrapped("search_facts query")(e) : memory_error(e);
            });
            // A failed search is returned as a failure. Only one that ran and found nothing goes
            // on to the fallback.
            if (!facts || !facts->empty()) return facts;
        }
        // Reuses the connection already held. Calling get_recent_facts here would enter
        // store_.with a second time from inside it.
        return recent_facts_locked(conn, agent_id, chat, limit);
    });
}

Result<std::vector<KeyFact>> SqliteMemoryEngine::get_recent_facts(std::string_view agent_id, std::uint32_t limit) {
    return store_.with([&](Conn& conn) { return recent_facts_locked(conn, agent_id, std::nullopt, limit); });
}

// Call only from inside store_.with, with the connection it gave. It is shared by get_recent_facts
// and the search fallback.
Result<std::vector<KeyFact>> SqliteMemoryEngine::recent_facts_locked(Conn& conn, std::string_view agent_id,
                                                                     const std::optional<FactChat>& chat, std::uint32_t limit) {
    auto st = conn.statement(chat ? chat_recent_sql() : recent_sql());
    if (!st) return core::fail(memory_error(st.error()));
    if (chat)
        (*st)->bind_all(agent_id, static_cast<std::int64_t>(limit), chat->channel, chat->chat_id);
    else
        (*st)->bind_all(agent_id, static_cast<std::int64_t>(limit));
    return core::collect(**st, row_to_fact, memory_error);
}

// The count is raised inside one UPDATE, so there is no separate read that could go stale. An
// unknown id changes no row and still succeeds.
Result<void> SqliteMemoryEngine::bump_fact_access(std::string_view fact_id) {
    return store_.with([&](Conn& conn) -> Result<void> {
        const auto wrap = wrapped("bump_fact_access");
        auto st = conn.statement("UPDATE key_facts SET access_count = access_count + 1 WHERE id = ?1");
        if (!st) return core::fail(wrap(st.error()));
        if (auto r = (*st)->bind(1, fact_id).run(); !r) return core::fail(wrap(r.error()));
        return {};
    });
}

}  // namespace vellomar::memory
