// The read-side queries of the engine: listing, fetching, layer search and the two numbers
// that tell an agent when to reflect or consolidate.
#include "core/log.hpp"
#include "memory/fts_query.hpp"
#include "memory/fts_rank.hpp"
#include "memory/scoped_terms.hpp"
#include "memory/text.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <limits>

namespace vellomar::memory {

namespace {

constexpr std::string_view MEMORY_QUERIES_TARGET = "vellomar_memory::engine";

using Conn = core::SqliteStore::Conn;

const std::string& list_recent_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM memories AS m WHERE m.agent_id = ?1 ORDER BY m.timestamp DESC LIMIT ?2", MEMORY_COLUMNS);
    return sql;
}

// The agent is part of the condition, so another agent's id looks the same as one that does not
// exist.
const std::string& get_by_id_sql() {
    static const std::string sql =
        fmt::format("SELECT {} FROM memories AS m WHERE m.id = ?1 AND m.agent_id = ?2 LIMIT 1", MEMORY_COLUMNS);
    return sql;
}

// The rank MATCH term chooses the rank function for this query alone. The function must already be
// registered on the connection through register_phrase_rank, or the query fails. This join goes by
// memory_id, not by rowid as for key facts.
const std::string& search_layer_sql() {
    static const std::string sql = fmt::format(
        "SELECT {} FROM memories_fts AS f JOIN memories AS m ON m.id = f.memory_id "
        "WHERE f.memories_fts MATCH ?1 AND f.rank MATCH '{}()' AND f.agent_id = ?2 AND m.layer = ?3 "
        "ORDER BY f.rank LIMIT ?4",
        MEMORY_COLUMNS, PHRASE_RANK_FUNCTION);
    return sql;
}

// A bind failure of a full-text query reads as the query's fault; anything else is the
// database's.
auto fts_query_error(std::string_view log_text) {
    // SQLite's own text goes to the log and the caller sees only a general message. The function
    // keeps a view of log_text, so pass a literal.
    return [log_text](const core::SqliteError& e) {
        if (e.op != core::SqliteOp::Bind) return memory_error(e);
        log::warn(MEMORY_QUERIES_TARGET, "{}: {}", log_text, e.to_string());
        return core::Error::memory("Search query error");
    };
}

// The single number of a one-row aggregate, or `fallback` on any failure.
template <class T, class... Args>
T scalar(Conn& conn, std::string_view sql, T fallback, const Args&... args) {
    // A caller cannot tell a failure from a true result equal to the fallback, so choose a
    // fallback that is harmless to act on.
    auto st = conn.statement(sql);
    if (!st) return fallback;
    (*st)->bind_all(args...);
    auto row = (*st)->step();
    if (!row || !*row) return fallback;
    // T picks how the column is read. It is deduced from the fallback unless named: 0.0 gives
    // double, while a plain 0 would give int, which is why the counts below name std::int64_t.
    if constexpr (std::is_floating_point_v<T>) return (*st)->column_double(0);
    else return static_cast<T>((*st)->column_int(0));
}

}  // namespace

// Newest first, across all layers of the agent.
Result<std::vector<MemoryEntry>> SqliteMemoryEngine::list_recent(std::string_view agent_id, std::size_t limit) {
    return with_conn([&](Conn& conn) -> Result<std::vector<MemoryEntry>> {
        auto st = conn.statement(list_recent_sql());
        if (!st) return core::fail(memory_error(st.error()));
        (*st)->bind_all(agent_id, core::to_sql_count(limit));
        return core::collect(**st, row_to_entry, memory_error);
    });
}

// There are three outcomes: an error when the database fails, an empty optional when the agent has
// no such memory, and otherwise the entry.
Result<std::optional<MemoryEntry>> SqliteMemoryEngine::get_by_id(std::string_view agent_id, std::string_view id) {
    return with_conn([&](Conn& conn) -> Result<std::optional<MemoryEntry>> {
        // Here ?1 is the id and ?2 the agent, the reverse of the function's arguments, so the bind
        // order below is deliberate.
        auto st = conn.statement(get_by_id_sql());
        if (!st) return core::fail(memory_error(st.error()));
        (*st)->bind_all(id, agent_id);
        auto rows = core::collect(**st, row_to_entry, memory_error);
        if (!rows) return core::fail(rows.error());
        if (rows->empty()) return std::optional<MemoryEntry>{};
        return std::optional<MemoryEntry>(std::move(rows->front()));
    });
}

