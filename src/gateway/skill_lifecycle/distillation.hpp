// Skills proven well enough that their text could be folded into the agent's persona: judged
// from the lift trackers alone; nothing is written.
#pragma once

#include "gateway/skill_lifecycle/lift.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

struct DistillationCandidate {
    std::string skill_name;
    std::string agent_id;
    std::uint64_t load_count = 0;
    double lift = 0.0;
    double readiness = 0.0;  // [0, 1]
    bool stable = false;

    static DistillationCandidate from_tracker(const SkillLiftTracker& tracker);
};

inline constexpr std::uint64_t DISTILLATION_MIN_LOADS = 50;
inline constexpr double DISTILLATION_MIN_READINESS = 0.75;

// Every tracker of the list is judged; the agent id is the caller's label only.
std::vector<DistillationCandidate> scan_for_distillation(std::string_view agent_id,
                                                         std::span<const SkillLiftTracker* const> trackers);

}  // namespace vellomar::gateway::skill_lifecycle
