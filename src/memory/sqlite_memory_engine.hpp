// SqliteMemoryEngine: one memory database file (memories and key facts, each with an FTS5
// index) on the SQLite store base. Used by the MCP memory tools, the reply pipeline, the
// dashboard, the decay loop and the setup wizard's import; each opens its own engine.
//
// Operations block; callers on I/O threads run them through core::on_blocking_pool. An engine
// serialises its own operations; engines on the same file coordinate through SQLite (WAL,
// 5-second busy timeout).
//
// A search does not write: the access counts of what it returns are kept in memory and written
// by a background writer of the engine at most ACCESS_FLUSH_INTERVAL later, and before any other
// operation of the same engine, and when the engine closes. The engine's own reads therefore see
// every count; another engine on the file sees them within the interval.
#pragma once

#include "core/memory_types.hpp"
#include "core/sqlite_store.hpp"
#include "memory/key_fact.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

using core::MemoryEntry;
using core::MemoryLayer;

class ScopedTerms;

// The columns every memory query selects, in the order row_to_entry reads them.
inline constexpr std::string_view MEMORY_COLUMNS =
    "m.id, m.agent_id, m.content, m.timestamp, m.tags, m.layer, m.importance, m.access_count, "
    "m.last_accessed, m.source_event";

// A database failure as the memory area reports it.
core::Error memory_error(const core::SqliteError& e);

// The ranking score of a full-text candidate at `position` (0 = best full-text rank): recency of
// last use (or of storing), importance, and full-text relevance.
double search_score(const MemoryEntry& entry, std::size_t position, core::Timestamp now);

class SqliteMemoryEngine final : public core::MemoryEngine {
    struct Key {};

public:
    // Ranking of search candidates: recency halves in about six days of disuse.
    static constexpr double recency_decay = 0.995;
    static constexpr double recency_weight = 0.25;
    static constexpr double importance_weight = 0.35;
    static constexpr double relevance_weight = 0.4;

    // Opens (creating when missing) the file and brings its schema up to date. The directory
    // must exist.
    static Result<std::shared_ptr<SqliteMemoryEngine>> open(const std::filesystem::path& path);
    SqliteMemoryEngine(Key, core::Db db, std::filesystem::path path, std::unique_ptr<ScopedTerms> terms);
    ~SqliteMemoryEngine() override;

    // Creates and migrates the schema; a current file is left unchanged.
    static Result<void> init_tables(core::Db& db);
    // Reads one row of MEMORY_COLUMNS. Damaged tags, times and layers fall back to defaults;
    // only a missing id, agent id, content, timestamp or tags text fails the row.
    static Result<MemoryEntry> row_to_entry(const core::Statement& row);

    // ---- MemoryEngine ----
    // The memory row and its full-text row are written in one transaction: both or neither.
    Result<void> store(std::string_view agent_id, const MemoryEntry& entry) override;
    Result<std::vector<MemoryEntry>> search(std::string_view agent_id, std::string_view query,
                                            std::size_t limit) override;

    // Stores the entries in order, many to a transaction; each entry is still all or nothing.
    // Stops at the first entry that cannot be stored: the ones before it stay.
    struct StoreManyOutcome {
        std::size_t stored = 0;
        std::optional<core::Error> error;
    };
    StoreManyOutcome store_many(std::string_view agent_id, std::span<const MemoryEntry> entries);
    // Stores every entry in one transaction, or none: a failure, or a process killed on the
    // way, leaves the file as it was. Gives how many were stored.
    Result<std::size_t> store_all(std::string_view agent_id, std::span<const MemoryEntry> entries);

