// Per-conversation circuit breakers that stop runaway exchanges (above all two bots answering
// each other) before they reach the model. The reply pipeline asks the registry about every
// inbound message and records every reply; a tripped breaker refuses messages for a cool-down,
// then lets a few probes through (half-open) and closes again. A pause for the same message sent
// again and again ends sooner, at the first message unlike it.
#pragma once

#include "core/lru_map.hpp"
#include "security/killswitch.hpp"
#include "security/mono_clock.hpp"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::security {

enum class BreakerState { Closed, HalfOpen, Open };
std::string_view to_string(BreakerState state);

struct FrequencyAnomaly {
    std::uint32_t count;
    std::uint64_t window_secs;
    friend bool operator==(const FrequencyAnomaly&, const FrequencyAnomaly&) = default;
};
struct ContentRepetition {
    std::string similarity;  // "0.97/1.00": newest pair first, two decimals each
    friend bool operator==(const ContentRepetition&, const ContentRepetition&) = default;
};
struct TokenExplosion {
    std::uint64_t tokens;
    std::uint64_t avg;
    friend bool operator==(const TokenExplosion&, const TokenExplosion&) = default;
};
struct EchoDetected {
    friend bool operator==(const EchoDetected&, const EchoDetected&) = default;
};
using TripReason = std::variant<FrequencyAnomaly, ContentRepetition, TokenExplosion, EchoDetected>;
std::string to_string(const TripReason& reason);

struct BreakerDecision {
    enum class Kind { Allow, AllowProbe, Deny, Trip };
    Kind kind;
    BreakerState state = BreakerState::Closed;  // Deny: always Open
    std::optional<TripReason> reason;           // Trip only
};

// 64-bit hash for in-memory equality tests only (SipHash-1-3, zero keys, over the bytes and a
// final 0xFF); never stored or sent.
std::uint64_t text_hash(std::string_view text);
// Jaccard index of the XOR-folded byte bigrams of two texts, 0.0 to 1.0.
double similarity(std::string_view a, std::string_view b);

// One scope's breaker. Not locked: the registry serialises access.
class CircuitBreaker {
public:
    static constexpr std::size_t MAX_INBOUND_TIMES = 64;
    static constexpr std::size_t MAX_RECENT_INBOUND = 4;
    static constexpr std::size_t MAX_OUTBOUND_TOKENS = 32;
    static constexpr std::size_t OUTBOUND_PREFIX_CHARS = 200;

    explicit CircuitBreaker(CircuitBreakerConfig config) : config_(config) {}

    BreakerDecision check_inbound(std::string_view text, MonoTime now);
    // The check of a message as it arrives to wait its turn: one it allows is admitted, and its
    // own check when it is taken allows it without counting it again.
    BreakerDecision check_arrival(std::string_view text, MonoTime now);
    // The newest message counted is one like `text`: a repetition pause it would not end.
    bool repeats_last(std::string_view text) const;
    void record_outbound(std::string_view text, std::uint64_t tokens);
    void trip(TripReason reason, MonoTime now);
    void reset();

    BreakerState state() const { return state_; }
    // Tripped and its cool-down not over at `now`: forgetting it then would let the chat straight
    // back in.
    bool cooling_down(MonoTime now) const;
    const std::optional<TripReason>& trip_reason() const { return trip_reason_; }

private:
    BreakerDecision evaluate(std::string_view text, MonoTime now);
    void record_inbound_internal(std::string_view text, MonoTime at);
    bool is_echo(std::string_view text) const;
    // Near-identical by the repetition test's own measure.
    bool alike(std::string_view a, std::string_view b) const;
    std::optional<TripReason> closed_tests(std::string_view text, MonoTime now);

    CircuitBreakerConfig config_;
    BreakerState state_ = BreakerState::Closed;
    std::optional<MonoTime> tripped_at_;
    std::optional<TripReason> trip_reason_;
    std::uint32_t half_open_count_ = 0;
    // The k-th latest inbound text, 0 being the newest; k < recent_inbound_.size().
    const std::string& recent(std::size_t k) const;

    // Bounded and small: plain vectors cost nothing for the many quiet scopes.
    std::vector<MonoTime> inbound_times_;
    // A ring once full: the oldest text's buffer is reused for the next one.
    std::vector<std::string> recent_inbound_;
    std::size_t recent_next_ = 0;
    // Messages admitted on arrival and not yet taken, oldest first (their text hashes).
    static constexpr std::size_t MAX_ADMITTED = 32;
    struct Admitted {
        std::uint64_t hash;
        bool probe;
    };
    std::vector<Admitted> admitted_;
    std::optional<std::uint64_t> last_outbound_hash_;
    std::optional<std::string> last_outbound_prefix_;
    std::vector<std::uint64_t> outbound_tokens_;
};

// Breakers by scope, created on first inbound message. At most `max_scopes` are kept, the least
// recently used going first: a scope that comes back after that starts with a closed breaker. A
// breaker in its cool-down is never one that goes, however many other scopes write meanwhile:
// those may take the count above `max_scopes` until their cool-downs end.
class CircuitBreakerRegistry {
public:
    explicit CircuitBreakerRegistry(CircuitBreakerConfig config, MonoClock clock = system_mono_clock(),
                                    std::size_t max_scopes = core::DEFAULT_MAX_CHAT_STATES)
        : config_(config), clock_(std::move(clock)), breakers_(max_scopes) {}

    BreakerDecision check_inbound(std::string_view scope, std::string_view text);
    BreakerDecision check_arrival(std::string_view scope, std::string_view text);
    bool repeats_last(std::string_view scope, std::string_view text) const;
    // Ignored for a scope that has no breaker yet.
    void record_outbound(std::string_view scope, std::string_view text, std::uint64_t tokens);
    void reset(std::string_view scope);
    BreakerState get_state(std::string_view scope) const;
    std::optional<TripReason> get_trip_reason(std::string_view scope) const;
    std::size_t size() const;

private:
    CircuitBreaker& breaker_for(std::string_view scope, MonoTime now);

    CircuitBreakerConfig config_;
    MonoClock clock_;
    mutable std::shared_mutex mu_;
    core::LruMap<CircuitBreaker> breakers_;
};

}  // namespace vellomar::security
