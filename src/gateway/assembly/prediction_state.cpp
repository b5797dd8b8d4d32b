// The gateway's prediction engine behind the assembly's PredictionState: opened at its start
// step, handed to every reply's learning pass, flushed and persisted by the orderly stop.
#include "gateway/assembly/services.hpp"
#include "gateway/assembly/steps.hpp"

#include "core/async.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "gateway/channel_reply/task_learning.hpp"
#include "gateway/gvu/trigger.hpp"
#include "gateway/heartbeat/proactive_rules.hpp"
#include "gateway/prediction/engine.hpp"
#include "gateway/prediction/feedback_bus.hpp"

#include <atomic>

namespace vellomar::gateway::assembly {

namespace {


// The soul evolution side of a reply's learning pass: the shared loop and notebook.
struct ReplyEvolution {
    std::shared_ptr<learning::SoulEvolution> loop;
    std::shared_ptr<learning::MistakeLog> mistakes;
};

boost::asio::awaitable<void> learn_after_reply(std::shared_ptr<prediction::Engine> engine,
                                               std::shared_ptr<learning::TrustFeedback> trust, ReplyEvolution evolution,
                                               std::shared_ptr<const channel_reply::AfterReplyInput> in) {
    channel_reply::learning_task::AfterReplyLearningInput run;
    run.turn_id = in->turn_id;
    run.user_id = in->user_id;
    run.agent_id = in->agent_id;
    run.user_text = in->text;
    run.session_id = in->session_id;
    run.reply_text = in->reply;
    run.home_dir = in->home;
    run.agent_dir = in->agent_dir;
    run.prediction_engine = std::move(engine);
    run.session_manager = in->sessions;
    run.trust = std::move(trust);
    run.citations = in->citations;
    run.memory_engines = in->memory_engines;
    run.proactive_rules = heartbeat::reply_proactive_rules();
    run.turn_skills = in->turn_skills;
    run.skills = in->skill_learning;
    run.audit = in->learning_audit;
    run.run_options = in->run_options;
    run.gvu_loop = std::move(evolution.loop);
    run.mistakes = std::move(evolution.mistakes);
    // An agent evolves only when its own agent.toml says so, on this path as on every other.
    run.gvu_enabled = false;
    if (run.gvu_loop && run.agent_dir) {
        auto check = [&run] { return gvu::agent_gvu_enabled(*run.agent_dir); };
        run.gvu_enabled = co_await core::on_blocking_pool(std::move(check));
    }
    co_await channel_reply::learning_task::run_after_reply_learning(std::move(run));
}

class EnginePrediction final : public PredictionState {
public:
    boost::asio::awaitable<void> open(const std::filesystem::path& home) override {
        prediction::EngineOptions options;
        options.db_path = home / "prediction.db";
        options.metacognition_path = home / "metacognition.json";
        auto opening = [options = std::move(options), home]() mutable {
            // `[prediction] max_cached_models` of config.toml, when it is a positive integer, else
            // the bound of every per-chat state.
            const auto config = core::read_config_file(home);
            options.max_cached_models = core::max_chat_states(config);
            if (auto cap = core::config_integer(config, "prediction", "max_cached_models"); cap && *cap > 0)
                options.max_cached_models = static_cast<std::size_t>(*cap);
            return prediction::Engine::open(std::move(options));
        };
        auto engine = co_await core::on_blocking_pool(std::move(opening));
        engine_.store(std::move(engine));
    }

    boost::asio::awaitable<void> flush_all() override {
        if (auto engine = engine_.load()) co_await engine->flush_all();
    }

    boost::asio::awaitable<void> persist_metacognition(const std::filesystem::path& path) override {
        if (auto engine = engine_.load()) co_await engine->persist_metacognition(path);
    }

    std::function<boost::asio::awaitable<void>(std::shared_ptr<const channel_reply::AfterReplyInput>)> learning(
        std::shared_ptr<const gvu::GvuTriggerCtx> gvu, std::shared_ptr<learning::TrustFeedback> trust) const override {
        auto engine = engine_.load();
        if (!engine) return {};
        ReplyEvolution evolution;
        if (gvu && gvu->loop) evolution.loop = gvu::learning_soul_evolution(gvu->loop, gvu->home_dir.string(), gvu->stop);
        if (gvu && gvu->notebook) evolution.mistakes = gvu::learning_mistake_log(gvu->notebook);
        // Not a coroutine itself: a lambda's captures live in the lambda, not in the frame.
        return [engine, trust, evolution](std::shared_ptr<const channel_reply::AfterReplyInput> in) {
            return learn_after_reply(engine, trust, evolution, std::move(in));
        };
    }

    std::shared_ptr<learning::PredictionEngine> engine() const override { return engine_.load(); }

private:
    std::atomic<std::shared_ptr<prediction::Engine>> engine_;
};

}  // namespace

std::shared_ptr<PredictionState> prediction_engine_state() {
    return std::make_shared<EnginePrediction>();
}

StepResult open_prediction(GatewayContext& ctx) {
    co_await ctx.services.prediction->open(ctx.params.home);
    ctx.services_ctx.prediction_engine = ctx.services.prediction->engine();
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
