// What every route gives the account walk: the answer with the model's usage and the run's own
// cost, or the failure with its outcome. The walk books the cost and charges the account from it,
// once, whatever route ran.
#pragma once

#include "agent/account_walk.hpp"

namespace vellomar::gateway::model {

using agent::ClaudeReply;
using agent::ModelResult;

}  // namespace vellomar::gateway::model
