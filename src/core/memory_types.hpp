// The memory record every subsystem shares, and the engine interface that stores and searches
// it. The SQLite engine in src/memory implements it; the MCP tools, the reply pipeline, the
// dashboard and the setup wizard use it without knowing which engine they hold. Its operations
// block: callers on I/O threads run them through core::on_blocking_pool.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

enum class MemoryLayer { Episodic, Semantic, Procedural };

// The text the engine writes into its `layer` column.
constexpr std::string_view as_str(MemoryLayer layer) noexcept {
    switch (layer) {
        case MemoryLayer::Semantic: return "semantic";
        case MemoryLayer::Procedural: return "procedural";
        case MemoryLayer::Episodic: break;
    }
    return "episodic";
}

constexpr std::string_view debug_name(MemoryLayer layer) noexcept {
    switch (layer) {
        case MemoryLayer::Semantic: return "Semantic";
        case MemoryLayer::Procedural: return "Procedural";
        case MemoryLayer::Episodic: break;
    }
    return "Episodic";
}

// Exact and case-sensitive: anything but the two other stored texts reads as Episodic, so a row
// written by hand with "Semantic" is not promoted.
constexpr MemoryLayer parse_memory_layer(std::string_view text) noexcept {
    if (text == "semantic") return MemoryLayer::Semantic;
    if (text == "procedural") return MemoryLayer::Procedural;
    return MemoryLayer::Episodic;
}

struct MemoryEntry {
    std::string id;
    std::string agent_id;
    std::string content;
    Timestamp timestamp{};
    std::vector<std::string> tags;
    MemoryLayer layer = MemoryLayer::Episodic;
    double importance = 5.0;
    std::uint32_t access_count = 0;
    std::optional<Timestamp> last_accessed;
    std::string source_event;
    // Never stored or read back by the SQLite engine.
    std::optional<std::vector<float>> embedding;
};

class MemoryEngine {
public:
    virtual ~MemoryEngine() = default;

    // Files the entry under `agent_id` (not the entry's own field) and makes it searchable at once.
    virtual Result<void> store(std::string_view agent_id, const MemoryEntry& entry) = 0;

    // At most `limit` of the agent's entries matching the query, best first. Every entry returned
    // counts as accessed: its stored access count rises and its last use becomes now.
    virtual Result<std::vector<MemoryEntry>> search(std::string_view agent_id, std::string_view query,
                                                    std::size_t limit) = 0;
};

}  // namespace vellomar::core
