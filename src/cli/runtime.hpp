// The process's asynchronous runtime, built on first use. Most runs never need it (the hook,
// `version`, one-shot reports), and its one-thread-per-CPU start would be paid on every tool call
// an agent makes; commands that serve or call the network take it from here.
#pragma once

namespace vellomar::core {
class Runtime;
}

namespace vellomar::cli {

// Builds the runtime on the first call (the process stops with "Failed building the Runtime" if
// it cannot) and returns the same one afterwards. The first call may start only `first_threads`
// of its io threads (core::Runtime); 0 starts them all.
core::Runtime& runtime(unsigned first_threads = 0);

// Stops and joins the runtime if one was built. Start-up calls it when the command returns.
void shutdown_runtime();

}  // namespace vellomar::cli
