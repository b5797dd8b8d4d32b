// Whether a skill helps an agent: the composite prediction error of the agent's conversations,
// split by whether the skill was active, kept as running statistics per (agent, skill).
// Lower error is better, so a positive lift means the skill lowers the error.
#pragma once

#include "core/time.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

// Welford's running count, mean and sum of squared deviations.
struct ErrorStats {
    std::uint64_t count = 0;
    double mean = 0.0;
    double m2 = 0.0;

    void record(double x);
    // Population standard deviation; 0 without samples.
    double stddev() const;
};

inline constexpr std::uint64_t LIFT_MIN_SAMPLES = 10;
inline constexpr std::uint64_t STABLE_MIN_SAMPLES = 20;
inline constexpr double STABLE_MAX_STDDEV = 0.1;

struct SkillLiftTracker {
    std::string skill_name;
    std::string agent_id;
    ErrorStats with_skill;
    ErrorStats without_skill;
    std::uint64_t load_count = 0;  // conversations with the skill active
    core::Timestamp created_at{};

    void record_with_skill(double error);
    void record_without_skill(double error);
    // without − with, once both sides hold 10 samples; 0 before.
    double lift() const;
    double with_skill_stddev() const;
    bool is_stable() const;
};

class LiftTrackerStore {
public:
    SkillLiftTracker& get_or_create(std::string_view agent_id, std::string_view skill_name);
    std::vector<const SkillLiftTracker*> get_all(std::string_view agent_id) const;
    // Forgets the trackers of every agent not in `agents`.
    void retain_agents(const std::set<std::string, std::less<>>& agents);
    std::size_t agent_count() const { return by_agent_.size(); }

private:
    std::map<std::string, std::map<std::string, SkillLiftTracker, std::less<>>, std::less<>> by_agent_;
};

}  // namespace vellomar::gateway::skill_lifecycle
