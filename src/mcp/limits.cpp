/*
 * Decides which namespaces a caller may touch and how often it may call. resolve turns a principal
 * into its namespace context, which assert_can_access then checks requests against. RateLimiter
 * and DailyQuota each keep a map of counters under their own mutex, create a client's counter on
 * its first call and bring it up to date during the check itself, so no background timer is
 * needed.
 */
#include "mcp/limits.hpp"

#include "mcp/keys.hpp"

#include <cmath>
#include <limits>
#include <fmt/core.h>

namespace vellomar::mcp {

namespace {

constexpr std::string_view SHARED_PUBLIC = "shared/public";
constexpr std::string_view EXTERNAL_PREFIX = "external/";

// ASCII letters, digits, underscore and hyphen only. Leaving out the slash keeps an id to a single
// segment of the namespace that resolve builds from it.
bool is_client_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

struct ClassSpec {
    char letter;
    double capacity;
    double refill_per_sec;
};

// Capacity is the burst and the refill sets the steady pace: a write token returns every 3
// seconds, an HTTP token every second, a read token every 0.6 seconds.
ClassSpec spec_of(RateClass cls) {
    switch (cls) {
        case RateClass::Write: return {'w', 20.0, 20.0 / 60.0};
        case RateClass::Http: return {'h', 60.0, 1.0};
        case RateClass::Read: break;
    }
    return {'r', 100.0, 100.0 / 60.0};
}

}  // namespace

std::string NamespaceError::to_string() const {
    if (!forbidden_) return "client_id contains invalid characters";
    return fmt::format("Access to namespace '{}' is forbidden", requested_);
}

std::expected<NamespaceContext, NamespaceError> resolve(const Principal& principal) {
    if (!is_client_id(principal.client_id)) return std::unexpected(NamespaceError::invalid_client_id());
    auto ns = fmt::format("{}/{}", principal.is_external ? "external" : "internal", principal.client_id);
    return NamespaceContext{ns, {ns, std::string(SHARED_PUBLIC)}, std::nullopt};
}

std::expected<void, NamespaceError> assert_can_access(const NamespaceContext& context, std::string_view requested) {
    // An entry covers itself and whatever lies below it. The slash test stops a mere common
    // prefix: "internal/a" admits "internal/a/notes" but not "internal/ab".
    for (const auto& entry : context.allowed)
        if (requested == entry ||
            (requested.size() > entry.size() && requested.starts_with(entry) && requested[entry.size()] == '/'))
            return {};
    return std::unexpected(NamespaceError::forbidden(std::string(requested)));
}

// The result is a view into ns, so the caller must keep that text alive.
std::string_view client_id_from_ns(std::string_view ns) {
    return ns.starts_with(EXTERNAL_PREFIX) ? ns.substr(EXTERNAL_PREFIX.size()) : ns;
}

std::string_view wiki_agent_from_ns(std::string_view ns, std::string_view fallback) {
    return ns.starts_with(EXTERNAL_PREFIX) ? ns.substr(EXTERNAL_PREFIX.size()) : fallback;
}

std::expected<void, std::uint64_t> RateLimiter::check(std::string_view client_id, RateClass cls,
                                                      Clock::time_point now) {
    auto spec = spec_of(cls);
    spec.capacity *= scale_;
    spec.refill_per_sec *= scale_;
    // "<client>:<class>", built without the formatter: a short client's key allocates nothing.
    std::string key;
    key.reserve(client_id.size() + 2);
    key.append(client_id);
    key += ':';
    key += spec.letter;
    std::lock_guard lock(mutex_);
    // A client's first call in a class finds a full bucket. Later calls leave the stored bucket as
    // it is, since try_emplace ignores the new values.
    auto [it, fresh] = buckets_.try_emplace(std::move(key), Bucket{spec.capacity, spec.capacity, spec.refill_per_sec, now});
    auto& b = it->second;
    // The time is read before the lock is taken, so threads can arrive out of order; the floor of
    // zero keeps an earlier time from draining tokens.
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
    b.tokens = std::min(b.capacity, b.tokens + elapsed * b.refill_per_sec);
    b.last = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return {};
    }
    // Seconds until one whole token is there, rounded up: a write bucket holding 0.25 needs 0.75 /
    // (1/3) = 2.25, so 3. A refused call spends nothing. With a scale of 0 the division gives
    // infinity, which the clamp below catches before the cast to an integer.
    double wait = std::ceil((1.0 - b.tokens) / b.refill_per_sec);
    std::uint64_t secs = wait >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                             ? std::numeric_limits<std::uint64_t>::max()
                             : static_cast<std::uint64_t>(wait);
    return std::unexpected(secs == 0 ? 1 : secs);
}

// extract_retry_after looks for the number behind "retry after", so this wording carries the delay
// into the Retry-After header.
std::string rate_limit_text(std::uint64_t retry_after) {
    return fmt::format("Rate limited, retry after {} seconds", retry_after);
}

std::expected<std::uint64_t, std::string> DailyQuota::check_and_increment(std::string_view client_id,
                                                                          core::Timestamp now) {
    auto today = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
    std::lock_guard lock(mutex_);
    auto [it, fresh] = days_.try_emplace(std::string(client_id), Day{today, 0});
    auto& d = it->second;
    // A different day number starts the count again. With a limit of 1000 the first call returns
    // 999, the thousandth returns 0 and the next is refused without being counted.
    if (d.day != today) d = {today, 0};
    if (d.count >= limit_) return std::unexpected(fmt::format("Daily write quota exceeded ({} records/day)", limit_));
    ++d.count;
    return limit_ - d.count;
}

}  // namespace vellomar::mcp
