// What every model call over `claude` is given besides its request: where the program is, its
// time limits, the folder of its prompt files, the process's shared state, who it is booked under
// and the stop that ends it. One record for every route: the dispatched turn, the chat reply, the
// terminal route, the lightweight call and the evolution run.
#pragma once

#include "agent/account_rotator.hpp"
#include "stores/cost_telemetry.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vellomar::gateway::model {

struct ModelContext;

inline constexpr std::chrono::seconds HARD_TIMEOUT{1800};
// Once its output has ended the child has this long to exit; then its process group is killed.
inline constexpr std::chrono::seconds EXIT_WAIT_AFTER_OUTPUT{10};
inline constexpr std::chrono::seconds SILENCE_INTERVAL{90};

// Each has the real default; tests replace them.
struct CallOptions {
    agent::ClaudeLocator locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds hard_timeout = HARD_TIMEOUT;
    // A reply's progress line says it is still working after this long without a line.
    std::chrono::milliseconds silence_interval = SILENCE_INTERVAL;
    std::chrono::milliseconds exit_wait_after_output = EXIT_WAIT_AFTER_OUTPUT;
    std::filesystem::path temp_dir;                       // system-prompt files; empty: the system's
    std::function<std::filesystem::path()> vellomar_bin;  // empty: core::resolve_vellomar_bin
    // What the process's model calls share (a turn runner's context is one): the account
    // rotator, the cost store the replies are booked in and the PTY runtime of the pooled route.
    // Without one a reply runs unrotated (with a warning) and books no cost, and the pooled route
    // answers with an error.
    ModelContext* runner = nullptr;
    // Who a run is booked under in the ledger when it has no turn (the turn's agent otherwise),
    // and the name it is booked as; empty: its route row's ("chat_reply", "lightweight",
    // "evolution"). The row the run takes is the request's, never this name.
    std::string agent_id;
    std::string route;
    // The gateway's stop: a request ends the child at once, so the gateway's stop never waits
    // out a model call nobody awaits.
    std::stop_token stop;
};

}  // namespace vellomar::gateway::model
