/*
 * Decides per scope whether an inbound message may be answered, to stop runaway reply loops.
 * CircuitBreaker::evaluate runs the state machine: Closed records and tests a message, a failed
 * test opens the breaker, the cool-down leads to HalfOpen, and probes lead back to Closed.
 * record_outbound supplies the last reply and the token counts that the tests compare with.
 * check_arrival judges a message when it comes in, and check_inbound later redeems that verdict
 * instead of counting it twice. The breaker takes no lock itself; CircuitBreakerRegistry guards it
 * and supplies the time.
 */
#include "security/circuit_breaker.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <mutex>

namespace vellomar::security {

namespace {

constexpr std::string_view CIRCUIT_BREAKER_TARGET = "vellomar_security::circuit_breaker";

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixing state of a SipHash-style hash. A 64-bit word goes into v3 before the round and into v0
// after it; text_hash feeds the words and finishes with three more rounds.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// The byte at `i` of the text followed by one 0xFF terminator.
std::uint8_t byte_at(std::string_view text, std::size_t i) {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0xFF};
}

// Set of the XORs of neighbouring bytes: aab gives 0 and 3. Repeats collapse and order is lost;
// fewer than two bytes give an empty set.
std::bitset<256> xor_bigrams(std::string_view s) {
    std::bitset<256> set;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        set.set(static_cast<std::uint8_t>(s[i]) ^ static_cast<std::uint8_t>(s[i + 1]));
    }
    return set;
}

// Drops the oldest entries so that the size after the push is at most cap: with cap 3 and 3
// entries one goes, with 5 entries three go. cap must be at least 1.
template <class Vec>
void push_bounded(Vec& v, typename Vec::value_type value, std::size_t cap) {
    if (v.size() >= cap) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - cap + 1));
    v.push_back(std::move(value));
}

}  // namespace

std::string_view to_string(BreakerState state) {
    switch (state) {
        case BreakerState::Closed: return "Closed";
        case BreakerState::HalfOpen: return "HalfOpen";
        case BreakerState::Open: return "Open";
    }
    return "";
}

std::string to_string(const TripReason& reason) {
    struct Visitor {
        std::string operator()(const FrequencyAnomaly& r) const {
            return fmt::format("frequency anomaly: {} replies in {}s", r.count, r.window_secs);
        }
        std::string operator()(const ContentRepetition& r) const {
            return fmt::format("content repetition (similarity: {})", r.similarity);
        }
        std::string operator()(const TokenExplosion& r) const {
            return fmt::format("token explosion: {} tokens vs {} avg", r.tokens, r.avg);
        }
        std::string operator()(const EchoDetected&) const { return "echo detected (bot loop)"; }
    };
    return std::visit(Visitor{}, reason);
}

