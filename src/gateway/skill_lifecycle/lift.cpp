/*
 * Keeps per-agent, per-skill error statistics and derives from them how much a skill lowers the
 * error and how steady that result is. Samples enter through the two record methods of a tracker,
 * and lift and stability are worked out from the running figures on demand, so no sample is
 * stored.
 */
#include "gateway/skill_lifecycle/lift.hpp"

#include <cmath>

namespace vellomar::gateway::skill_lifecycle {

// The deviation is taken from the old mean, then multiplied by the deviation from the new one, so
// the order of these steps matters. Samples 0.2 and 0.4 give mean 0.3 and m2 0.2 * 0.1 = 0.02,
// hence a deviation of sqrt(0.02 / 2) = 0.1.
void ErrorStats::record(double x) {
    ++count;
    const double d = x - mean;
    mean += d / static_cast<double>(count);
    m2 += (x - mean) * d;
}

double ErrorStats::stddev() const { return count == 0 ? 0.0 : std::sqrt(m2 / static_cast<double>(count)); }

void SkillLiftTracker::record_with_skill(double error) {
    with_skill.record(error);
    ++load_count;
}

void SkillLiftTracker::record_without_skill(double error) { without_skill.record(error); }

double SkillLiftTracker::lift() const {
    if (with_skill.count < LIFT_MIN_SAMPLES || without_skill.count < LIFT_MIN_SAMPLES) return 0.0;
    return without_skill.mean - with_skill.mean;
}

double SkillLiftTracker::with_skill_stddev() const { return with_skill.stddev(); }

bool SkillLiftTracker::is_stable() const {
    return with_skill.count >= STABLE_MIN_SAMPLES && with_skill_stddev() < STABLE_MAX_STDDEV;
}

// The returned reference stays valid while other trackers are added, because map nodes do not
// move; retain_agents ends it for a dropped agent.
SkillLiftTracker& LiftTrackerStore::get_or_create(std::string_view agent_id, std::string_view skill_name) {
    auto agent = by_agent_.find(agent_id);
    if (agent == by_agent_.end()) agent = by_agent_.emplace(std::string(agent_id), std::map<std::string, SkillLiftTracker, std::less<>>{}).first;
    auto& trackers = agent->second;
    if (auto it = trackers.find(skill_name); it != trackers.end()) return it->second;
    SkillLiftTracker fresh;
    fresh.skill_name = std::string(skill_name);
    fresh.agent_id = std::string(agent_id);
    fresh.created_at = core::now_utc();
    return trackers.emplace(std::string(skill_name), std::move(fresh)).first->second;
}

std::vector<const SkillLiftTracker*> LiftTrackerStore::get_all(std::string_view agent_id) const {
    std::vector<const SkillLiftTracker*> out;
    if (auto agent = by_agent_.find(agent_id); agent != by_agent_.end())
        for (const auto& [name, tracker] : agent->second) out.push_back(&tracker);
    return out;
}

void LiftTrackerStore::retain_agents(const std::set<std::string, std::less<>>& agents) {
    std::erase_if(by_agent_, [&](const auto& entry) { return !agents.contains(entry.first); });
}

}  // namespace vellomar::gateway::skill_lifecycle
