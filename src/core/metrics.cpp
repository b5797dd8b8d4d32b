/*
 * Recording and reading meet only in shared atomics and three mutex-guarded members. Durations go
 * into per-interval buckets through relaxed additions, while the channel list, the budget list and
 * the live callbacks are replaced or edited under exclusive locks. Rendering copies the callbacks
 * first, then appends one metric family after another to a single string, turning bucket counts
 * into running totals and taking shared locks just for the two lists. No lock spans a whole
 * render, so the text is not one consistent snapshot: values updated meanwhile may appear in some
 * families and not yet in others.
 */
#include "core/metrics.hpp"

#include <fmt/core.h>


namespace vellomar::core {

namespace {

// Starts a metric family. It has to come before that family's samples, and neither text is escaped
// here, so callers pass help without line breaks or backslashes.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// `series` is written as it stands, so any labels must already be in it, quoted and escaped.
void line(std::string& out, std::string_view series, std::uint64_t value) { out += fmt::format("{} {}\n", series, value); }

// Turns the separate interval counts into the running totals the exposition format wants. With
// observations of 50, 300 and 12000 ms, the buckets from 0.100 to 10.000 read 1, 1, 2, 2, 2, 2, 2,
// then +Inf and the count read 3 and the sum 12.350.
void histogram_lines(std::string& out, std::string_view name, const Histogram& h) {
    // These are the BOUNDS_MS limits written in seconds, paired with the buckets by index. A
    // changed bound needs the same change here, or counts appear under the wrong limit.
    static constexpr std::array<std::string_view, 7> LE{"0.100", "0.250", "0.500", "1.000", "2.500", "5.000", "10.000"};
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < LE.size(); ++i) {
        cumulative += h.buckets[i].load(std::memory_order_relaxed);
        out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, LE[i], cumulative);
    }
    // The last bucket holds what exceeded every finite bound, so it has no entry in LE and is
    // added after the loop.
    cumulative += h.buckets[7].load(std::memory_order_relaxed);
    out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
    out += fmt::format("{}_sum {:.3f}\n", name, static_cast<double>(h.sum_ms.load(std::memory_order_relaxed)) / 1000.0);
    // Reuses the running total instead of calling count(), so this always equals the +Inf bucket
    // even if observe() runs in between. The sum is loaded separately and may be slightly ahead or
    // behind.
    out += fmt::format("{}_count {}\n", name, cumulative);
}

// Escapes the three characters that would break a quoted label value. Each input character is
// handled once, so added backslashes are not escaped again: a"b becomes a\"b.
std::string escape_label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Calling an empty std::function would throw, so an unset reading is tested first.
std::uint64_t read(const std::function<std::uint64_t()>& f) { return f ? f() : 0; }

}  // namespace

// Bounds are inclusive: 100 ms lands in bucket 0, 101 ms in bucket 1. Past the last bound the
// index stops at 7, which is the extra bucket and still within the array.
void Histogram::observe(std::uint64_t ms) {
    std::size_t i = 0;
    while (i < BOUNDS_MS.size() && ms > BOUNDS_MS[i]) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    sum_ms.fetch_add(ms, std::memory_order_relaxed);
}

// Adds up all buckets, as there is no separate total to keep in step. Observations arriving during
// the loop may or may not be included.
std::uint64_t Histogram::count() const {
    std::uint64_t n = 0;
    for (const auto& b : buckets) n += b.load(std::memory_order_relaxed);
    return n;
}

// An outcome outside the array is counted under no outcome, yet its duration is still observed.
void MetricsRegistry::pty_pool_invoke_complete(std::uint64_t duration_ms, std::uint8_t outcome) {
    if (outcome < pty_invokes.size()) pty_invokes[outcome].fetch_add(1, std::memory_order_relaxed);
    pty_invoke_duration.observe(duration_ms);
}

