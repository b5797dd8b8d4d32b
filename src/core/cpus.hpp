// The CPUs the process may run on, which every pool of threads is sized from. Light on purpose,
// so that a pool can be sized without the runtime's header.
#pragma once

namespace vellomar::core {

// The CPUs in this process's affinity mask as it was at the start (so `taskset` and container CPU
// sets are honoured), at least 1. Read once, before main, and the same for every pool from then
// on: a thread that narrows its own mask later sizes nothing differently.
unsigned usable_cpus();

}  // namespace vellomar::core
