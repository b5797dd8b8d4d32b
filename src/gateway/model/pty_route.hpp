// What the pooled-session route of a turn (the PTY runtime or the managed worker) shares with
// the other routes: its failures as their outcomes, and the dispatched turn's limit on it.
#pragma once

#include "gateway/model/turn_context.hpp"

#include <chrono>

namespace vellomar::cli_runtime {
struct PooledFailure;
}

namespace vellomar::gateway::model {

// A pooled turn's failure as the print routes' outcomes read it: the program's error record by
// its code, status and type; a permission prompt and an unfinished set-up as outcomes of their own.
ModelError pooled_model_error(const cli_runtime::PooledFailure& failure);

// How long a dispatched turn may take on the pooled route.
inline constexpr std::chrono::seconds PTY_INVOKE_TIME_LIMIT{180};

}  // namespace vellomar::gateway::model
