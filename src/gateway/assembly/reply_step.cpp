// The reply context every chat channel shares, built before the ready flag; its learning pass
// takes the prediction engine and the soul evolution loop once they have opened after it.
#include "gateway/assembly/steps.hpp"
#include "gateway/prediction/feedback_bus.hpp"

#include "core/async.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "gateway/assembly/skill_learning.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/channel_reply/task_learning.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/wiki_ingest/wiki_ingest.hpp"
#include "security/halts.hpp"

namespace vellomar::gateway::assembly {

namespace {

// A reply answered before the engines have opened queues its pass as any other; the pass waits
// for them and then runs, or does nothing when they did not open. A stop meanwhile does not drop
// it: the start's later steps still run, and a start that ends before the engines' step opens
// the pass empty (close_reply_context), so the stop's drain never waits on it for nothing.
boost::asio::awaitable<void> learn_when_open(std::shared_ptr<DeferredLearning> deferred,
                                             std::shared_ptr<const channel_reply::AfterReplyInput> in) {
    while (!deferred->open.load(std::memory_order_acquire))
        co_await core::sleep_for(std::chrono::milliseconds(5), std::stop_token{});
    if (deferred->pass) co_await deferred->pass(std::move(in));
}

}  // namespace

// Its after-reply work is waited for at stop.
StepResult build_reply_context(GatewayContext& ctx) {
    auto tasks = channel_reply::AfterReplyTasks::create(channel_reply::AfterReplyTasks::DEFAULT_CONCURRENCY, ctx.stop);
    ctx.learning = std::make_shared<DeferredLearning>();
    auto build = [&ctx, tasks, deferred = ctx.learning] {
        const auto& s = ctx.services_ctx;
        auto built = channel_reply::ReplyContext::create(s.registry, s.home, s.sessions, ctx.state->channel_status, s.event_tx)
                         .with_memory_db(s.home / "memory.db")
                         .with_redaction_manager(s.redaction)
                         .with_after_reply(tasks)
                         .with_chat_state_bound(core::max_chat_states(*s.config));
        built.run_options.runner = s.runner.get();
        // One place holds every model run of the gateway, so the halts reach the chats' turns and
        // the others alike.
        if (s.runner) {
            built.running_turns = s.runner->running_turns;
            built.running_turns->follow(built.failsafe);
        }
        built.halt_file = security::HaltFile::follow(s.home, built.failsafe);
        if (auto snapshots = ctx.state->families.find<handlers::AgentSnapshots>()) built.agents_now = [snapshots] { return snapshots->fresh(); };
        built.webchat_frames = ctx.services.webchat_frames;
        built.confirmations = ctx.confirmations;
        built.citations = ctx.citations;
        built.trust = ctx.trust;
        built.learning = [deferred](std::shared_ptr<const channel_reply::AfterReplyInput> in) {
            return learn_when_open(deferred, std::move(in));
        };
        built.skill_learning = skill_learning(built.skills);
        if (s.evolution) built.learning_audit = channel_reply::learning_task::audit_through(s.evolution);
        built.wiki_ingest = [](std::shared_ptr<const channel_reply::AfterReplyInput> in) {
            wiki_ingest::IngestOptions options;
            options.run = in->run_options;
            return wiki_ingest::run_ingest(in->text, in->reply, in->agent_id, in->session_id, in->home,
                                           std::move(options));
        };
        return built;
    };
    auto built = co_await core::on_blocking_pool(std::move(build));
    auto reply = std::make_shared<const channel_reply::ReplyContext>(std::move(built));
    ctx.services_ctx.reply = reply;
    ctx.services_ctx.spawn("after-reply tasks", [tasks, stop = ctx.stop] { return tasks->drain(stop); });
    co_return ok();
}

// Hands the replies' learning pass the engines that opened after the ready flag.
StepResult open_reply_learning(GatewayContext& ctx) {
    if (ctx.learning) {
        ctx.learning->pass = ctx.services.prediction->learning(ctx.services_ctx.gvu, prediction::trust_feedback(ctx.citations, ctx.trust, ctx.metrics));
        ctx.learning->open.store(true, std::memory_order_release);
    }
    co_return ok();
}

StepStop close_reply_context(GatewayContext& ctx) {
    // The chats' turns go with the gateway as at their stop word: each `claude` is ended now, not
    // waited for until the drain's limit (a turn may run for many minutes).
    if (const auto& reply = ctx.services_ctx.reply; reply && reply->running_turns) {
        if (const auto stopped = reply->running_turns->stop_chats())
            log::info(START_TARGET, "Stopping the running turns of {} chat(s) for the shutdown", stopped);
        if (reply->halt_file) reply->halt_file->close();
    }
    if (ctx.learning && !ctx.learning->open.load(std::memory_order_acquire)) ctx.learning->open.store(true, std::memory_order_release);
    co_return;
}

}  // namespace vellomar::gateway::assembly
