// Three small records carried by the metacognition state: a two-sided CUSUM over the composite
// errors, the accumulated shortfall of surprise, and the generation budget of soul evolution.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace vellomar::gateway::prediction {

struct ChangePointDetector {
    double running_mean = 0.3;
    std::uint64_t count = 0;
    double cusum_pos = 0.0;
    double cusum_neg = 0.0;
    double slack = 0.05;
    double threshold = 4.0;
    bool detected = false;

    void observe(double x);
};

struct SurpriseDeficitTracker {
    double expected_surprise_floor = 0.15;
    double cumulative_deficit = 0.0;
    double deficit_budget = 2.0;
    std::uint64_t forced_exploration_count = 0;

    void observe(double x);
};

struct GvuAttemptRecord {
    std::optional<std::uint32_t> accepted_at_generation;
    std::uint32_t max_generations_used = 0;
};

struct GvuGenerationStats {
    std::deque<GvuAttemptRecord> recent_outcomes;
    std::uint64_t window_size = 20;

    // 3, 4 or 5.
    std::uint32_t adaptive_max_generations() const;
};

}  // namespace vellomar::gateway::prediction
