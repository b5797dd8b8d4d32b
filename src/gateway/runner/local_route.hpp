#pragma once
#include "gateway/model/local_route.hpp"  // moved: the model library

namespace vellomar::gateway::claude_runner {
using model::engine_route;
using model::inference_engine_factory;
}  // namespace vellomar::gateway::claude_runner
