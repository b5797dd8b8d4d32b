// What the turn runner keeps between the turns of one process: what its model calls share
// (gateway/model/model_context.hpp), the inference-mode cache, the turn prompt's hooks and the
// model runs going on now. The process that runs turns (the gateway) builds one and hands it to everything that runs a turn,
// so two of them in one process share nothing.
#pragma once

#include "gateway/model/model_context.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/running_turns.hpp"

namespace vellomar::gateway::runner {

using RunnerOptions = model::ModelOptions;

struct RunnerContext : model::ModelContext {
    explicit RunnerContext(RunnerOptions options = {}) : model::ModelContext(std::move(options)) {}

    InferenceModeCache inference_mode;
    TurnPromptHooks prompt;
    // Every model run of the process that runs now (the chats' turns and those outside them), which
    // the failsafe's halts end.
    std::shared_ptr<RunningTurns> running_turns = RunningTurns::create();
};

}  // namespace vellomar::gateway::runner
