// The local route of a model call: the inference component's engine behind the turn runner's
// LocalInferenceEngine seam.
#pragma once

#include "gateway/model/local_inference.hpp"
#include "inference/engine.hpp"

#include <memory>

namespace vellomar::gateway::model {

// The engine as the turn runner sees it; requests take the [generation] table of inference.toml,
// and a response's token count is its completion tokens.
std::shared_ptr<LocalInferenceEngine> engine_route(std::shared_ptr<inference::InferenceEngine> engine);

// Builds the engine over <home>/inference.toml and initialises it; its error text when init fails.
EngineFactory inference_engine_factory(inference::EngineOptions options = {});

}  // namespace vellomar::gateway::model
