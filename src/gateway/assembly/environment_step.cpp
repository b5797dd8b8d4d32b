// What the start sets up before the services: a first run's files, the evolution audit trail's
// emitter (children inherit the environment the store-opening step set) and its self-test.
#include "gateway/assembly/steps.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "stores/evolution_emitter.hpp"
#include "stores/evolution_logger.hpp"

namespace vellomar::gateway::assembly {

// A first run's files are put in place here, beside the steps that read none of them: its agent
// was read for the registry step while they reached the disk, and /health has answered since the
// bind. The banner waits for this, whichever way it goes.
StepResult run_first_run_setup(GatewayContext& ctx) {
    core::Result<void> done;
    if (ctx.params.first_run_setup) co_await run_as_start_work([&ctx, &done] { done = ctx.params.first_run_setup(); });
    ctx.first_run_in_place = static_cast<bool>(done);
    if (ctx.first_run_placed) ctx.first_run_placed->reach();
    co_return done;
}

// Where a first run that failed ends the start: before the services that run turns.
StepResult first_run_joined(GatewayContext&) { co_return ok(); }

// The environment itself is set by the store-opening step, before any task runs.
StepResult set_up_environment(GatewayContext& ctx) {
    const auto& home = ctx.params.home;
    const auto events_dir = home / "evolution" / "events";
    if (ctx.events_dir_defaulted)
        log::info(START_TARGET, "EVOLUTION_EVENTS_DIR defaulted to {}", events_dir.string());
    ctx.services_ctx.evolution =
        std::make_shared<stores::evolution::EvolutionEventEmitter>(stores::evolution::EvolutionEventEmitter::from_env());
    co_return ok();
}

StepResult audit_self_test(GatewayContext&) {
    auto probe = [] {
        auto logger = stores::evolution::EvolutionEventLogger::from_env();
        auto tested = logger.self_test();
        return std::make_pair(logger.base_dir(), tested ? std::string() : tested.error().to_string());
    };
    auto [dir, error] = co_await core::on_blocking_pool(std::move(probe));
    if (!error.empty())
        log::warn(START_TARGET,
                  "EvolutionEvents audit log path {} is not writable: {} — audit events will be "
                  "silently dropped until this is fixed",
                  dir.string(), error);
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
