// What the model calls of one process share: the account rotator, the cost store and its
// adaptive-routing set, the local engine, the Messages API endpoint and the PTY runtime. The
// process that calls models (the gateway) builds one, inside its turn runner's context, and hands
// it to every call, so two of them in one process share nothing.
#pragma once

#include "gateway/model/accounts.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/model/local_inference.hpp"
#include "stores/cost_telemetry.hpp"

#include <memory>
#include <stop_token>
#include <string>

namespace vellomar::cli_runtime {
class PtyRuntime;
}

namespace vellomar::gateway::model {

struct ModelOptions {
    agent::RotatorHooks rotator_hooks;
    RotatorCache::SteadyClock steady;
    // Empty: the Messages API's real address.
    std::string direct_api_base;
};

// Each account's spend this month in cents, from the ledger in the slot; empty without one.
std::map<std::string, std::uint64_t, std::less<>> ledger_month_spend_cents(const stores::TelemetrySlot& telemetry);

struct ModelContext {
    explicit ModelContext(ModelOptions options = {})
        : rotators(std::move(options.rotator_hooks), std::move(options.steady)), direct_api(std::move(options.direct_api_base)) {
        // An account's spend is the ledger's: a restart does not reset it.
        rotators.month_spend = [this] { return ledger_month_spend_cents(telemetry); };
    }
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    RotatorCache rotators;
    stores::TelemetrySlot telemetry;
    stores::AdaptiveOverrides adaptive;
    LocalInference local;
    model::Endpoint direct_api;
    // Set once the gateway has initialised it; none: no pooled sessions in this process. The
    // chat channels' turns may already run when the PTY step sets it: read and write it with
    // std::atomic_load/std::atomic_store.
    std::shared_ptr<cli_runtime::PtyRuntime> pty;
    // The process's stop, set before any call runs: every child a call starts is ended by it,
    // so a stopped gateway leaves no model program running.
    std::stop_token stop;
};

}  // namespace vellomar::gateway::model
