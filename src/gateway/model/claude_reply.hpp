// What every route gives the account walk: the answer with the model's usage and the run's own
// cost, or the failure with its outcome. The walk books the cost and charges the account from it,
// once, whatever route ran.
#pragma once

#include "agent/call_outcome.hpp"
#include "core/token_usage.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vellomar::gateway::model {

struct ClaudeReply {
    std::string text;
    std::optional<core::TokenUsage> usage;
    std::optional<double> cost_usd;  // the run's own total_cost_usd
};

using ModelResult = std::expected<ClaudeReply, agent::ModelError>;

}  // namespace vellomar::gateway::model
