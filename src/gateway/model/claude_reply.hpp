// What every route gives the account walk: the answer with the model's usage and the run's own
// cost, or the failure with its outcome. The walk books the cost and charges the account from it,
// once, whatever route ran.
#pragma once

#include "agent/account_walk.hpp"
#include "gateway/model/turn_context.hpp"

#include <optional>
#include <utility>

namespace vellomar::gateway::model {

using agent::ClaudeReply;
using agent::ModelResult;

// What a run that reported its usage alone (the Messages API, the SDK module) cost, priced as
// the ledger prices usage, so the reply carries the figure the ledger books; none without usage.
inline std::optional<double> list_cost_usd(const std::optional<TokenUsage>& usage) {
    if (!usage) return std::nullopt;
    return stores::list_price_usd(*usage);
}

// The answer of a model that runs on this machine: it cost nothing, and says so.
inline ModelResult free_of_charge(TextResult text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return ClaudeReply{.text = std::move(*text), .usage = std::nullopt, .cost_usd = 0.0};
}

// The answer of a route that could not know its cost: not known, never taken for nothing.
inline ModelResult uncosted(TextResult text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return ClaudeReply{.text = std::move(*text)};
}

// The answer's text alone, for a caller that only shows or stores it.
inline TextResult text_of(ModelResult reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->text);
}

}  // namespace vellomar::gateway::model