// Hashes the text plus the 0xFF terminator that byte_at supplies, in little-endian words of 8
// bytes. The last word holds the 0 to 7 bytes left over, with the low byte of the length on top:
// abc has length 4 and ends as 0x04000000FF636261.
std::uint64_t text_hash(std::string_view text) {
    SipState s;
    const std::size_t len = text.size() + 1;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= std::uint64_t{byte_at(text, i + static_cast<std::size_t>(b))} << (8 * b);
        s.block(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t b = 0; i + b < len; ++b) last |= std::uint64_t{byte_at(text, i + b)} << (8 * b);
    s.block(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Shared fraction of the two bigram sets. abc gives 3 and 1, abd gives 3 and 6, so one of three
// values is common and the result is 0.33. Different texts can reach 1.0, as ab and ba do.
double similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    if (a.size() == 1 || b.size() == 1) return a == b ? 1.0 : 0.0;
    const auto sa = xor_bigrams(a);
    const auto sb = xor_bigrams(b);
    const auto unite = (sa | sb).count();
    if (unite == 0) return 0.0;
    return static_cast<double>((sa & sb).count()) / static_cast<double>(unite);
}

// recent_inbound_ grows to its capacity and is then a ring: recent_next_ names the oldest slot,
// which is overwritten.
void CircuitBreaker::record_inbound_internal(std::string_view text, MonoTime at) {
    push_bounded(inbound_times_, at, MAX_INBOUND_TIMES);
    if (recent_inbound_.size() < MAX_RECENT_INBOUND) {
        recent_inbound_.emplace_back(text);
    } else {
        recent_inbound_[recent_next_].assign(text);
    }
    recent_next_ = (recent_next_ + 1) % MAX_RECENT_INBOUND;
}

const std::string& CircuitBreaker::recent(std::size_t k) const {
    // k counts back from the newest, 0, and must be below the number of stored texts. Adding the
    // capacity first keeps the unsigned subtraction from wrapping when recent_next_ is 0.
    return recent_inbound_[(recent_next_ + MAX_RECENT_INBOUND - 1 - k) % MAX_RECENT_INBOUND];
}

void CircuitBreaker::record_outbound(std::string_view text, std::uint64_t tokens) {
    last_outbound_hash_ = text_hash(text);
    last_outbound_prefix_ = std::string(core::utf8::first_chars(text, OUTBOUND_PREFIX_CHARS));
    push_bounded(outbound_tokens_, tokens, MAX_OUTBOUND_TOKENS);
}

void CircuitBreaker::trip(TripReason reason, MonoTime now) {
    log::warn(CIRCUIT_BREAKER_TARGET, "Circuit breaker TRIPPED: {}", to_string(reason));
    state_ = BreakerState::Open;
    tripped_at_ = now;
    trip_reason_ = std::move(reason);
}

// Forgets the inbound history, so old messages do not count against the closed breaker. The last
// reply's hash and prefix stay, and an echo of it is still recognised.
void CircuitBreaker::reset() {
    state_ = BreakerState::Closed;
    tripped_at_.reset();
    trip_reason_.reset();
    half_open_count_ = 0;
    inbound_times_.clear();
    recent_inbound_.clear();
    recent_next_ = 0;
}

bool CircuitBreaker::is_echo(std::string_view text) const {
    // The prefix guards against a hash collision passing for an echo.
    return !text.empty() && last_outbound_hash_ && *last_outbound_hash_ == text_hash(text) && last_outbound_prefix_ &&
           *last_outbound_prefix_ == core::utf8::first_chars(text, OUTBOUND_PREFIX_CHARS);
}

std::optional<TripReason> CircuitBreaker::closed_tests(std::string_view text, MonoTime now) {
    if (is_echo(text)) return EchoDetected{};

    // A window reaching back past the clock's origin is clamped there rather than overflowing.
    const auto since_origin = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // With a 60 second window and now at 100 the cutoff is 40: an arrival at 40 is dropped, one at
    // 41 stays. evaluate has already recorded the current message, so a maximum of 5 trips on the
    // sixth.
    const MonoTime cutoff = (since_origin <= 0 || config_.frequency_window_secs >= static_cast<std::uint64_t>(since_origin))
                                ? MonoTime{}
                                : now - std::chrono::seconds(static_cast<std::int64_t>(config_.frequency_window_secs));
    std::erase_if(inbound_times_, [&](MonoTime t) { return !(t > cutoff); });
    if (inbound_times_.size() > config_.frequency_max_replies) {
        return FrequencyAnomaly{static_cast<std::uint32_t>(inbound_times_.size()), config_.frequency_window_secs};
    }

    if (recent_inbound_.size() >= 3) {
        const std::string& c = recent(0);
        const std::string& p = recent(1);
        const std::string& q = recent(2);
        const double threshold = config_.similarity_threshold;
        double h, g;
        // At a threshold of 1.0 only identical texts count, since similarity can score different
        // texts as 1.0. Both neighbouring pairs of the last three must pass, so two equal messages
        // alone do not trip.
        if (threshold >= 1.0) {
            h = c == p ? 1.0 : 0.0;
            g = p == q ? 1.0 : 0.0;
        } else {
            h = similarity(c, p);
            g = similarity(p, q);
        }
        if (h >= threshold && g >= threshold) return ContentRepetition{fmt::format("{:.2f}/{:.2f}", h, g)};
    }

    if (outbound_tokens_.size() >= 5) {
        std::uint64_t sum = 0;
        for (auto t : outbound_tokens_) {
            sum = (t > std::numeric_limits<std::uint64_t>::max() - sum) ? std::numeric_limits<std::uint64_t>::max() : sum + t;
        }
        const std::uint64_t count = outbound_tokens_.size();
        // Guards against an average of 0, which any nonzero reply would exceed. The average
        // includes the newest value: 100 four times and then 1000 give 280, so a multiplier of 3
        // trips at 1000 against 840.
        if (sum >= count) {
            const std::uint64_t avg = sum / count;
            const std::uint64_t newest = outbound_tokens_.back();
            if (static_cast<double>(newest) > static_cast<double>(avg) * config_.token_explosion_multiplier) {
                return TokenExplosion{newest, avg};
            }
        }
    }
    return std::nullopt;
}

// Whole seconds are compared, so a 30 second cool-down still holds at 29.9 and ends at 30. An open
// breaker without a trip time counts as cooling down.
bool CircuitBreaker::cooling_down(MonoTime now) const {
    if (state_ != BreakerState::Open) return false;
    std::uint64_t elapsed = 0;  // whole seconds, saturating at zero
    if (tripped_at_ && now > *tripped_at_)
        elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *tripped_at_).count());
    return !tripped_at_ || elapsed < config_.cooldown_secs;
}

