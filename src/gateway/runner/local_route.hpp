// The local route of a model call: the inference component's engine behind the turn runner's
// LocalInferenceEngine seam. Kept in a file of its own so that it can move with the other routes
// of a model call.
#pragma once

#include "gateway/runner/claude_runner.hpp"
#include "inference/engine.hpp"

#include <memory>

namespace vellomar::gateway::claude_runner {

// The engine as the turn runner sees it; requests take the [generation] table of inference.toml,
// and a response's token count is its completion tokens.
std::shared_ptr<LocalInferenceEngine> engine_route(std::shared_ptr<inference::InferenceEngine> engine);

// Builds the engine over <home>/inference.toml and initialises it; its error text when init fails.
EngineFactory inference_engine_factory(inference::EngineOptions options = {});

}  // namespace vellomar::gateway::claude_runner
