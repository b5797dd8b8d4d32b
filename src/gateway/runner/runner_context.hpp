// What the turn runner keeps between the turns of one process: the account rotator, the cost
// store and its adaptive-routing set, the inference-mode cache, the local engine, the Messages
// API endpoint and the PTY runtime. The process that runs turns (the gateway) builds one and
// hands it to everything that runs a turn, so two of them in one process share nothing.
#pragma once

#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/cost_telemetry.hpp"
#include "gateway/runner/direct_api.hpp"

#include <memory>
#include <string>

namespace vellomar::cli_runtime {
class PtyRuntime;
}

namespace vellomar::gateway::claude_runner {

struct RunnerOptions {
    agent::RotatorHooks rotator_hooks;
    RotatorCache::SteadyClock steady;
    // Empty: the Messages API's real address.
    std::string direct_api_base;
};

struct RunnerContext {
    explicit RunnerContext(RunnerOptions options = {})
        : rotators(std::move(options.rotator_hooks), std::move(options.steady)), direct_api(std::move(options.direct_api_base)) {}
    RunnerContext(const RunnerContext&) = delete;
    RunnerContext& operator=(const RunnerContext&) = delete;

    RotatorCache rotators;
    cost_telemetry::TelemetrySlot telemetry;
    cost_telemetry::AdaptiveOverrides adaptive;
    InferenceModeCache inference_mode;
    LocalInference local;
    direct_api::Endpoint direct_api;
    TurnPromptHooks prompt;
    // Set once the gateway has initialised it; none: no pooled sessions in this process.
    std::shared_ptr<cli_runtime::PtyRuntime> pty;
};

}  // namespace vellomar::gateway::claude_runner
