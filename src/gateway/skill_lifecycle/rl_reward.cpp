/*
 * Scores a record by tool use and by length, and adds up the weighted components, each of which
 * sees the same unchanged record.
 */
#include "gateway/skill_lifecycle/rl_reward.hpp"

#include <algorithm>

namespace vellomar::gateway::skill_lifecycle {

double ToolEfficiencyReward::compute(const RLTrajectory& trajectory) const {
    std::uint64_t calls = 0;
    for (const auto& turn : trajectory.turns) {
        if (turn.tool_calls) calls += turn.tool_calls->size();
    }
    // Also keeps the division below from a zero count; 10 calls give 5 / 10 = 0.5, and 3 calls are
    // capped at 1.
    if (trajectory.turns.empty() || calls == 0) return 0.0;
    return std::min(optimal_tool_calls / static_cast<double>(calls), 1.0);
}

double SoftOverlongPunishment::compute(const RLTrajectory& trajectory) const {
    // Also keeps the unsigned subtraction below from wrapping; 48000 tokens give -0.5 × 16000 /
    // 32000 = -0.25.
    if (trajectory.total_tokens <= max_tokens) return 0.0;
    const auto excess = static_cast<double>(trajectory.total_tokens - max_tokens);
    return -penalty_factor * excess / static_cast<double>(max_tokens);
}

CompositeReward CompositeReward::default_config() {
    CompositeReward c;
    c.components.emplace_back(std::make_unique<OutcomeReward>(), 0.7);
    c.components.emplace_back(std::make_unique<ToolEfficiencyReward>(), 0.2);
    c.components.emplace_back(std::make_unique<SoftOverlongPunishment>(), 0.1);
    return c;
}

double CompositeReward::compute(const RLTrajectory& trajectory) const {
    // Negative zero is the neutral start: adding it to any value, even another negative zero,
    // leaves that value as it is.
    double total = -0.0;
    for (const auto& [component, weight] : components) total += weight * component->compute(trajectory);
    return total;
}

}  // namespace vellomar::gateway::skill_lifecycle
