/*
 * Folds single observations into running drift and shortfall figures, and derives a generation
 * budget from recent attempts.
 */
#include "gateway/prediction/change_point.hpp"

#include <algorithm>

namespace vellomar::gateway::prediction {

void ChangePointDetector::observe(double x) {
    // Both sums use the mean from before `x`; the first observation then replaces the starting
    // mean entirely.
    const double m = running_mean;
    cusum_pos = std::max(cusum_pos + (x - m) - slack, 0.0);
    cusum_neg = std::max(cusum_neg + (m - x) - slack, 0.0);
    ++count;
    running_mean = m + (x - m) / static_cast<double>(count);
    if (cusum_pos > threshold || cusum_neg > threshold) {
        detected = true;
        cusum_pos = 0.0;
        cusum_neg = 0.0;
    }
}

void SurpriseDeficitTracker::observe(double x) { cumulative_deficit += std::max(expected_surprise_floor - x, 0.0); }

std::uint32_t GvuGenerationStats::adaptive_max_generations() const {
    if (recent_outcomes.size() < 3) return 3;
    std::size_t accepted = 0, late = 0;
    for (const auto& r : recent_outcomes) {
        if (!r.accepted_at_generation) continue;
        ++accepted;
        if (*r.accepted_at_generation >= 3) ++late;
    }
    if (accepted < 3) return 3;
    const double share = static_cast<double>(late) / static_cast<double>(accepted);
    // Of 10 accepted attempts, 4 late ones give 5, 2 give 4, and 1 gives 3, since 0.1 is not above
    // 0.1.
    return share > 0.3 ? 5 : share > 0.1 ? 4 : 3;
}

}  // namespace vellomar::gateway::prediction
