// The PTY runtime, and the managed worker that carries its pool when config.toml asks.
#include "gateway/assembly/steps.hpp"

#include "cli_runtime/pty_runtime.hpp"
#include "cli_runtime/worker_supervisor.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "gateway/runner/runner_context.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::assembly {

StepResult start_pty_runtime(GatewayContext& ctx) {
    const auto& home = ctx.params.home;
    auto& metrics = *ctx.metrics;
    auto shared_runtime = std::make_shared<cli_runtime::PtyRuntime>(metrics);
    auto& runtime = *shared_runtime;
    runtime.init(home);
    std::atomic_store(&ctx.runner->pty, shared_runtime);
    auto live = metrics.live_readings();
    live.pty_pool_sessions = [weak = std::weak_ptr(shared_runtime)]() -> std::uint64_t {
        auto alive = weak.lock();
        return alive ? alive->session_count() : 0;
    };
    metrics.set_live_readings(std::move(live));
    log::info(START_TARGET, "PTY runtime initialised (Phase 3 adapter \u2014 opt-in via agent.toml)");
    if (auto spawned = co_await cli_runtime::spawn_if_enabled(home, ctx.config, ctx.metrics); !spawned) {
        log::emit(log::Level::Warn, START_TARGET, "Worker supervisor spawn failed \u2014 PTY pool stays in-process",
                  {{"error", spawned.error().message()}});
    } else if (*spawned) {
        ctx.worker = std::make_shared<cli_runtime::WorkerSupervisorHandle>(std::move(**spawned));
        runtime.set_managed_worker(ctx.worker->client());
        const auto bind = cli_runtime::read_worker_bind(*ctx.config).value_or(cli_runtime::SupervisorConfig{}.bind);
        log::emit(log::Level::Info, START_TARGET, "Worker supervisor spawned \u2014 PTY pool routed through subprocess",
                  {{"bind", fmt::format("{}:{}", bind.host, bind.port)}});
    } else {
        log::info(START_TARGET, "Worker supervisor disabled ([runtime] worker_managed = false)");
    }
    co_return ok();
}

// The runtime's end waits for its pooled sessions to stop: not on an io thread.
StepStop stop_pty_runtime(GatewayContext& ctx) {
    auto runtime = std::atomic_exchange(&ctx.runner->pty, std::shared_ptr<cli_runtime::PtyRuntime>());
    if (runtime) co_await core::on_blocking_pool([&runtime] { runtime.reset(); });
}

}  // namespace vellomar::gateway::assembly
