// Reward components of a learning record and their weighted sum. Pure: they read the record
// and their own settings.
#pragma once

#include "gateway/skill_lifecycle/rl_types.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

class RewardComputer {
public:
    virtual ~RewardComputer() = default;
    virtual double compute(const RLTrajectory& trajectory) const = 0;
    virtual std::string_view name() const = 0;
};

// The stored reward as it is.
class OutcomeReward final : public RewardComputer {
public:
    double compute(const RLTrajectory& trajectory) const override { return trajectory.outcome_reward; }
    std::string_view name() const override { return "outcome"; }
};

// min(optimal / calls, 1); no calls at all earn 0.
class ToolEfficiencyReward final : public RewardComputer {
public:
    double optimal_tool_calls = 5.0;
    double compute(const RLTrajectory& trajectory) const override;
    std::string_view name() const override { return "tool_efficiency"; }
};

// -factor × excess / max beyond max_tokens, without a floor.
class SoftOverlongPunishment final : public RewardComputer {
public:
    std::uint64_t max_tokens = 32000;
    double penalty_factor = 0.5;
    double compute(const RLTrajectory& trajectory) const override;
    std::string_view name() const override { return "overlong_punishment"; }
};

class CompositeReward final : public RewardComputer {
public:
    std::vector<std::pair<std::unique_ptr<RewardComputer>, double>> components;

    // outcome × 0.7, tool efficiency (5 calls) × 0.2, overlong punishment (32000, 0.5) × 0.1.
    static CompositeReward default_config();
    // The weighted sum from negative zero, in list order.
    double compute(const RLTrajectory& trajectory) const override;
    std::string_view name() const override { return "composite"; }
};

}  // namespace vellomar::gateway::skill_lifecycle
