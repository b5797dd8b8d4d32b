// What every route gives the account walk: the answer with the model's usage and the run's own
// cost, or the failure with its outcome. The walk books the cost and charges the account from it,
// once, whatever route ran.
#pragma once

#include "agent/account_walk.hpp"
#include "gateway/model/turn_context.hpp"

#include <utility>

namespace vellomar::gateway::model {

using agent::ClaudeReply;
using agent::ModelResult;

// The answer of a route that reports no cost of its own (the local model, a notice).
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
