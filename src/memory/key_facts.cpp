// The key-fact store of the engine: facts about a user, found again by their words.
#include "core/uuid.hpp"
#include "memory/fts_query.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <limits>

namespace vellomar::memory {

namespace {

constexpr std::string_view FACT_COLUMNS =
    "k.id, k.agent_id, k.fact, k.channel, k.chat_id, k.source_session, k.timestamp, k.access_count";

// Facts are all-or-nothing: a NULL text or a count outside 0..2^32-1 fails the whole read.
Result<KeyFact> row_to_fact(const core::Statement& row) {
    KeyFact f;
    std::string* texts[] = {&f.id, &f.agent_id, &f.fact, &f.channel, &f.chat_id, &f.source_session, &f.timestamp};
    for (int i = 0; i < 7; ++i) {
        auto text = row.column_opt_text(i);
        if (!text) return core::fail(core::Error::memory(fmt::format("key fact column {} is NULL", i)));
        *texts[i] = std::move(*text);
    }
    auto count = row.column_opt_int(7);
    if (!count || *count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
        return core::fail(core::Error::memory("key fact access_count is not an unsigned 32-bit count"));
    }
    f.access_count = static_cast<std::uint32_t>(*count);
    return f;
}

Result<std::vector<KeyFact>> collect_facts(core::Statement& st) {
    std::vector<KeyFact> out;
    for (;;) {
        auto row = st.step();
        if (!row) return core::fail(row.error());
        if (!*row) return out;
        auto fact = row_to_fact(st);
        if (!fact) return core::fail(fact.error());
        out.push_back(std::move(*fact));
    }
}

}  // namespace

Result<std::string> SqliteMemoryEngine::store_fact_blocking(std::string_view agent_id, std::string_view fact,
                                                            std::string_view channel, std::string_view chat_id,
                                                            std::string_view source_session) {
    std::lock_guard lock(mu_);
    auto wrap = [](const core::Error& e) { return core::Error::memory(fmt::format("store_fact: {}", e.detail())); };
    const auto id = core::uuid_v4();
    core::Db::Transaction tx(db_);
    if (!tx.ok()) return core::fail(wrap(*tx.error()));
    auto insert = db_.prepare(
        "INSERT INTO key_facts (id, agent_id, fact, channel, chat_id, source_session, timestamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return core::fail(wrap(insert.error()));
    insert->bind_all(id, agent_id, fact, channel, chat_id, source_session, core::to_rfc3339(core::now_utc()));
    if (auto r = insert->run(); !r) return core::fail(wrap(r.error()));
    // Without its full-text row the fact is still found through the newest-facts fallback, so a
    // failure here does not cost the fact.
    if (auto fts = db_.prepare("INSERT INTO key_facts_fts (rowid, fact) VALUES (?1, ?2)")) {
        fts->bind_all(db_.last_insert_rowid(), fact);
        (void)fts->run();
    }
    if (auto r = tx.commit(); !r) return core::fail(wrap(r.error()));
    return id;
}

Result<std::vector<KeyFact>> SqliteMemoryEngine::search_facts_blocking(std::string_view agent_id,
                                                                       std::string_view query, std::uint32_t limit) {
    std::lock_guard lock(mu_);
    // Chat text never reaches FTS5 as query syntax: each word is its own quoted term.
    const auto terms = all_words_query(query);
    if (!terms.empty()) {
        auto st = db_.prepare(fmt::format(
            "SELECT {} FROM key_facts k JOIN key_facts_fts f ON f.rowid = k.rowid "
            "WHERE k.agent_id = ?1 AND key_facts_fts MATCH ?2 ORDER BY rank LIMIT ?3",
            FACT_COLUMNS));
        if (!st) return core::fail(core::Error::memory(fmt::format("search_facts prepare: {}", st.error().detail())));
        st->bind_all(agent_id, terms, static_cast<std::int64_t>(limit));
        auto facts = collect_facts(*st);
        if (!facts) {
            if (facts.error().detail().starts_with("sqlite bind failed")) {
                return core::fail(core::Error::memory(fmt::format("search_facts query: {}", facts.error().detail())));
            }
            return facts;
        }
        if (!facts->empty()) return facts;
    }
    return recent_facts_locked(agent_id, limit);
}

Result<std::vector<KeyFact>> SqliteMemoryEngine::get_recent_facts_blocking(std::string_view agent_id,
                                                                           std::uint32_t limit) {
    std::lock_guard lock(mu_);
    return recent_facts_locked(agent_id, limit);
}

Result<std::vector<KeyFact>> SqliteMemoryEngine::recent_facts_locked(std::string_view agent_id, std::uint32_t limit) {
    auto st = db_.prepare(fmt::format("SELECT {} FROM key_facts k WHERE k.agent_id = ?1 ORDER BY k.timestamp DESC LIMIT ?2",
                                      FACT_COLUMNS));
    if (!st) return core::fail(st.error());
    st->bind_all(agent_id, static_cast<std::int64_t>(limit));
    return collect_facts(*st);
}

Result<void> SqliteMemoryEngine::bump_fact_access_blocking(std::string_view fact_id) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare("UPDATE key_facts SET access_count = access_count + 1 WHERE id = ?1");
    if (!st) return core::fail(core::Error::memory(fmt::format("bump_fact_access: {}", st.error().detail())));
    st->bind(1, fact_id);
    if (auto r = st->run(); !r) {
        return core::fail(core::Error::memory(fmt::format("bump_fact_access: {}", r.error().detail())));
    }
    return {};
}

}  // namespace vellomar::memory
