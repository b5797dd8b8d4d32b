/*
 * Keeps page citations grouped by conversation in a mutex-guarded map until drain hands them over
 * or they are dropped, and turns a prediction error into a trust signal. Recording makes room
 * before it opens a new conversation, gc discards by age, and DrainOnDrop empties its conversation
 * unless disarmed. The default capacity and the log throttle are process-wide atomics shared by
 * the trackers.
 */
#include "memory/wiki/feedback.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view FEEDBACK_TARGET = "vellomar_memory::feedback";

std::atomic<std::size_t> g_max_active{0};  // 0: unset
std::atomic<std::int64_t> g_last_log_sec{0};

}  // namespace

TrustSignal TrustSignal::from_composite_error(double e) {
    if (e < 0.2) {
        const double r = std::clamp(1.0 - e / 0.2, 0.0, 1.0);
        // The floor applies near the threshold: an error of 0.1 gives 0.01, but 0.18 would give
        // 0.002 and is raised to 0.005.
        const float delta = std::max(static_cast<float>(r) * 0.02F, 0.005F);
        return positive(delta);
    }
    if (e >= 0.55) {
        const double t = std::clamp((e - 0.55) / (1.0 - 0.55), 0.0, 1.0);
        // Starts at 0.02 for an error of 0.55 and reaches 0.10 at 1.0, where the clamp holds it;
        // 0.775 gives 0.06.
        return negative(static_cast<float>(t) * 0.08F + 0.02F);
    }
    // NaN also ends here, because both comparisons are false for it.
    return neutral();
}

void set_max_active_conversations(std::size_t n) {
    std::size_t unset = 0;
    // The exchange succeeds only while the value is still 0, so the first caller wins; the minimum
    // keeps a stored setting from reading as unset.
    g_max_active.compare_exchange_strong(unset, std::max(n, MIN_MAX_ACTIVE_CONVERSATIONS));
}

std::size_t max_active_conversations() {
    const auto v = g_max_active.load();
    return v == 0 ? DEFAULT_MAX_ACTIVE_CONVERSATIONS : v;
}

CitationTracker::CitationTracker(std::chrono::milliseconds ttl, Options options)
    : ttl_(ttl), clock_(options.clock ? std::move(options.clock) : Clock(core::now_utc)), capacity_(options.capacity) {}

std::shared_ptr<CitationTracker> CitationTracker::with_ttl(std::chrono::milliseconds ttl, Options options) {
    return std::make_shared<CitationTracker>(ttl, std::move(options));
}

// The caller must hold mu_, and must call this before inserting the key.
void CitationTracker::evict_lru_if_full(Map& map, const std::string& key) {
    if (map.contains(key)) return;
    const std::size_t cap = capacity_.value_or(max_active_conversations());
    if (map.size() < cap || map.empty()) return;
    // A conversation ranks by its earliest citation, so citing more pages later does not move it
    // back in the eviction order.
    auto earliest = [](const std::vector<WikiCitation>& list) {
        core::Timestamp t = core::Timestamp::max();
        if (list.empty()) return core::Timestamp::min();
        for (const auto& c : list) t = std::min(t, c.cited_at);
        return t;
    };
    auto victim = map.begin();
    auto victim_time = earliest(victim->second);
    for (auto it = std::next(map.begin()); it != map.end(); ++it) {
        if (auto t = earliest(it->second); t < victim_time) {
            victim = it;
            victim_time = t;
        }
    }
    // Copied because erase destroys the key that the log entry still needs.
    const std::string evicted = victim->first;
    map.erase(victim);
    evictions_.fetch_add(1, std::memory_order_relaxed);

    const auto now_sec = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    auto last = g_last_log_sec.load();
    // Of several threads arriving together, the exchange lets one log; the others see a changed
    // stamp and stay quiet.
    if (now_sec - last >= 60 && g_last_log_sec.compare_exchange_strong(last, now_sec)) {
        log::emit(log::Level::Warn, FEEDBACK_TARGET, "CitationTracker at capacity — evicting LRU conversation (rate-limited log, 1/min)",
                  {{"evicted", evicted}, {"cap", std::to_string(cap)}});
    }
}

void CitationTracker::record_many(std::vector<WikiCitation> citations) {
    std::lock_guard lock(mu_);
    for (auto& c : citations) {
        evict_lru_if_full(conversations_, c.conversation_id);
        auto& list = conversations_[c.conversation_id];
        // Once the list is full, further citations are dropped and the earlier ones stay.
        if (list.size() < MAX_CITATIONS_PER_CONVERSATION) list.push_back(std::move(c));
    }
}

std::vector<WikiCitation> CitationTracker::drain(std::string_view conversation_id) {
    std::lock_guard lock(mu_);
    auto it = conversations_.find(std::string(conversation_id));
    if (it == conversations_.end()) return {};
    auto out = std::move(it->second);
    conversations_.erase(it);
    return out;
}

void CitationTracker::gc() {
    const auto cutoff_fresh = clock_() - ttl_;
    const auto cutoff_old = clock_() - 2 * ttl_;
    std::uint64_t removed = 0;
    {
        std::lock_guard lock(mu_);
        std::erase_if(conversations_, [&](const auto& entry) {
            const auto& list = entry.second;
            const bool fresh = std::any_of(list.begin(), list.end(), [&](const WikiCitation& c) { return c.cited_at >= cutoff_fresh; });
            const bool young = std::all_of(list.begin(), list.end(), [&](const WikiCitation& c) { return c.cited_at >= cutoff_old; });
            // With a TTL of 60 minutes, citations aged 10 and 130 minutes fail the second test, so
            // the whole conversation goes despite the recent one.
            const bool keep = fresh && young;
            removed += keep ? 0 : 1;
            return !keep;
        });
    }
    evictions_.fetch_add(removed, std::memory_order_relaxed);
}

std::size_t CitationTracker::conv_count() const {
    std::lock_guard lock(mu_);
    return conversations_.size();
}

std::shared_ptr<CitationTracker> CitationTracker::for_turns() {
    return with_ttl(std::chrono::duration_cast<std::chrono::milliseconds>(GLOBAL_TRACKER_TTL));
}

DrainOnDrop::~DrainOnDrop() {
    if (!disarmed_ && tracker_) tracker_->drain(conversation_id_);
}

}  // namespace vellomar::memory::wiki
