// What a streamed model call reports while it works, under the model calls' names.
#pragma once

#include "agent/progress.hpp"

namespace vellomar::gateway::model {

using agent::ProgressCallback;
using agent::ProgressEvent;

}  // namespace vellomar::gateway::model
