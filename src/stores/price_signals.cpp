// Cheap cost signals consulted around model calls, and the hourly check that moves agents with a
// poorly used prompt cache to local inference.
#include "stores/cost_telemetry.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <shared_mutex>

namespace vellomar::stores {

namespace {

constexpr std::string_view PRICE_SIGNALS_TARGET = "vellomar_gateway::cost_telemetry";

std::string joined(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ", ";
        out += '"' + lines[i] + '"';
    }
    return out + "]";
}

}  // namespace

// Characters from U+2E81 upwards weigh 1.5 and all others 0.25; only the sum is rounded up.
// "hello" gives 1.25 and so 2 tokens, two Chinese characters give exactly 3.
std::uint64_t estimate_tokens(std::string_view text) {
    double sum = 0.0;
    for (std::size_t i = 0; i < text.size();) sum += core::utf8::next(text, i) >= U'\u2E81' ? 1.5 : 0.25;
    const double up = std::ceil(sum);
    if (!(up > 0)) return 0;
    // The literal becomes 2^64 as a double; converting a value that large to uint64_t would be
    // undefined, so it is capped first.
    if (up >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

std::pair<bool, std::uint64_t> check_price_cliff(std::string_view first, std::string_view second) {
    const auto a = estimate_tokens(first), b = estimate_tokens(second);
    // Comparing against max - b detects the overflow without causing it, and the total then sticks
    // at the maximum. A total equal to the threshold does not warn.
    const auto total = a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    return {total > PRICE_CLIFF_WARN_TOKENS, total};
}

bool AdaptiveOverrides::should_prefer_local(std::string_view agent_id) const {
    std::shared_lock lock(mu_);
    return agents_.contains(agent_id);
}

// Copies the ids under the lock, so the caller can walk the list while the set changes.
std::vector<std::string> AdaptiveOverrides::snapshot() const {
    std::shared_lock lock(mu_);
    return {agents_.begin(), agents_.end()};
}

void AdaptiveOverrides::clear() {
    std::unique_lock lock(mu_);
    agents_.clear();
}

// The gap between the thresholds stops agents from flapping: 0.25 over three requests turns the
// override on, a later 0.5 leaves it, and 0.71 removes it. Agents missing from the summary keep
// their state. If the summary cannot be read, neither overrides nor old records are touched.
std::vector<std::string> adaptive_routing_check(CostTelemetry& telemetry, AdaptiveOverrides& o) {
    auto summaries = telemetry.all_agents_summary(1);
    if (!summaries) {
        log::emit(log::Level::Warn, PRICE_SIGNALS_TARGET, "Adaptive routing check failed", {{"error", summaries.error()}});
        return {};
    }
    std::unique_lock lock(o.mu_);
    std::vector<std::string> changes;
    for (const auto& a : *summaries) {
        // SQLite sums the average plainly: ten rows of exactly 0.3 average to 0.29999999999999993,
        // which must not count as below the threshold.
        const double eff = std::round(a.summary.avg_cache_efficiency * 1e9) / 1e9;
        // Rounded for the message only; the decisions use eff, so 0.296 is shown as 30% and still
        // counts as below 0.3.
        const auto pct = fmt::format("{:.0f}", eff * 100.0);
        if (eff < 0.3 && a.summary.total_requests > 2) {
            // insert reports true only for a new id, so an agent that stays below the threshold is
            // listed once and not at every check.
            if (o.agents_.insert(a.agent_id).second)
                changes.push_back(fmt::format("{}: cache_eff={}% → prefer_local ON", a.agent_id, pct));
        } else if (eff > 0.7) {
            if (o.agents_.erase(a.agent_id) > 0)
                changes.push_back(fmt::format("{}: cache_eff={}% → prefer_local OFF (cache healthy)", a.agent_id, pct));
        }
    }
    if (!changes.empty())
        log::emit(log::Level::Info, PRICE_SIGNALS_TARGET, "Adaptive routing update",
                  {{"changes", joined(changes)}, {"active_overrides", std::to_string(o.agents_.size())}});
    // A failed cleanup is only logged, as the overrides have already changed and the caller still
    // needs the list.
    if (auto cleaned = telemetry.cleanup_old_records(RETENTION_DAYS); !cleaned)
        log::emit(log::Level::Warn, PRICE_SIGNALS_TARGET, "Telemetry cleanup failed", {{"error", cleaned.error()}});
    return changes;
}

}  // namespace vellomar::stores
