// Ranks soul-evolution trajectories from the audit trail: reads the daily audit files of the
// last days, keeps the `gvu_generation` events, cuts each agent's events into time windows,
// scores every window from its success rate, effectiveness and complexity, and keeps the best
// fraction. The synthesis pipeline synthesises skills from the windows that survive.
#pragma once

#include "core/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

struct ScorerConfig {
    std::chrono::nanoseconds window_duration = std::chrono::hours(6);
    double top_percentile = 0.2;
    double success_weight = 0.4;
    double effectiveness_weight = 0.35;
    double complexity_weight = 0.25;

    // The first problem as its message, or none.
    std::optional<std::string> validate() const;
};

struct TrajectoryEvent {
    std::string agent_id;
    std::optional<std::string> skill_id;
    double effectiveness_score_delta = 0.0;  // clamped to [0, 1]
    double task_complexity = 0.5;            // clamped to [0, 1]
    core::Timestamp timestamp{};
    bool success = false;
};

struct ScoredTrajectory {
    std::string agent_id;
    std::vector<TrajectoryEvent> events;  // time order
    double score = 0.0;                   // in [0, 1]
    core::Timestamp started_at{};
    core::Timestamp ended_at{};
    std::uint32_t event_count = 0;
    std::uint32_t success_count = 0;
};

// Today's daily file first, then each of the `days` days before it. `now` is the time read once
// for the whole range.
std::vector<TrajectoryEvent> parse_events_from_dir(const std::filesystem::path& dir, std::uint32_t days,
                                                   core::Timestamp now = core::now_utc());
std::vector<TrajectoryEvent> parse_events_from_file(const std::filesystem::path& path);

// Per agent, windows that span at most `window_duration` from their first event.
std::vector<std::vector<const TrajectoryEvent*>> group_into_trajectories(const std::vector<TrajectoryEvent>& events,
                                                                        const ScorerConfig& config);

// The kept windows, best first, and the number of windows before the cut.
std::pair<std::vector<ScoredTrajectory>, std::size_t> score_and_filter(const std::vector<TrajectoryEvent>& events,
                                                                       const ScorerConfig& config);

}  // namespace vellomar::gateway::skill_lifecycle
