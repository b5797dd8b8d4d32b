// The process-wide metrics registry: counters and gauges that the PTY runtime, the worker
// supervisor and the wiki trust bus bump with single atomic additions, rendered as the
// Prometheus text exposition (format 0.0.4) on the gateway's GET /metrics. It sits in core so
// that the parts below the gateway count into the same registry the gateway renders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::core {

// Bucket counts per interval (not cumulative): <=100, 250, 500, 1000, 2500, 5000, 10000 ms, more.
struct Histogram {
    static constexpr std::array<std::uint64_t, 7> BOUNDS_MS{100, 250, 500, 1000, 2500, 5000, 10000};
    std::array<std::atomic<std::uint64_t>, 8> buckets{};
    std::atomic<std::uint64_t> sum_ms{0};

    void observe(std::uint64_t ms);
    std::uint64_t count() const;
};

// Readings taken at render time from parts that keep their own counts; unset ones read 0.
struct LiveReadings {
    std::function<std::uint64_t()> wiki_trust_evictions;
    std::function<std::uint64_t()> wiki_trust_active_conversations;
    std::function<std::uint64_t()> pty_pool_sessions;
};

struct MetricsRegistry {
    using Counter = std::atomic<std::uint64_t>;

    Counter requests_total{0};
    Counter tokens_input{0}, tokens_output{0}, tokens_cache_read{0};
    Counter failover_total{0};
    Histogram request_duration;
    Counter active_sessions{0};

    Counter wiki_trust_signals_applied{0};
    Counter wiki_trust_dropped_per_conv_cap{0}, wiki_trust_dropped_locked{0}, wiki_trust_dropped_daily_limit{0};
    Counter wiki_trust_archive{0};
    Counter wiki_trust_recovery{0};
    Counter wiki_trust_federation_partial{0};

    Counter pty_acquires_cache_hit{0}, pty_acquires_spawn{0}, pty_acquires_all{0};
    Counter pty_evicted_idle{0}, pty_evicted_unhealthy{0}, pty_evicted_shutdown{0};
    std::array<Counter, 4> pty_invokes{};  // ok, empty_payload, error, timeout
    Histogram pty_invoke_duration;
    Counter pty_managed_worker_active{0};  // 1 once the PTY pool runs through the managed worker
    Counter worker_health_misses{0};
    Counter worker_restarts{0};

    // One finished PTY pool invoke; outcome 0 ok, 1 empty payload, 2 error, 3 timeout.
    void pty_pool_invoke_complete(std::uint64_t duration_ms, std::uint8_t outcome);

    void set_channel_status(std::vector<std::pair<std::string, bool>> channels);
    // One channel's entry, added at the end when new; every other channel's stays as it is.
    void update_channel_status(const std::string& name, bool connected);
    void set_budgets(std::vector<std::pair<std::string, std::uint64_t>> budgets);
    void set_live_readings(LiveReadings readings);
    LiveReadings live_readings() const;
    // Changes some readings under the lock, so steps that run side by side keep each other's.
    void update_live_readings(const std::function<void(LiveReadings&)>& change);

    std::string render() const;

private:
    mutable std::shared_mutex channels_mu_, budgets_mu_, live_mu_;
    std::vector<std::pair<std::string, bool>> channels_;
    std::vector<std::pair<std::string, std::uint64_t>> budgets_;
    LiveReadings live_;
};

}  // namespace vellomar::core
