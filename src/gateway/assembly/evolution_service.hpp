// What the agent dispatcher gets from the soul evolution loop: the sub-agent prediction record
// after an answered delegated turn, the mistake notebook for claimed-but-not-done actions, and
// the deferred retries the loop left in evolution.db.
#pragma once

#include "gateway/assembly/services.hpp"

namespace vellomar::gateway::dispatch {
struct DispatchDeps;
}

namespace vellomar::gateway::assembly {

// Fills the dispatcher's prediction, notebook and deferred-retry seams from the start context;
// those the context lacks stay empty.
void add_evolution_to_dispatch(const ServiceContext& ctx, dispatch::DispatchDeps& deps);

}  // namespace vellomar::gateway::assembly