bool CircuitBreaker::alike(std::string_view a, std::string_view b) const {
    return config_.similarity_threshold >= 1.0 ? a == b : similarity(a, b) >= config_.similarity_threshold;
}

// Remembers an admitted text by its hash for check_inbound. A refused one leaves no entry, so
// asking again evaluates it anew.
BreakerDecision CircuitBreaker::check_arrival(std::string_view text, MonoTime now) {
    auto decision = evaluate(text, now);
    if (decision.kind == BreakerDecision::Kind::Allow || decision.kind == BreakerDecision::Kind::AllowProbe)
        push_bounded(admitted_, Admitted{text_hash(text), decision.kind == BreakerDecision::Kind::AllowProbe}, MAX_ADMITTED);
    return decision;
}

bool CircuitBreaker::repeats_last(std::string_view text) const {
    return !recent_inbound_.empty() && alike(text, recent(0));
}

BreakerDecision CircuitBreaker::check_inbound(std::string_view text, MonoTime now) {
    // Counted when it arrived: a message waiting behind a turn is answered when taken, however
    // many came meanwhile.
    const auto hash = text_hash(text);
    // One entry is used up per call, so two equal arrivals cover two later checks. The state
    // reported is the present one, which may differ from that at arrival.
    if (auto it = std::find_if(admitted_.begin(), admitted_.end(), [hash](const Admitted& a) { return a.hash == hash; });
        it != admitted_.end()) {
        const bool probe = it->probe;
        admitted_.erase(it);
        return {probe ? BreakerDecision::Kind::AllowProbe : BreakerDecision::Kind::Allow, state_, std::nullopt};
    }
    return evaluate(text, now);
}

