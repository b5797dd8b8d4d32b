// The soul evolution loop of the gateway: one loop, one mistake notebook and the trigger context
// that every path starting a run shares.
#include "gateway/assembly/services.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/cli_call.hpp"
#include "gateway/gvu/trigger.hpp"
#include "security/config_crypto.hpp"

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view EVOLUTION_SERVICE_TARGET = "vellomar_gateway::assembly::evolution";

class EvolutionLoopService final : public GatewayService {
public:
    std::string_view name() const override { return "GVU evolution loop"; }

    boost::asio::awaitable<void> start(StartContext& ctx) override {
        auto home = ctx.home;
        auto build = [home] {
            const auto key = security::load_keyfile_public(home);
            gvu::GvuLoopOptions options;
            options.encryption_key = key;
            auto loop = std::make_shared<gvu::GvuLoop>(home / "evolution.db", std::move(options));
            auto notebook = std::make_shared<gvu::MistakeNotebook>(home / "evolution.db");
            return std::make_pair(std::move(loop), std::move(notebook));
        };
        auto [loop, notebook] = co_await core::on_blocking_pool(std::move(build));
        log::info(EVOLUTION_SERVICE_TARGET, "GVU evolution loop initialized (encryption: {})", loop->encrypted() ? "enabled" : "disabled");
        channel_reply::ReplyRunOptions options;
        options.runner = ctx.runner.get();
        auto trigger = std::make_shared<gvu::GvuTriggerCtx>();
        trigger->home_dir = ctx.home;
        trigger->loop = std::move(loop);
        trigger->notebook = std::move(notebook);
        // A single model call may not outlast the whole run's budget.
        trigger->call_llm = gvu::guarded_model_call(std::move(options), std::chrono::seconds(300));
        ctx.gvu = std::move(trigger);
        co_return;
    }
};

}  // namespace

std::shared_ptr<GatewayService> evolution_loop_service() { return std::make_shared<EvolutionLoopService>(); }

}  // namespace vellomar::gateway::assembly
