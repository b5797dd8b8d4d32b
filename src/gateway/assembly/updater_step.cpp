// The start step that runs the periodic release check and gives the dashboard its update actions.
#include "core/env.hpp"
#include "core/log.hpp"
#include "gateway/assembly/context.hpp"
#include "gateway/assembly/steps.hpp"
#include "gateway/handlers/system_deps.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/updater/updater.hpp"

namespace vellomar::gateway::assembly {

StepResult start_update_checker(GatewayContext& ctx) {
    auto& p = ctx.params;
    updater::UpdateChecker checker;
    checker.event_tx = ctx.state->event_tx;
    checker.home = p.home;
    checker.auto_update = updater::auto_update_enabled(*ctx.config);
    checker.check = [options = updater::CheckOptions{p.release_origins, p.version}] {
        return updater::check_update(options);
    };
    checker.apply = [origins = p.release_origins, version = p.version](const updater::UpdateInfo& info) {
        updater::ApplyOptions options;
        options.origins = origins;
        options.current_version = version;
        return updater::apply_update(info, std::move(options));
    };
    checker.request_restart = [source = ctx.stop_source] { source->request_stop(); };
    ctx.state->families.get<handlers::SystemDeps>().updates.store(updater::dashboard_update_actions(
        updater::CheckOptions{p.release_origins, p.version},
        updater::ApplyOptions{.origins = p.release_origins, .current_version = p.version}));
    // The release host has no address a test could point at a fake (so nobody
    // can redirect an update), so a gateway that must send nothing off the
    // machine switches the periodic check off instead.
    if (core::env::text("VELLOMAR_UPDATE_CHECK") == "off") {
        log::info(START_TARGET, "Periodic update checker off (VELLOMAR_UPDATE_CHECK=off)");
        co_return ok();
    }
    checker.timing = p.timing.update_checker;
    const bool auto_update = checker.auto_update;
    ctx.services_ctx.spawn("update checker", [checker = std::move(checker), stop = ctx.stop]() mutable {
        return updater::update_checker_loop(std::move(checker), stop);
    });
    log::info(START_TARGET, "Periodic update checker started (every 6h, auto_update={})", auto_update);
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
