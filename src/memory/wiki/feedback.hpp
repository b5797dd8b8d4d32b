// The citation tracker: which wiki pages each conversation was shown, held in memory until the
// conversation's prediction error is known and turned into one trust signal per page. Bounded
// in conversations (oldest first citation evicted), citations per conversation and age.
#pragma once

#include "core/time.hpp"
#include "memory/wiki/page_format.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellomar::memory::wiki {

struct TrustSignal {
    enum class Kind : std::uint8_t { Positive, Neutral, Negative };
    Kind kind = Kind::Neutral;
    float delta = 0.0F;  // a magnitude; the kind gives the sign

    static TrustSignal positive(float d) { return {Kind::Positive, d}; }
    static TrustSignal neutral() { return {}; }
    static TrustSignal negative(float d) { return {Kind::Negative, d}; }
    // Below 0.2 a reward that grows as the error shrinks, from 0.55 up a penalty that grows with it.
    static TrustSignal from_composite_error(double e);
    friend bool operator==(const TrustSignal&, const TrustSignal&) = default;
};

struct WikiCitation {
    std::string page_path;
    std::string agent_id;
    std::string conversation_id;
    std::optional<std::string> session_id;
    core::Timestamp cited_at{};
    float trust = 0.5F;
    SourceType source_type = SourceType::Unknown;
};

inline constexpr std::size_t MAX_CITATIONS_PER_CONVERSATION = 32;
inline constexpr std::size_t DEFAULT_MAX_ACTIVE_CONVERSATIONS = 1000;
inline constexpr std::size_t MIN_MAX_ACTIVE_CONVERSATIONS = 16;
inline constexpr std::chrono::seconds GLOBAL_TRACKER_TTL{3600};
inline constexpr std::chrono::seconds GC_PERIOD{300};

// Sets the process-wide capacity once (at least 16); later calls change nothing.
void set_max_active_conversations(std::size_t n);
std::size_t max_active_conversations();

class CitationTracker {
public:
    using Clock = std::function<core::Timestamp()>;
    struct Options {
        Clock clock;                          // default: core::now_utc
        std::optional<std::size_t> capacity;  // default: the process-wide setting
    };

    static std::shared_ptr<CitationTracker> with_ttl(std::chrono::milliseconds ttl, Options options = {});
    // The tracker a long-running process keeps for its turns (entries live GLOBAL_TRACKER_TTL);
    // its owner hands it to every recorder and drainer and runs its periodic clean-up (see
    // citation_gc_loop).
    static std::shared_ptr<CitationTracker> for_turns();

    void record_many(std::vector<WikiCitation> citations);
    std::vector<WikiCitation> drain(std::string_view conversation_id);
    void gc();
    std::size_t conv_count() const;
    std::uint64_t eviction_count() const { return evictions_.load(std::memory_order_relaxed); }
    core::Timestamp now() const { return clock_(); }

    CitationTracker(std::chrono::milliseconds ttl, Options options);

private:
    using Map = std::unordered_map<std::string, std::vector<WikiCitation>>;
    void evict_lru_if_full(Map& map, const std::string& key);

    std::chrono::milliseconds ttl_;
    Clock clock_;
    std::optional<std::size_t> capacity_;
    mutable std::mutex mu_;
    Map conversations_;
    std::atomic<std::uint64_t> evictions_{0};
};

// Discards a conversation's citations from `tracker` (none: nothing to discard) when the task that
// should have consumed them ends early.
class DrainOnDrop {
public:
    DrainOnDrop(std::string conversation_id, std::shared_ptr<CitationTracker> tracker)
        : conversation_id_(std::move(conversation_id)), tracker_(std::move(tracker)) {}
    DrainOnDrop(const DrainOnDrop&) = delete;
    DrainOnDrop& operator=(const DrainOnDrop&) = delete;
    ~DrainOnDrop();
    void disarm() { disarmed_ = true; }

private:
    std::string conversation_id_;
    std::shared_ptr<CitationTracker> tracker_;
    bool disarmed_ = false;
};

// What a recorder of citations knows about the turn.
struct CitationContext {
    std::string agent_id;
    std::string conversation_id;
    std::optional<std::string> session_id;
    std::shared_ptr<CitationTracker> tracker;
};

}  // namespace vellomar::memory::wiki