// Replaces the whole list, so a channel missing from the new one disappears from the output.
void MetricsRegistry::set_channel_status(std::vector<std::pair<std::string, bool>> channels) {
    std::unique_lock lock(channels_mu_);
    channels_ = std::move(channels);
}

// Search and append share one exclusive lock, so two threads reporting the same new channel cannot
// both add it.
void MetricsRegistry::update_channel_status(const std::string& name, bool connected) {
    std::unique_lock lock(channels_mu_);
    for (auto& [known, up] : channels_)
        if (known == name) {
            up = connected;
            return;
        }
    channels_.emplace_back(name, connected);
}

void MetricsRegistry::set_budgets(std::vector<std::pair<std::string, std::uint64_t>> budgets) {
    std::unique_lock lock(budgets_mu_);
    budgets_ = std::move(budgets);
}

void MetricsRegistry::set_live_readings(LiveReadings readings) {
    std::unique_lock lock(live_mu_);
    live_ = std::move(readings);
}

// Returns a copy so that render() runs the callbacks after the lock is released. A callback may
// therefore still run after it has been replaced, and what it captures must outlive such copies.
LiveReadings MetricsRegistry::live_readings() const {
    std::shared_lock lock(live_mu_);
    return live_;
}

// `change` runs with the exclusive lock held and must not call back into the live-readings
// methods, since the mutex is not recursive.
void MetricsRegistry::update_live_readings(const std::function<void(LiveReadings&)>& change) {
    std::unique_lock lock(live_mu_);
    change(live_);
}

