// The three guards around a tool call, each keyed by the caller's client id and held in memory
// by one server process: the caller's namespace and what it may touch, token-bucket rate limits
// per traffic class, and the daily count of stored memories.
#pragma once

#include "core/mono_clock.hpp"
#include "core/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellomar::mcp {

struct Principal;

struct NamespaceContext {
    std::string ns;                    // "internal/<client id>" or "external/<client id>"
    std::vector<std::string> allowed;  // ns, then "shared/public"
    // Read beside ns, never written: "internal/default" for the main agent's keyless server, where
    // every local agent's memories went before each agent had its own namespace.
    std::optional<std::string> earlier;
};

class NamespaceError {
public:
    static NamespaceError invalid_client_id() { return NamespaceError(false, {}); }
    static NamespaceError forbidden(std::string requested) { return NamespaceError(true, std::move(requested)); }
    std::string to_string() const;

private:
    NamespaceError(bool forbidden, std::string requested) : forbidden_(forbidden), requested_(std::move(requested)) {}
    bool forbidden_;
    std::string requested_;
};

std::expected<NamespaceContext, NamespaceError> resolve(const Principal& principal);
std::expected<void, NamespaceError> assert_can_access(const NamespaceContext& context, std::string_view requested);

// The caller's client id inside a namespace: after "external/", else the whole text.
std::string_view client_id_from_ns(std::string_view ns);
// The wiki owner of a namespace: the client id of an external caller, else the fallback.
std::string_view wiki_agent_from_ns(std::string_view ns, std::string_view fallback);

// The bucket a call spends from: a tool's row names Read or Write (the tools that write for the
// caller), the HTTP transport spends Http per request.
enum class RateClass : std::uint8_t { Read, Write, Http };

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // `scale` multiplies every class's capacity and refill rate; only benchmarks, which measure
    // the path rather than the policy, change it.
    explicit RateLimiter(double scale = 1.0, core::MonoClock clock = core::system_mono_clock())
        : scale_(scale), clock_(std::move(clock)) {}
    // Ok, or the whole seconds after which a retry can succeed (at least 1).
    std::expected<void, std::uint64_t> check(std::string_view client_id, RateClass cls) { return check(client_id, cls, clock_()); }
    std::expected<void, std::uint64_t> check(std::string_view client_id, RateClass cls, Clock::time_point now);

private:
    struct Bucket {
        double tokens;
        double capacity;
        double refill_per_sec;
        Clock::time_point last;
    };
    double scale_;
    core::MonoClock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

// "Rate limited, retry after {} seconds".
std::string rate_limit_text(std::uint64_t retry_after);

class DailyQuota {
public:
    static constexpr std::uint64_t DEFAULT_LIMIT = 1000;
    explicit DailyQuota(std::uint64_t limit = DEFAULT_LIMIT) : limit_(limit) {}

    // Records left today after counting this one, or the refusal text
    // "Daily write quota exceeded ({} records/day)".
    std::expected<std::uint64_t, std::string> check_and_increment(std::string_view client_id,
                                                                  core::Timestamp now = core::now_utc());
    std::uint64_t limit() const { return limit_; }

private:
    struct Day {
        std::int64_t day;
        std::uint64_t count;
    };
    std::uint64_t limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Day> days_;
};

}  // namespace vellomar::mcp
