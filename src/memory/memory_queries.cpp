// The read-side queries of the engine: listing, fetching, layer search and the two numbers
// that tell an agent when to reflect or consolidate.
#include "core/log.hpp"
#include "memory/fts_query.hpp"
#include "memory/fts_rank.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <limits>

namespace vellomar::memory {

namespace {

constexpr std::string_view MEMORY_QUERIES_TARGET = "vellomar_memory::engine";

std::int64_t queries_sql_count(std::size_t n) {
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(n, max));
}

Result<std::vector<MemoryEntry>> collect_entries(core::Statement& st) {
    std::vector<MemoryEntry> out;
    for (;;) {
        auto row = st.step();
        if (!row) return core::fail(row.error());
        if (!*row) return out;
        auto entry = SqliteMemoryEngine::row_to_entry(st);
        if (!entry) return core::fail(entry.error());
        out.push_back(std::move(*entry));
    }
}

bool is_bind_failure(const core::Error& e) { return e.detail().starts_with("sqlite bind failed"); }

}  // namespace

Result<std::vector<MemoryEntry>> SqliteMemoryEngine::list_recent_blocking(std::string_view agent_id,
                                                                          std::size_t limit) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(fmt::format(
        "SELECT {} FROM memories AS m WHERE m.agent_id = ?1 ORDER BY m.timestamp DESC LIMIT ?2", MEMORY_COLUMNS));
    if (!st) return core::fail(st.error());
    st->bind_all(agent_id, queries_sql_count(limit));
    return collect_entries(*st);
}

Result<std::optional<MemoryEntry>> SqliteMemoryEngine::get_by_id_blocking(std::string_view agent_id,
                                                                           std::string_view id) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        fmt::format("SELECT {} FROM memories AS m WHERE m.id = ?1 AND m.agent_id = ?2 LIMIT 1", MEMORY_COLUMNS));
    if (!st) return core::fail(st.error());
    st->bind_all(id, agent_id);
    auto rows = collect_entries(*st);
    if (!rows) return core::fail(rows.error());
    if (rows->empty()) return std::optional<MemoryEntry>{};
    return std::optional<MemoryEntry>(std::move(rows->front()));
}

Result<std::vector<MemoryEntry>> SqliteMemoryEngine::search_layer_blocking(std::string_view agent_id,
                                                                           std::string_view query, MemoryLayer layer,
                                                                           std::size_t limit) {
    std::lock_guard lock(mu_);
    auto phrase = phrase_query(query);
    if (!phrase) return std::vector<MemoryEntry>{};
    auto st = db_.prepare(fmt::format(
        "SELECT {} FROM memories_fts AS f JOIN memories AS m ON m.id = f.memory_id "
        "WHERE f.memories_fts MATCH ?1 AND f.rank MATCH '{}()' AND f.agent_id = ?2 AND m.layer = ?3 "
        "ORDER BY f.rank LIMIT ?4",
        MEMORY_COLUMNS, PHRASE_RANK_FUNCTION));
    if (!st) return core::fail(st.error());
    st->bind_all(agent_phrase_query(agent_id, *phrase), agent_id, core::as_str(layer), queries_sql_count(limit));
    auto rows = collect_entries(*st);
    if (!rows && is_bind_failure(rows.error())) {
        log::warn(MEMORY_QUERIES_TARGET, "FTS5 layer search error: {}", rows.error().detail());
        return core::fail(core::Error::memory("Search query error"));
    }
    return rows;
}

double SqliteMemoryEngine::episodic_pressure_blocking(std::string_view agent_id, core::Timestamp since) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "SELECT COALESCE(SUM(importance), 0.0) FROM memories "
        "WHERE agent_id = ?1 AND layer = 'episodic' AND timestamp >= ?2");
    if (!st) return 0.0;
    st->bind_all(agent_id, core::to_rfc3339(since));
    auto row = st->step();
    if (!row || !*row) return 0.0;
    return st->column_double(0) / 10.0;
}

std::uint32_t SqliteMemoryEngine::semantic_conflict_count_blocking(std::string_view agent_id) {
    std::lock_guard lock(mu_);
    auto count = [&](std::string_view sql) -> std::int64_t {
        auto st = db_.prepare(sql);
        if (!st) return 0;
        st->bind(1, agent_id);
        auto row = st->step();
        if (!row || !*row) return 0;
        return st->column_int(0);
    };
    const auto semantic = count("SELECT COUNT(*) FROM memories WHERE agent_id = ?1 AND layer = 'semantic'");
    // datetime('now', ...) has a blank where the stored times have a T, so the whole calendar
    // day of the bound counts as recent.
    const auto recent_important = count(
        "SELECT COUNT(*) FROM memories WHERE agent_id = ?1 AND layer = 'episodic' AND importance >= 7.0 "
        "AND timestamp >= datetime('now', '-7 days')");
    const auto diff = recent_important - 3 * semantic;
    if (diff <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(diff, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::vector<std::string>> SqliteMemoryEngine::search_successful_conversations_blocking(
    std::string_view agent_id, std::string_view topic, std::size_t limit) {
    std::lock_guard lock(mu_);
    auto phrase = phrase_query(topic);
    if (!phrase) return std::vector<std::string>{};
    auto st = db_.prepare(
        "SELECT m.content FROM memories_fts AS f JOIN memories AS m ON m.id = f.memory_id "
        "WHERE f.memories_fts MATCH ?1 AND f.agent_id = ?2 AND m.layer = 'episodic' AND m.importance >= 5.0 "
        "ORDER BY m.timestamp DESC LIMIT ?3");
    if (!st) return core::fail(st.error());
    st->bind_all(agent_phrase_query(agent_id, *phrase), agent_id, queries_sql_count(limit));
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) {
            if (is_bind_failure(row.error())) {
                log::warn(MEMORY_QUERIES_TARGET, "FTS5 synthesis search error: {}", row.error().detail());
                return core::fail(core::Error::memory("Search query error"));
            }
            return core::fail(row.error());
        }
        if (!*row) return out;
        out.push_back(st->column_text(0));
    }
}

}  // namespace vellomar::memory