// The layer and agent are filtered before LIMIT, so up to limit entries of that layer come back,
// best rank first.
Result<std::vector<MemoryEntry>> SqliteMemoryEngine::search_layer(std::string_view agent_id, std::string_view query,
                                                                  MemoryLayer layer, std::size_t limit) {
    // The query is cut to MAX_QUERY_CHARS characters before the phrase is built, so words past the
    // cut play no part in the match.
    auto phrase = terms_->phrase(agent_id, first_chars(query, MAX_QUERY_CHARS));
    // Without a phrase there is nothing to match: the answer is an empty list, not an error, and
    // the database is not touched.
    if (!phrase) return std::vector<MemoryEntry>{};
    return with_conn([&](Conn& conn) -> Result<std::vector<MemoryEntry>> {
        auto st = conn.statement(search_layer_sql());
        if (!st) return core::fail(memory_error(st.error()));
        (*st)->bind_all(*phrase, agent_id, core::as_str(layer), core::to_sql_count(limit));
        // A failure to prepare was already reported above as the database's. Past that point, a
        // bind failure is put down to the query.
        return core::collect(**st, row_to_entry, fts_query_error("FTS5 layer search error"));
    });
}

// The summed importance of the agent's episodic memories from since onward, in units of ten:
// importances 8, 7 and 5 give 2.0. SUM over no rows is NULL, which COALESCE turns into 0.0. A
// failed query also gives 0.0, so it reads as no pressure.
double SqliteMemoryEngine::episodic_pressure(std::string_view agent_id, core::Timestamp since) {
    const auto sum = with_conn([&](Conn& conn) {
        return scalar(conn,
                      "SELECT COALESCE(SUM(importance), 0.0) FROM memories "
                      "WHERE agent_id = ?1 AND layer = 'episodic' AND timestamp >= ?2",
                      0.0, agent_id, core::to_rfc3339(since));
    });
    return sum / 10.0;
}

// Counts how far recent important episodic memories outnumber three times the semantic ones. With
// 10 recent and 2 semantic the result is 10 - 6 = 4; with 6 and 2 it is 0.
std::uint32_t SqliteMemoryEngine::semantic_conflict_count(std::string_view agent_id) {
    return with_conn([&](Conn& conn) -> std::uint32_t {
        const auto semantic = scalar<std::int64_t>(
            conn, "SELECT COUNT(*) FROM memories WHERE agent_id = ?1 AND layer = 'semantic'", 0, agent_id);
        // datetime('now', ...) has a blank where the stored times have a T, so the whole calendar
        // day of the bound counts as recent.
        const auto recent_important = scalar<std::int64_t>(
            conn,
            "SELECT COUNT(*) FROM memories WHERE agent_id = ?1 AND layer = 'episodic' AND importance >= 7.0 "
            "AND timestamp >= datetime('now', '-7 days')",
            0, agent_id);
        const auto diff = recent_important - 3 * semantic;
        // The difference is signed and often negative when semantic memories are plentiful; cast
        // as it is, -1 would become 4294967295.
        if (diff <= 0) return 0;
        // Capped before the cast, since a larger difference would wrap to a small count.
        return static_cast<std::uint32_t>(std::min<std::int64_t>(diff, std::numeric_limits<std::uint32_t>::max()));
    });
}

// What counts as successful is an episodic memory holding the phrase with importance of at least
// 5.0. Results come newest first, not by rank, so this query does not need the registered rank
// function.
Result<std::vector<std::string>> SqliteMemoryEngine::search_successful_conversations(std::string_view agent_id,
                                                                                     std::string_view topic,
                                                                                     std::size_t limit) {
    auto phrase = terms_->phrase(agent_id, first_chars(topic, MAX_QUERY_CHARS));
    if (!phrase) return std::vector<std::string>{};
    return with_conn([&](Conn& conn) -> Result<std::vector<std::string>> {
        auto st = conn.statement(
            "SELECT m.content FROM memories_fts AS f JOIN memories AS m ON m.id = f.memory_id "
            "WHERE f.memories_fts MATCH ?1 AND f.agent_id = ?2 AND m.layer = 'episodic' AND m.importance >= 5.0 "
            "ORDER BY m.timestamp DESC LIMIT ?3");
        if (!st) return core::fail(memory_error(st.error()));
        (*st)->bind_all(*phrase, agent_id, core::to_sql_count(limit));
        // Only the content is selected, so each row is read as its single text column and not
        // through row_to_entry.
        return core::collect(
            **st, [](const core::Statement& row) { return row.column_text(0); },
            fts_query_error("FTS5 synthesis search error"));
    });
}

}  // namespace vellomar::memory
