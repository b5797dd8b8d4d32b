/*
 * Scores how ready a skill is from its lift tracker, as a weighted sum of stability, lift and
 * usage, and keeps the candidates that reach the minimum. The scan drops trackers with too few
 * loads or samples before scoring.
 */
#include "gateway/skill_lifecycle/distillation.hpp"

#include <algorithm>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr double DISTILL_FULL_LIFT = 0.05;
constexpr double DISTILL_STABLE_PART = 0.2;
constexpr double DISTILL_UNSTABLE_PART = 0.2 * 0.3;

}  // namespace

DistillationCandidate DistillationCandidate::from_tracker(const SkillLiftTracker& tracker) {
    DistillationCandidate c;
    c.skill_name = tracker.skill_name;
    c.agent_id = tracker.agent_id;
    c.load_count = tracker.load_count;
    c.lift = tracker.lift();
    c.stable = tracker.is_stable();
    const double usage = std::min(static_cast<double>(tracker.load_count) / static_cast<double>(DISTILLATION_MIN_LOADS), 1.0);
    const double lift_part = c.lift > DISTILL_FULL_LIFT ? 1.0 : std::max(c.lift / DISTILL_FULL_LIFT, 0.0);
    const double stability_part = c.stable ? DISTILL_STABLE_PART : DISTILL_UNSTABLE_PART;
    // The weights add up to 1. A stable skill with lift 0.025 and 50 loads gets 0.2 + 0.25 + 0.3 =
    // 0.75; an unstable one with lift 0.05 still gets 0.06 + 0.5 + 0.3 = 0.86.
    c.readiness = std::clamp(stability_part + 0.5 * lift_part + 0.3 * usage, 0.0, 1.0);
    return c;
}

std::vector<DistillationCandidate> scan_for_distillation(std::string_view /*agent_id*/,
                                                         std::span<const SkillLiftTracker* const> trackers) {
    std::vector<DistillationCandidate> out;
    for (const auto* t : trackers) {
        // Passing the load minimum already makes the usage part full, so stability and lift decide
        // the rest.
        if (t->load_count < DISTILLATION_MIN_LOADS || t->with_skill.count < LIFT_MIN_SAMPLES ||
            t->without_skill.count < LIFT_MIN_SAMPLES)
            continue;
        auto c = DistillationCandidate::from_tracker(*t);
        if (c.readiness >= DISTILLATION_MIN_READINESS) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace vellomar::gateway::skill_lifecycle
