// The reply turn from start to end, and the two entry points of the chat channels with the
// redaction restore of the text they hand back.
#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "redaction/manager.hpp"

namespace vellomar::gateway::channel_reply {

using detail::TURN_TARGET;

namespace {

// Built outside the coroutine: g++ 12 mishandles aggregate temporaries in its co_return.
TurnReply turn_reply(std::string text, const std::string& agent_id) {
    TurnReply out;
    out.text = std::move(text);
    out.agent_id = agent_id;
    return out;
}

}  // namespace

boost::asio::awaitable<TurnReply> build_reply_with_session_inner(std::string text, std::optional<std::string> agent_id,
                                                                 std::string session_id, std::string user_id,
                                                                 model::ProgressCallback progress,
                                                                 std::shared_ptr<const ReplyContext> ctx,
                                                                 std::shared_ptr<const agent::AgentRegistry> agents) {
    detail::TurnState t;
    t.registry = std::move(agents);
    t.text = std::move(text);
    t.session_id = std::move(session_id);
    t.user_id = std::move(user_id);
    t.progress = std::move(progress);
    t.ctx = std::move(ctx);
    // Registered before the gates, so that a stop word arriving at any point of the turn ends it.
    auto running = t.ctx->running_turns ? t.ctx->running_turns->hold_chat(t.session_id) : nullptr;
    if (running) t.stop = running->token();

    co_await detail::open_turn(t, std::move(agent_id));
    if (t.removed_agent) co_return turn_reply(detail::removed_agent_notice(*t.removed_agent), t.agent_id);
    if (auto stopped = co_await detail::pass_gates(t)) co_return turn_reply(std::move(*stopped), t.agent_id);
    // A turn answered leaves background work behind: while too much of it waits, the next turn
    // waits for it rather than piling more into memory.
    if (t.ctx->after_reply) co_await t.ctx->after_reply->room(t.stop);
    // A turn stopped before its message was stored leaves nothing behind, and one stopped after
    // stores no answer and takes its message out of the history (the next turn must not send the
    // model what the user stopped): the stop's own notice is what the chat is told.
    if (t.stop.stop_requested()) co_return turn_reply(std::string(), t.agent_id);
    co_await detail::load_conversation(t);
    detail::mark_probe(t);
    auto outcome = co_await detail::call_model(t);
    if (t.stop.stop_requested()) {
        co_await detail::forget_stopped_message(t);
        co_return turn_reply(std::string(), t.agent_id);
    }
    if (outcome.final) co_return turn_reply(std::move(outcome.text), t.agent_id);
    auto reply = co_await detail::finish_turn(t, std::move(outcome.text));
    co_return turn_reply(std::move(reply), t.agent_id);
}

boost::asio::awaitable<std::string> restore_for_channel(std::string text, std::shared_ptr<const ReplyContext> ctx,
                                                        std::string agent_id, std::string session_id) {
    if (!ctx->redaction_manager || text.find("<REDACT:") == std::string::npos) co_return text;
    auto restore = [&]() -> std::string {
        auto pipeline = ctx->redaction_manager->pipeline(agent_id, session_id);
        if (!pipeline) {
            log::emit(log::Level::Warn, TURN_TARGET, "redaction: pipeline build failed; returning raw text",
                      {{"error", pipeline.error().to_string()}, {"agent", agent_id}});
            return text;
        }
        const redaction::Caller caller{agent_id, {}, true};
        auto restored = pipeline->restore(text, caller, redaction::RestoreTarget::user_channel());
        if (!restored) {
            log::emit(log::Level::Warn, TURN_TARGET, "redaction: restore failed; returning raw text",
                      {{"error", restored.error().to_string()}});
            return text;
        }
        return std::move(*restored);
    };
    co_return co_await core::on_blocking_pool(std::move(restore));
}

boost::asio::awaitable<std::string> build_reply_with_session(std::string text, std::string session_id, std::string user_id,
                                                             model::ProgressCallback progress, std::shared_ptr<const ReplyContext> ctx,
                                                             std::shared_ptr<const agent::AgentRegistry> agents) {
    auto reply = co_await build_reply_with_session_inner(std::move(text), std::nullopt, session_id, std::move(user_id),
                                                         std::move(progress), ctx, std::move(agents));
    // Tokens are sealed under the agent that answered; the configured default only stands in
    // when no agent answered at all.
    std::string agent = std::move(reply.agent_id);
    if (agent.empty()) {
        if (auto configured = co_await get_default_agent(ctx->home_dir)) agent = std::move(*configured);
        else if (const auto* main = ctx->registry ? ctx->registry->main_agent() : nullptr) agent = main->name();
        else agent = std::string(session_channel(session_id));
    }
    co_return co_await restore_for_channel(std::move(reply.text), std::move(ctx), std::move(agent), std::move(session_id));
}

boost::asio::awaitable<std::string> build_reply_for_agent(std::string text, std::string agent_id, std::string session_id,
                                                          std::string user_id, model::ProgressCallback progress,
                                                          std::shared_ptr<const ReplyContext> ctx,
                                                          std::shared_ptr<const agent::AgentRegistry> agents) {
    auto reply = co_await build_reply_with_session_inner(std::move(text), agent_id, session_id, std::move(user_id),
                                                         std::move(progress), ctx, std::move(agents));
    std::string agent = reply.agent_id.empty() ? std::move(agent_id) : std::move(reply.agent_id);
    co_return co_await restore_for_channel(std::move(reply.text), std::move(ctx), std::move(agent), std::move(session_id));
}

boost::asio::awaitable<std::string> build_reply_as(std::string text, std::optional<std::string> agent_id, std::string session_id,
                                                   std::string user_id, model::ProgressCallback progress,
                                                   std::shared_ptr<const ReplyContext> ctx,
                                                   std::shared_ptr<const agent::AgentRegistry> agents) {
    if (agent_id)
        co_return co_await build_reply_for_agent(std::move(text), std::move(*agent_id), std::move(session_id), std::move(user_id),
                                                 std::move(progress), std::move(ctx), std::move(agents));
    co_return co_await build_reply_with_session(std::move(text), std::move(session_id), std::move(user_id), std::move(progress),
                                                std::move(ctx), std::move(agents));
}

}  // namespace vellomar::gateway::channel_reply
