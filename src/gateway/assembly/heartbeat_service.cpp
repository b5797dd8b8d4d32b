// The heartbeat in the gateway: the scheduler over the dashboard's view of the agents, spawned
// as one loop that ends on the gateway's stop, and handed to the dashboard's heartbeat methods.
#include "agent/agent_registry.hpp"
#include "core/log.hpp"
#include "gateway/assembly/services.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway/handlers/heartbeat_deps.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/server/family_records.hpp"

namespace vellomar::gateway::assembly {

namespace {

class HeartbeatService final : public GatewayService {
public:
    HeartbeatService(std::chrono::steady_clock::duration tick, std::shared_ptr<gateway::learning::SilenceChannel> silence)
        : tick_(tick), silence_(std::move(silence)) {}

    std::string_view name() const override { return "Heartbeat scheduler"; }

    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        auto env = std::make_shared<heartbeat::HeartbeatEnv>();
        env->stop = ctx.stop;
        // The check runs on the user's accounts, as a reply does.
        env->models = ctx.runner;
        if (ctx.runner) env->running_turns = ctx.runner->running_turns;
        // Each read copies what it needs out of an immutable snapshot, so a rescan never waits
        // for the heartbeat and the heartbeat never holds the registry.
        heartbeat::RegistrySource source = [agents_now = ctx.agents_now, start_registry = ctx.registry] {
            std::shared_ptr<const agent::AgentRegistry> registry = agents_now ? agents_now() : nullptr;
            if (!registry) registry = start_registry;
            std::vector<heartbeat::AgentDefinition> defs;
            if (!registry) return defs;
            for (const auto* a : registry->list()) defs.push_back(heartbeat::AgentDefinition::of(a->config));
            return defs;
        };
        heartbeat::HeartbeatTiming timing;
        timing.tick = tick_;
        auto scheduler = std::make_shared<heartbeat::HeartbeatScheduler>(ctx.executor, ctx.home, std::move(source),
                                                                         std::move(env), timing);
        if (silence_) scheduler->set_silence_channel(silence_);
        if (ctx.dashboard) ctx.dashboard->get<handlers::HeartbeatDeps>().scheduler.store(scheduler);
        auto body = [scheduler] { return scheduler->run(); };
        ctx.spawn("heartbeat scheduler", std::move(body));
        co_return;
    }

private:
    std::chrono::steady_clock::duration tick_;
    std::shared_ptr<gateway::learning::SilenceChannel> silence_;
};

}  // namespace

std::shared_ptr<GatewayService> heartbeat_service() { return heartbeat_service(std::chrono::seconds(30), nullptr); }

std::shared_ptr<GatewayService> heartbeat_service(std::chrono::steady_clock::duration tick,
                                                  std::shared_ptr<gateway::learning::SilenceChannel> silence) {
    return std::make_shared<HeartbeatService>(tick, std::move(silence));
}

}  // namespace vellomar::gateway::assembly
