// SqliteMemoryEngine: one memory database file (memories and key facts, each with an FTS5
// index) behind one connection. Used by the MCP memory tools, the reply pipeline, the
// dashboard, the decay loop and the setup wizard's import; each opens its own engine.
//
// Every operation has a blocking form (`*_blocking`) for code already on the blocking pool and
// an awaitable form that runs the blocking one there. An engine serialises its own operations;
// engines on the same file coordinate through SQLite (WAL, 5-second busy timeout).
#pragma once

#include "core/memory_types.hpp"
#include "core/sqlite.hpp"
#include "memory/key_fact.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

using core::MemoryEntry;
using core::MemoryLayer;

// The columns every memory query selects, in the order row_to_entry reads them.
inline constexpr std::string_view MEMORY_COLUMNS =
    "m.id, m.agent_id, m.content, m.timestamp, m.tags, m.layer, m.importance, m.access_count, "
    "m.last_accessed, m.source_event";

// The ranking score of a full-text candidate at `position` (0 = best full-text rank): recency of
// last use (or of storing), importance, and full-text relevance.
double search_score(const MemoryEntry& entry, std::size_t position, core::Timestamp now);

class SqliteMemoryEngine final : public core::MemoryEngine,
                                 public std::enable_shared_from_this<SqliteMemoryEngine> {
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
    SqliteMemoryEngine(Key, core::Db db);
    ~SqliteMemoryEngine() override;

    // Creates and migrates the schema; a current file is left unchanged.
    static Result<void> init_tables(core::Db& db);
    // Reads one row of MEMORY_COLUMNS. Damaged tags, times and layers fall back to defaults;
    // only a missing id, agent id, content, timestamp or tags text fails the row.
    static Result<MemoryEntry> row_to_entry(const core::Statement& row);

    // ---- MemoryEngine ----
    boost::asio::awaitable<Result<void>> store(std::string agent_id, MemoryEntry entry) override;
    boost::asio::awaitable<Result<std::vector<MemoryEntry>>> search(std::string agent_id, std::string query,
                                                                    std::size_t limit) override;

    // The memory row and its full-text row are written in one transaction: both or neither.
    Result<void> store_blocking(std::string_view agent_id, const MemoryEntry& entry);
    Result<std::vector<MemoryEntry>> search_blocking(std::string_view agent_id, std::string_view query,
                                                     std::size_t limit);

    // Stores the entries in order, many to a transaction; each entry is still all or nothing.
    // Stops at the first entry that cannot be stored: the ones before it stay.
    struct StoreManyOutcome {
        std::size_t stored = 0;
        std::optional<core::Error> error;
    };
    StoreManyOutcome store_many_blocking(std::string_view agent_id, std::span<const MemoryEntry> entries);

    // ---- Queries ----
    boost::asio::awaitable<Result<std::vector<MemoryEntry>>> list_recent(std::string agent_id, std::size_t limit);
    boost::asio::awaitable<Result<std::optional<MemoryEntry>>> get_by_id(std::string agent_id, std::string id);
    boost::asio::awaitable<Result<std::vector<MemoryEntry>>> search_layer(std::string agent_id, std::string query,
                                                                          MemoryLayer layer, std::size_t limit);
    boost::asio::awaitable<double> episodic_pressure(std::string agent_id, core::Timestamp since);
    boost::asio::awaitable<std::uint32_t> semantic_conflict_count(std::string agent_id);
    boost::asio::awaitable<Result<std::vector<std::string>>> search_successful_conversations(std::string agent_id,
                                                                                            std::string topic,
                                                                                            std::size_t limit);

    // Newest first, by timestamp text. Access counters are untouched.
    Result<std::vector<MemoryEntry>> list_recent_blocking(std::string_view agent_id, std::size_t limit);
    // Another agent's memory reads as absent.
    Result<std::optional<MemoryEntry>> get_by_id_blocking(std::string_view agent_id, std::string_view id);
    // Full-text rank order, one layer only; no re-ranking and no access counting.
    Result<std::vector<MemoryEntry>> search_layer_blocking(std::string_view agent_id, std::string_view query,
                                                           MemoryLayer layer, std::size_t limit);
    // Summed importance of the agent's episodic memories since the time, over ten; 0 on failure.
    double episodic_pressure_blocking(std::string_view agent_id, core::Timestamp since);
    // Recent important episodic memories minus three per semantic memory, floored at 0.
    std::uint32_t semantic_conflict_count_blocking(std::string_view agent_id);
    // Contents of important episodic memories on the topic, newest first.
    Result<std::vector<std::string>> search_successful_conversations_blocking(std::string_view agent_id,
                                                                              std::string_view topic,
                                                                              std::size_t limit);

    // ---- Key facts ----
    boost::asio::awaitable<Result<std::string>> store_fact(std::string agent_id, std::string fact, std::string channel,
                                                           std::string chat_id, std::string source_session);
    boost::asio::awaitable<Result<std::vector<KeyFact>>> search_facts(std::string agent_id, std::string query,
                                                                      std::uint32_t limit);
    boost::asio::awaitable<Result<std::vector<KeyFact>>> get_recent_facts(std::string agent_id, std::uint32_t limit);
    boost::asio::awaitable<Result<void>> bump_fact_access(std::string fact_id);

    // Returns the new fact's id.
    Result<std::string> store_fact_blocking(std::string_view agent_id, std::string_view fact, std::string_view channel,
                                            std::string_view chat_id, std::string_view source_session);
    // Facts holding every word of the query, best first; the newest facts when none match.
    Result<std::vector<KeyFact>> search_facts_blocking(std::string_view agent_id, std::string_view query,
                                                       std::uint32_t limit);
    Result<std::vector<KeyFact>> get_recent_facts_blocking(std::string_view agent_id, std::uint32_t limit);
    // An id that matches nothing is not an error.
    Result<void> bump_fact_access_blocking(std::string_view fact_id);

    // Runs f with the connection held, so nothing else of this engine runs in between.
    template <class F>
    decltype(auto) with_connection(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(db_);
    }

private:
    Result<void> store_locked(std::string_view agent_id, const MemoryEntry& entry);
    Result<std::vector<KeyFact>> recent_facts_locked(std::string_view agent_id, std::uint32_t limit);

    std::mutex mu_;
    core::Db db_;
    // The hot statements are prepared once per engine.
    std::optional<core::Statement> insert_memory_;
    std::optional<core::Statement> insert_memory_fts_;
    std::optional<core::Statement> search_;
    std::optional<core::Statement> touch_;
};

}  // namespace vellomar::memory