    // ---- Queries ----
    // Newest first, by timestamp text. Access counters are untouched.
    Result<std::vector<MemoryEntry>> list_recent(std::string_view agent_id, std::size_t limit);
    // Another agent's memory reads as absent.
    Result<std::optional<MemoryEntry>> get_by_id(std::string_view agent_id, std::string_view id);
    // Full-text rank order, one layer only; no re-ranking and no access counting.
    Result<std::vector<MemoryEntry>> search_layer(std::string_view agent_id, std::string_view query, MemoryLayer layer,
                                                  std::size_t limit);
    // Summed importance of the agent's episodic memories since the time, over ten; 0 on failure.
    double episodic_pressure(std::string_view agent_id, core::Timestamp since);
    // Recent important episodic memories minus three per semantic memory, floored at 0.
    std::uint32_t semantic_conflict_count(std::string_view agent_id);
    // Contents of important episodic memories on the topic, newest first.
    Result<std::vector<std::string>> search_successful_conversations(std::string_view agent_id, std::string_view topic,
                                                                     std::size_t limit);

    // ---- Key facts ----
    // Returns the new fact's id.
    Result<std::string> store_fact(std::string_view agent_id, std::string_view fact, std::string_view channel,
                                   std::string_view chat_id, std::string_view source_session);
    // Facts holding every word of the query, best first; the newest facts when none match.
    Result<std::vector<KeyFact>> search_facts(std::string_view agent_id, std::string_view query, std::uint32_t limit);
    // The same among the facts that came from one chat (its channel and chat id as stored), so
    // one user's conversation is never handed what another said; a chat id left empty (facts
    // stored without one) matches nothing.
    Result<std::vector<KeyFact>> search_chat_facts(std::string_view agent_id, const FactChat& chat, std::string_view query,
                                                   std::uint32_t limit);
    Result<std::vector<KeyFact>> get_recent_facts(std::string_view agent_id, std::uint32_t limit);
    // An id that matches nothing is not an error.
    Result<void> bump_fact_access(std::string_view fact_id);

    // Runs f(Conn&) with the connection held, so nothing else of this engine runs in between.
    // Access counts of earlier searches are written first.
    template <class F>
    decltype(auto) with_conn(F&& f) {
        return store_.with([&](core::SqliteStore::Conn& c) -> decltype(auto) {
            flush_access_counts(c);
            return std::forward<F>(f)(c);
        });
    }
    // The same with the bare connection, for fixed SQL of tests and benchmarks.
    template <class F>
    decltype(auto) with_connection(F&& f) {
        return with_conn([&](core::SqliteStore::Conn& c) -> decltype(auto) { return std::forward<F>(f)(c.db()); });
    }

    // The longest a search's access counts wait before they are written.
    static constexpr std::chrono::milliseconds ACCESS_FLUSH_INTERVAL{1000};

private:
    class AccessCounts;
    // Writes the access counts waiting in memory, on this connection.
    void flush_access_counts(core::SqliteStore::Conn& conn);

    Result<void> store_locked(core::SqliteStore::Conn& conn, std::string_view agent_id, const MemoryEntry& entry);
    Result<std::vector<KeyFact>> search_facts_in(std::string_view agent_id, const std::optional<FactChat>& chat,
                                                 std::string_view query, std::uint32_t limit);
    Result<std::vector<KeyFact>> recent_facts_locked(core::SqliteStore::Conn& conn, std::string_view agent_id,
                                                     const std::optional<FactChat>& chat, std::uint32_t limit);

    core::SqliteStore store_;
    std::unique_ptr<AccessCounts> access_;
    std::unique_ptr<ScopedTerms> terms_;
};

// One agent's memories under several keys (its own rows, and what its MCP server stored as
// "internal/<id>"), read as one list.
// Search: each key's ranked results in turn, so neither key crowds the other out.
Result<std::vector<MemoryEntry>> search_keys(SqliteMemoryEngine& engine, std::span<const std::string> keys,
                                             std::string_view query, std::size_t limit);
// Newest first across the keys.
Result<std::vector<MemoryEntry>> list_recent_keys(SqliteMemoryEngine& engine, std::span<const std::string> keys,
                                                  std::size_t limit);

}  // namespace vellomar::memory
