// The last stretch of a reply turn: the action-claim check (shadow mode), the outbound breaker
// record, storing the reply, and the after-reply work.
#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "gateway/chat/session.hpp"
#include "memory/wiki/feedback.hpp"
#include "security/action_claim_verifier.hpp"
#include "security/audit.hpp"
#include "security/circuit_breaker.hpp"
#include "security/killswitch.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

namespace vellomar::gateway::channel_reply::detail {

namespace {

std::string_view claim_kind_name(security::ClaimKind kind) {
    using enum security::ClaimKind;
    switch (kind) {
        case CreateAgent: return "CreateAgent";
        case RemoveAgent: return "RemoveAgent";
        case UpdateSoul: return "UpdateSoul";
        case SendToAgent: return "SendToAgent";
        case SpawnAgent: return "SpawnAgent";
    }
    return "CreateAgent";
}

struct ClaimCheck {
    std::filesystem::path home;
    std::string agent_id;
    std::string session_id;
    std::string turn_start;
    std::string reply;
};

void check_action_claims(const ClaimCheck& t) {
    namespace verifier = security;
    const auto flagged = verifier::detect_hallucinations(t.home, t.agent_id, t.reply, t.turn_start);
    if (flagged.empty()) return;
    const auto count = std::to_string(flagged.size());
    log::emit(log::Level::Debug, TURN_TARGET,
              fmt::format("🚨 Action-claim verifier flagged {} ungrounded claim(s) in reply (shadow mode — not blocking)", flagged.size()),
              {{"agent", t.agent_id}, {"session_id", t.session_id}, {"count", count}});
    for (const auto& h : flagged) {
        log::emit(log::Level::Debug, TURN_TARGET, "ungrounded claim",
                  {{"agent", t.agent_id},
                   {"claim_type", std::string(claim_kind_name(h.claim.kind))},
                   {"target", h.claim.target},
                   {"matched_text", h.claim.matched_text},
                   {"reason", h.explanation}});
        security::log_tool_hallucination(t.home, t.agent_id, h.claim.matched_text,
                                                verifier::expected_tool(h.claim.kind));
    }
}

}  // namespace

void append_log_line(const std::filesystem::path& path, std::string_view record) { (void)core::append_line(path, record); }

boost::asio::awaitable<std::string> finish_turn(TurnState& t, std::string reply) {
    const auto& ctx = *t.ctx;
    // The check only logs (shadow mode): it runs beside the answer rather than before it.
    if (!t.agent_id.empty())
        core::post_blocking([check = ClaimCheck{ctx.home_dir, t.agent_id, t.session_id, t.turn_start, reply}] { check_action_claims(check); });

    const auto tokens = reply_tokens(reply);
    if (ctx.circuit_breakers) ctx.circuit_breakers->record_outbound(t.session_id, reply, tokens);

    auto store = [&] {
        if (auto stored = ctx.session_manager->append_message(t.session_id, "assistant", reply, tokens); !stored)
            log::warn(TURN_TARGET, "Failed to save assistant message to session: {}", stored.error().to_string());
    };
    co_await core::on_blocking_pool(std::move(store));

    auto input = std::make_shared<AfterReplyInput>();
    input->turn_id = t.turn_id;
    input->session_id = t.session_id;
    input->user_id = t.user_id;
    input->agent_id = t.agent_id;
    input->model = t.model;
    input->text = t.text;
    input->stored_user_content = t.stored_user_content;
    input->reply = reply;
    input->home = ctx.home_dir;
    input->agent_dir = t.agent_dir;
    input->memory_db = ctx.memory_db;
    input->memory_engines = ctx.memory_engines;
    input->history_flag = t.history_flag;
    input->sessions = ctx.session_manager;
    input->run_options = ctx.run_options;
    // The ledger books the background calls under the agent that answered, as after-reply work
    // (the learning's evolution runs name their own route).
    input->run_options.agent_id = t.agent_id;
    input->run_options.route = "after_reply";
    // What follows the answer is background work: the gateway's stop ends its model calls.
    if (ctx.after_reply) input->run_options.stop = ctx.after_reply->stop();
    input->wiki_ingest = ctx.wiki_ingest;
    input->learning = ctx.learning;
    // The turn is over: its skills move to the learning pass rather than being copied.
    if (t.skills) input->turn_skills = std::move(t.skills->skills);
    input->skill_learning = ctx.skill_learning;
    input->learning_audit = ctx.learning_audit;
    input->citations = ctx.citations;
    if (ctx.skills && !t.agent_id.empty()) ctx.skills->record_exchange(trajectory_key(t.session_id, t.agent_id), t.agent_id, t.text, reply);
    const auto ex = co_await boost::asio::this_coro::executor;
    if (ctx.after_reply) submit_after_reply(*ctx.after_reply, ex, std::move(input));
    // Without the learning pass no learning task takes this turn's wiki citations: they are
    // dropped now rather than left waiting in the tracker until it expires them.
    if (!ctx.learning && ctx.citations) (void)ctx.citations->drain(t.turn_id);
    co_return reply;
}

}  // namespace vellomar::gateway::channel_reply::detail