BreakerDecision CircuitBreaker::evaluate(std::string_view text, MonoTime now) {
    // Only the repeating was wrong: a person who asks something else is answered at once, not
    // after the cool-down.
    if (state_ == BreakerState::Open && trip_reason_ && std::holds_alternative<ContentRepetition>(*trip_reason_) &&
        !recent_inbound_.empty() && !alike(text, recent(0))) {
        reset();
        log::info(CIRCUIT_BREAKER_TARGET, "Circuit breaker closed: a different message ended the repetition pause");
    }
    if (state_ == BreakerState::Open) {
        if (cooling_down(now)) return {BreakerDecision::Kind::Deny, BreakerState::Open, std::nullopt};
        state_ = BreakerState::HalfOpen;
        half_open_count_ = 0;
        log::info(CIRCUIT_BREAKER_TARGET, "Circuit breaker transitioning to HalfOpen after cooldown");
    }
    if (state_ == BreakerState::HalfOpen) {
        // Probes face only the echo test. With half_open_allow_count at 2, two messages pass as
        // probes and the third resets the breaker and goes on to the Closed tests below.
        if (is_echo(text)) {
            trip(EchoDetected{}, now);
            return {BreakerDecision::Kind::Trip, BreakerState::Open, EchoDetected{}};
        }
        if (half_open_count_ < config_.half_open_allow_count) {
            ++half_open_count_;
            record_inbound_internal(text, now);
            return {BreakerDecision::Kind::AllowProbe, BreakerState::HalfOpen, std::nullopt};
        }
        reset();
        log::info(CIRCUIT_BREAKER_TARGET, "Circuit breaker recovered — closing");
    }
    // Recording comes first because the frequency and repetition tests count the current message.
    record_inbound_internal(text, now);
    if (auto reason = closed_tests(text, now)) {
        trip(*reason, now);
        return {BreakerDecision::Kind::Trip, BreakerState::Open, std::move(reason)};
    }
    return {BreakerDecision::Kind::Allow, BreakerState::Closed, std::nullopt};
}

// Under the registry's lock: the scope's breaker, made on first use, none cooling down evicted.
CircuitBreaker& CircuitBreakerRegistry::breaker_for(std::string_view scope, MonoTime now) {
    return breakers_.get_or_insert(scope, [&] { return CircuitBreaker(config_); },
                                   [now](const CircuitBreaker& breaker) { return breaker.cooling_down(now); });
}

BreakerDecision CircuitBreakerRegistry::check_inbound(std::string_view scope, std::string_view text) {
    // The exclusive lock is needed even for a check, as it may create a breaker and changes its
    // history. Reading the clock under it keeps recorded times in lock order.
    std::unique_lock lock(mu_);
    const auto now = clock_();
    return breaker_for(scope, now).check_inbound(text, now);
}

BreakerDecision CircuitBreakerRegistry::check_arrival(std::string_view scope, std::string_view text) {
    std::unique_lock lock(mu_);
    const auto now = clock_();
    return breaker_for(scope, now).check_arrival(text, now);
}

bool CircuitBreakerRegistry::repeats_last(std::string_view scope, std::string_view text) const {
    std::shared_lock lock(mu_);
    const auto* breaker = breakers_.peek(scope);
    return breaker && breaker->repeats_last(text);
}

void CircuitBreakerRegistry::record_outbound(std::string_view scope, std::string_view text, std::uint64_t tokens) {
    std::unique_lock lock(mu_);
    // A reply for a scope without a breaker is ignored; only inbound checks create one.
    if (auto* breaker = breakers_.find(scope)) breaker->record_outbound(text, tokens);
}

void CircuitBreakerRegistry::reset(std::string_view scope) {
    std::unique_lock lock(mu_);
    if (auto* breaker = breakers_.find(scope)) {
        breaker->reset();
        log::emit(log::Level::Info, CIRCUIT_BREAKER_TARGET, "Circuit breaker manually reset", {{"scope", std::string(scope)}});
    }
}

BreakerState CircuitBreakerRegistry::get_state(std::string_view scope) const {
    std::shared_lock lock(mu_);
    const auto* breaker = breakers_.peek(scope);
    // A scope with no breaker reads as Closed, and asking does not create one.
    return breaker ? breaker->state() : BreakerState::Closed;
}

std::optional<TripReason> CircuitBreakerRegistry::get_trip_reason(std::string_view scope) const {
    std::shared_lock lock(mu_);
    const auto* breaker = breakers_.peek(scope);
    return breaker ? breaker->trip_reason() : std::nullopt;
}

std::size_t CircuitBreakerRegistry::size() const {
    std::shared_lock lock(mu_);
    return breakers_.size();
}

}  // namespace vellomar::security
