// What every model call of a turn carries: the text-or-error result, the child's environment
// overrides, and what the caller knows about the turn that the child must see.
#pragma once

#include "agent/call_outcome.hpp"
#include "stores/cost_telemetry.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

namespace vellomar::gateway::model {

using stores::RequestType;
using stores::TokenUsage;
using agent::CallOutcome;
using agent::ModelError;
// A model call's answer, or its error with the outcome read where it failed.
using TextResult = std::expected<std::string, ModelError>;

// An empty value removes that variable from the child's environment.
using EnvMap = std::map<std::string, std::string>;

// What the caller of a turn knows about it and the child must see. Coroutines have no
// task-local storage, so the values travel with the turn instead: the dispatcher and the
// schedulers fill it, the rotation loop sets the bare flag per attempt.
struct TurnContext {
    bool bare_mode = false;
    std::optional<std::map<std::string, std::string>> delegation_env;
    std::optional<std::string> reply_channel;
    std::optional<std::filesystem::path> worktree_path;
    std::optional<std::string> turn_id;
    std::optional<std::string> session_id;
    // The answering agent of a chat reply: the reply runs book their cost under it.
    std::optional<std::string> agent_id;
    // Ends the turn: its child is killed and it answers nothing (a stop word or the failsafe's
    // halt reaching a dispatched turn). The gateway's own stop ends the child as well.
    std::stop_token stop;
};

}  // namespace vellomar::gateway::model
