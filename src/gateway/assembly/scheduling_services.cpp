// The gateway's schedulers of stored work.
#include "gateway/assembly/services.hpp"

#include "core/log.hpp"
#include "gateway/assembly/live_agents.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/scheduling/cron_scheduler.hpp"
#include "gateway/scheduling/reminder_scheduler.hpp"
#include "gateway/handlers/cron_deps.hpp"
#include "gateway/server/family_records.hpp"

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view SCHEDULING_SERVICES_TARGET = "vellomar_gateway::startup";

}  // namespace

std::shared_ptr<runner::SharedAgentRegistry> live_registry(const ServiceContext& ctx) {
    if (ctx.live_agents) return ctx.live_agents->registry();
    return ctx.registry ? std::make_shared<runner::SharedAgentRegistry>(*ctx.registry) : nullptr;
}

std::function<boost::asio::awaitable<void>()> refresh_of(const ServiceContext& ctx) {
    if (!ctx.live_agents) return {};
    return [live = ctx.live_agents] { return live->refresh(); };
}

namespace {

class CronSchedulerService final : public GatewayService {
public:
    std::string_view name() const override { return "Cron scheduler"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        if (!ctx.cron || !ctx.runner) {
            log::warn(SCHEDULING_SERVICES_TARGET, "Cron scheduler not started: the cron store or the turn runner is missing");
            co_return;
        }
        scheduling::CronRunContext run;
        run.home = ctx.home;
        run.store = ctx.cron;
        run.http = ctx.chat_http;
        run.turn = scheduling::runner_turn(ctx.home, ctx.runner.get(), live_registry(ctx), refresh_of(ctx));
        run.stops = ctx.runner->running_turns;
        // The runs hold the runner by reference: it lives as long as the scheduler.
        scheduler_ = std::make_shared<scheduling::CronScheduler>(ctx.executor, std::move(run));
        auto body = [scheduler = scheduler_, runner = ctx.runner, stop = ctx.stop] { return scheduler->run(stop); };
        ctx.spawn("cron scheduler", std::move(body));
        if (ctx.dashboard) ctx.dashboard->get<handlers::CronDeps>().scheduler.store(scheduler_);
        log::info(SCHEDULING_SERVICES_TARGET, "Cron scheduler started (SQLite-backed with hot reload)");
    }

    // For the dashboard's cron methods, which signal a reload after every change.
    std::shared_ptr<scheduling::CronScheduler> scheduler() const { return scheduler_; }

private:
    std::shared_ptr<scheduling::CronScheduler> scheduler_;
};

class ReminderSchedulerService final : public GatewayService {
public:
    std::string_view name() const override { return "Reminder scheduler"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        if (!ctx.runner) {
            log::warn(SCHEDULING_SERVICES_TARGET, "Reminder scheduler not started: the turn runner is missing");
            co_return;
        }
        scheduling::ReminderDeps deps;
        deps.home = ctx.home;
        deps.http = ctx.chat_http;
        deps.turn = scheduling::runner_turn(ctx.home, ctx.runner.get(), live_registry(ctx), refresh_of(ctx));
        deps.stops = ctx.runner->running_turns;
        auto scheduler = std::make_shared<scheduling::ReminderScheduler>(ctx.executor, std::move(deps));
        auto body = [scheduler, runner = ctx.runner, stop = ctx.stop] { return scheduler->run(stop); };
        ctx.spawn("reminder scheduler", std::move(body));
        log::info(SCHEDULING_SERVICES_TARGET, "Reminder scheduler started");
    }
};

}  // namespace

std::shared_ptr<GatewayService> reminder_scheduler_service() { return std::make_shared<ReminderSchedulerService>(); }

std::shared_ptr<GatewayService> cron_scheduler_service() { return std::make_shared<CronSchedulerService>(); }

}  // namespace vellomar::gateway::assembly
