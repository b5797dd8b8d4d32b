// Skills on probation: a trial runs for a number of passes over its agent (not clock time), and
// the skill's lift tracker then decides whether it graduates, is discarded or stays longer.
#pragma once

#include "core/time.hpp"
#include "gateway/skill_lifecycle/lift.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

enum class TrialStatus : std::uint8_t { Trialing = 0, Graduated = 1, Discarded = 2 };

struct SandboxedSkill {
    std::string skill_name;
    std::string agent_id;
    core::Timestamp created_at{};
    std::uint32_t ttl_remaining = 0;
    std::uint32_t ttl_total = 0;  // initial TTL plus every extension
    TrialStatus status = TrialStatus::Trialing;
};

struct TrialGraduate {};
struct TrialDiscard {};
struct TrialContinue {
    std::uint32_t extend_by = 0;
};
using TrialDecision = std::variant<TrialGraduate, TrialDiscard, TrialContinue>;

struct TrialOutcome {
    std::string skill_name;
    std::string agent_id;
    std::string reason;
    TrialDecision decision;
    double lift = 0.0;
    std::uint32_t conversations = 0;  // passes run so far
};

// Passes a trial must have run before its lift is judged, and the extension an unfinished one gets.
inline constexpr std::uint32_t TRIAL_MIN_PASSES = 5;
inline constexpr std::uint32_t TRIAL_EXTENSION = 10;

class SandboxStore {
public:
    // Puts the skill on trial for `ttl` passes, replacing a finished or running trial of the same key.
    void start_trial(std::string_view agent_id, std::string_view skill_name, std::uint32_t ttl);
    const SandboxedSkill* get(std::string_view agent_id, std::string_view skill_name) const;
    SandboxedSkill* get_mut(std::string_view agent_id, std::string_view skill_name);
    // Skills of the agent still on trial.
    std::vector<std::string> active_names(std::string_view agent_id) const;
    void tick_agent(std::string_view agent_id);
    void extend_ttl(std::string_view agent_id, std::string_view skill_name, std::uint32_t n);
    void graduate(std::string_view agent_id, std::string_view skill_name);
    void discard(std::string_view agent_id, std::string_view skill_name);
    void retain_agents(const std::set<std::string, std::less<>>& agents);

private:
    std::map<std::string, std::map<std::string, SandboxedSkill, std::less<>>, std::less<>> by_agent_;
};

TrialOutcome evaluate_trial(const SkillLiftTracker& tracker, const SandboxedSkill& record);

}  // namespace vellomar::gateway::skill_lifecycle
