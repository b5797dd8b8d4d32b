// The small set of skills switched on per agent. A skill is activated with the error of the
// turn that called for it as its baseline; it stays only while the error with it falls below
// that baseline, and the worst proven skill makes room when the agent is full. Bookkeeping only:
// no skill file is touched.
#pragma once

#include "core/time.hpp"
#include "gateway/skill_lifecycle/lift.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

inline constexpr std::size_t DEFAULT_MAX_ACTIVE_SKILLS = 5;
// Conversations a skill must have had while active before it may be evicted or judged.
inline constexpr std::uint32_t EVICTION_MIN_CONVERSATIONS = 5;
inline constexpr std::uint32_t EVALUATION_MIN_CONVERSATIONS = 10;
// The error must have fallen this much below the baseline, on average, to keep the skill.
inline constexpr double EVALUATION_MIN_IMPROVEMENT = 0.02;

struct ActivationRecord {
    std::string skill_name;
    std::string agent_id;
    double baseline_error = 0.0;
    ErrorStats stats;
    core::Timestamp activated_at{};
    std::optional<core::Timestamp> deactivated_at;
    std::uint32_t conversations = 0;
};

class SkillActivationController {
public:
    explicit SkillActivationController(std::size_t max_active_per_agent = DEFAULT_MAX_ACTIVE_SKILLS)
        : max_active_(max_active_per_agent) {}

    // The skill evicted to make room, if any. An already active skill is left as it is.
    std::optional<std::string> activate(std::string_view agent_id, std::string_view skill_name, double baseline_error);
    void deactivate(std::string_view agent_id, std::string_view skill_name);
    std::set<std::string> get_active(std::string_view agent_id) const;
    void record_conversation(std::string_view agent_id, double error);
    // The skills switched off for not improving on their baseline, in that order.
    std::vector<std::string> evaluate_all(std::string_view agent_id);

    const ActivationRecord* record(std::string_view agent_id, std::string_view skill_name) const;
    void retain_agents(const std::set<std::string, std::less<>>& agents);

private:
    std::size_t max_active_;
    std::map<std::string, std::set<std::string>, std::less<>> active_;
    // agent → skill → record; records outlive deactivation.
    std::map<std::string, std::map<std::string, ActivationRecord, std::less<>>, std::less<>> records_;
};

}  // namespace vellomar::gateway::skill_lifecycle
