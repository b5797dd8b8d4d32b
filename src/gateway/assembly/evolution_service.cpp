// The soul evolution loop of the gateway: one loop, one mistake notebook and the trigger context
// that every path starting a run shares.
#include "gateway/assembly/evolution_service.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"
#include "gateway/gvu/forced_reflection.hpp"
#include "gateway/gvu/subagent_prediction.hpp"
#include "gateway/gvu/trigger.hpp"
#include "gateway/gvu/version_store.hpp"
#include "gateway/learning/interfaces.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/runner/runner_context.hpp"
#include "security/config_crypto.hpp"

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view EVOLUTION_SERVICE_TARGET = "vellomar_gateway::assembly::evolution";

class EvolutionLoopService final : public GatewayService {
public:
    explicit EvolutionLoopService(std::shared_ptr<gateway::learning::SilenceChannel> silence) : silence_(std::move(silence)) {}
    std::string_view name() const override { return "GVU evolution loop"; }

    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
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
        model::CallOptions options;
        options.runner = ctx.runner.get();
        options.stop = ctx.stop;
        auto trigger = std::make_shared<gvu::GvuTriggerCtx>();
        trigger->home_dir = ctx.home;
        trigger->loop = std::move(loop);
        trigger->notebook = std::move(notebook);
        trigger->stop = ctx.stop;
        // A single model call may not outlast the whole run's budget.
        trigger->call_llm = gvu::guarded_model_call(std::move(options), std::chrono::seconds(300));
        ctx.gvu = trigger;
        if (silence_) {
            auto consume = [silence = silence_, engine = ctx.prediction_engine, trigger, stop = ctx.stop] {
                return gvu::silence_event_consumer(silence, engine, gvu::SilenceBreakerCooldown::default_4h(), trigger, stop);
            };
            ctx.spawn("silence breaker consumer", std::move(consume));
        }
        co_return;
    }

private:
    std::shared_ptr<gateway::learning::SilenceChannel> silence_;
};

// Each delegated turn's learning goes through the after-reply executor, whose concurrency bound
// keeps a burst of delegations from piling up soul evolution runs.
class SubagentRecorder final : public gateway::learning::SpawnRecorder {
public:
    SubagentRecorder(boost::asio::any_io_executor ex, std::shared_ptr<channel_reply::AfterReplyTasks> tasks,
                     std::shared_ptr<learning::PredictionEngine> engine, std::shared_ptr<const gvu::GvuTriggerCtx> gvu)
        : ex_(std::move(ex)), tasks_(std::move(tasks)), engine_(std::move(engine)), gvu_(std::move(gvu)) {}

    void spawn_record(const std::string& agent, const std::optional<std::string>& sender, const std::optional<std::string>& origin,
                      const std::string& prompt, const std::string& answer) override {
        if (!engine_) return;
        auto task = [engine = engine_, gvu = gvu_, agent, sender = sender.value_or(""), origin = origin.value_or(""), prompt,
                     answer]() -> boost::asio::awaitable<void> {
            try {
                co_await gvu::record_subagent_prediction(engine, gvu, agent, sender, origin, prompt, answer);
            } catch (const std::exception& e) {
                log::warn(EVOLUTION_SERVICE_TARGET, "subagent prediction panicked: {}", e.what());
            }
        };
        tasks_->submit(ex_, "subagent prediction", std::move(task));
    }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<channel_reply::AfterReplyTasks> tasks_;
    std::shared_ptr<learning::PredictionEngine> engine_;
    std::shared_ptr<const gvu::GvuTriggerCtx> gvu_;
};

class DeferredRetries final : public gateway::learning::DeferredRetryStore {
public:
    explicit DeferredRetries(gvu::VersionStore store) : store_(std::move(store)) {}

    std::vector<gateway::learning::DeferredGvu> due(const std::filesystem::path&, const std::string& now) override {
        const auto at = core::parse_rfc3339(now);
        if (!at) return {};
        return store_.get_all_pending_deferred_at(*at);
    }
    std::expected<void, std::string> mark_completed(const std::string& id) override { return store_.mark_deferred_completed(id); }

private:
    gvu::VersionStore store_;
};

}  // namespace

void add_evolution_to_dispatch(const ServiceContext& ctx, dispatch::DispatchDeps& deps) {
    if (!ctx.gvu) return;
    if (ctx.prediction_engine && ctx.reply && ctx.reply->after_reply)
        deps.predictions = std::make_shared<SubagentRecorder>(ctx.executor, ctx.reply->after_reply, ctx.prediction_engine, ctx.gvu);
    if (ctx.gvu->notebook) deps.notebook = gvu::learning_mistake_log(ctx.gvu->notebook);
    deps.deferred = std::make_shared<DeferredRetries>(gvu::VersionStore::with_crypto(ctx.gvu->loop->db_path(), ctx.gvu->loop->key()));
}

std::shared_ptr<GatewayService> evolution_loop_service(std::shared_ptr<gateway::learning::SilenceChannel> silence) {
    return std::make_shared<EvolutionLoopService>(std::move(silence));
}

}  // namespace vellomar::gateway::assembly