std::string MetricsRegistry::render() const {
    // Relaxed loads are enough because each counter is reported by itself and orders no other
    // data.
    auto c = [](const Counter& x) { return x.load(std::memory_order_relaxed); };
    const auto live = live_readings();
    std::string out;
    out.reserve(2048);
    family(out, "vellomar_requests_total", "counter", "Total number of AI requests.");
    line(out, "vellomar_requests_total", c(requests_total));
    family(out, "vellomar_tokens_total", "counter", "Total tokens by type.");
    line(out, "vellomar_tokens_total{type=\"input\"}", c(tokens_input));
    line(out, "vellomar_tokens_total{type=\"output\"}", c(tokens_output));
    line(out, "vellomar_tokens_total{type=\"cache_read\"}", c(tokens_cache_read));
    family(out, "vellomar_failover_total", "counter", "Total failover events.");
    line(out, "vellomar_failover_total", c(failover_total));
    family(out, "vellomar_request_duration_seconds", "histogram", "Request duration in seconds.");
    histogram_lines(out, "vellomar_request_duration_seconds", request_duration);
    family(out, "vellomar_active_sessions", "gauge", "Number of active sessions.");
    line(out, "vellomar_active_sessions", c(active_sessions));
    family(out, "vellomar_channel_connected", "gauge", "Channel connection status (1=connected, 0=disconnected).");
    {
        // With no channels the family still shows its header lines, just no samples.
        std::shared_lock lock(channels_mu_);
        for (const auto& [name, up] : channels_)
            out += fmt::format("vellomar_channel_connected{{channel=\"{}\"}} {}\n", escape_label(name), up ? 1 : 0);
    }
    family(out, "vellomar_budget_remaining_cents", "gauge", "Remaining budget in cents per account.");
    {
        std::shared_lock lock(budgets_mu_);
        for (const auto& [account, cents] : budgets_)
            out += fmt::format("vellomar_budget_remaining_cents{{account=\"{}\"}} {}\n", escape_label(account), cents);
    }
    family(out, "wiki_trust_signals_applied_total", "counter", "Trust signals successfully applied.");
    line(out, "wiki_trust_signals_applied_total", c(wiki_trust_signals_applied));
    family(out, "wiki_trust_signals_dropped_total", "counter", "Trust signals dropped, by reason.");
    line(out, "wiki_trust_signals_dropped_total{reason=\"per_conv_cap\"}", c(wiki_trust_dropped_per_conv_cap));
    line(out, "wiki_trust_signals_dropped_total{reason=\"locked\"}", c(wiki_trust_dropped_locked));
    line(out, "wiki_trust_signals_dropped_total{reason=\"daily_limit\"}", c(wiki_trust_dropped_daily_limit));
    family(out, "wiki_trust_eviction_total", "counter", "CitationTracker LRU + age evictions.");
    line(out, "wiki_trust_eviction_total", read(live.wiki_trust_evictions));
    family(out, "wiki_trust_archive_total", "counter", "Wiki pages auto-archived (do_not_inject crossed threshold).");
    line(out, "wiki_trust_archive_total", c(wiki_trust_archive));
    family(out, "wiki_trust_recovery_total", "counter", "Wiki pages recovered from quarantine.");
    line(out, "wiki_trust_recovery_total", c(wiki_trust_recovery));
    family(out, "wiki_trust_federation_partial_total", "counter", "Federation pushes where receiver applied < sent.");
    line(out, "wiki_trust_federation_partial_total", c(wiki_trust_federation_partial));
    family(out, "wiki_trust_active_conversations", "gauge", "CitationTracker bucket count.");
    line(out, "wiki_trust_active_conversations", read(live.wiki_trust_active_conversations));
    family(out, "vellomar_pty_pool_acquires_total", "counter", "Total acquire calls on the PTY pool, by outcome.");
    line(out, "vellomar_pty_pool_acquires_total{outcome=\"cache_hit\"}", c(pty_acquires_cache_hit));
    line(out, "vellomar_pty_pool_acquires_total{outcome=\"spawn\"}", c(pty_acquires_spawn));
    line(out, "vellomar_pty_pool_acquires_total{outcome=\"all\"}", c(pty_acquires_all));
    family(out, "vellomar_pty_pool_evicted_total", "counter", "Total pool evictions by reason.");
    line(out, "vellomar_pty_pool_evicted_total{reason=\"idle\"}", c(pty_evicted_idle));
    line(out, "vellomar_pty_pool_evicted_total{reason=\"unhealthy\"}", c(pty_evicted_unhealthy));
    line(out, "vellomar_pty_pool_evicted_total{reason=\"shutdown\"}", c(pty_evicted_shutdown));
    family(out, "vellomar_pty_pool_invokes_total", "counter", "Total PTY pool invokes by outcome.");
    // The indices are the outcome codes passed to pty_pool_invoke_complete(), so label order and
    // codes must change together.
    line(out, "vellomar_pty_pool_invokes_total{outcome=\"ok\"}", c(pty_invokes[0]));
    line(out, "vellomar_pty_pool_invokes_total{outcome=\"empty_payload\"}", c(pty_invokes[1]));
    line(out, "vellomar_pty_pool_invokes_total{outcome=\"error\"}", c(pty_invokes[2]));
    line(out, "vellomar_pty_pool_invokes_total{outcome=\"timeout\"}", c(pty_invokes[3]));
    family(out, "vellomar_pty_pool_invoke_duration_seconds", "histogram", "Invoke duration in seconds.");
    histogram_lines(out, "vellomar_pty_pool_invoke_duration_seconds", pty_invoke_duration);
    family(out, "vellomar_pty_pool_sessions_active", "gauge", "Currently cached PTY pool sessions.");
    line(out, "vellomar_pty_pool_sessions_active", read(live.pty_pool_sessions));
    family(out, "vellomar_pty_pool_managed_worker_active", "gauge", "1 when routing through subprocess worker, 0 in-process.");
    line(out, "vellomar_pty_pool_managed_worker_active", c(pty_managed_worker_active));
    family(out, "vellomar_worker_health_misses_total", "counter", "Cumulative worker /healthz miss count.");
    line(out, "vellomar_worker_health_misses_total", c(worker_health_misses));
    family(out, "vellomar_worker_restarts_total", "counter", "Cumulative worker subprocess restarts.");
    line(out, "vellomar_worker_restarts_total", c(worker_restarts));
    return out;
}

}  // namespace vellomar::core
