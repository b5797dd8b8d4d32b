// The turn's calls into the prompt pieces: sender block, base system prompt, token estimate,
// history compression and the two guards. One file, so the turn meets them in one place.
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/history_compression.hpp"
#include "gateway/channel_reply/reply_prompt.hpp"
#include "gateway/channel_reply/reply_skills.hpp"
#include "gateway/channel_reply/sentiment.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "gateway/prompt/defensive_prompt.hpp"
#include "gateway/prompt/risk_detector.hpp"
#include "memory/wiki/trust_store.hpp"
#include "security/killswitch.hpp"

namespace vellomar::gateway::channel_reply::detail {

boost::asio::awaitable<std::string> sender_block(const TurnState& t) {
    co_return co_await build_sender_block(t.ctx->home_dir, t.session_id, t.user_id);
}

void prepare_skills(TurnState& t) {
    auto* skills = t.ctx->skills.get();
    if (!skills) return;
    skills->follow_registry(t.registry);
    if (auto feedback = detect_user_sentiment(t.text)) {
        const auto key = trajectory_key(t.session_id, t.agent_id);
        if (auto skill = skills->close_with_feedback(key, t.text, *feedback))
            append_skill_extraction_audit(t.ctx->home_dir, *skill, *feedback, key);
    }
    if (t.agent) t.skills = skills->for_prompt(t.agent_id, t.agent->skills, t.text, t.registry);
}

// Without the reply's skill stores the prompt packs the agent's own skill files instead of
// ranking them against the message.
boost::asio::awaitable<ReplySystemPrompt> base_system_prompt(const TurnState& t) {
    SystemPromptInputs inputs;
    inputs.agent = t.agent;
    if (t.skills) {
        inputs.message = t.text;
        inputs.skills = t.skills->skills;
        inputs.layers = t.skills->layers;
        inputs.active = t.skills->active;
    }
    inputs.skill_token_budget = t.skill_token_budget;
    inputs.team = t.team;
    inputs.citation = {t.agent_id, t.turn_id, t.session_id, t.ctx->citations, t.ctx->trust ? t.ctx->trust->get() : nullptr};
    inputs.sender_block = t.sender_block;
    // Reads the agent's files and its wiki.
    co_return co_await core::on_blocking_pool([&] { return build_reply_system_prompt(inputs); });
}

std::uint32_t reply_tokens(std::string_view text) { return estimate_tokens(text); }

bool is_emergency_stop(std::string_view text) { return prompt::is_emergency_stop(text); }

void mark_probe(TurnState& t) {
    const auto& defensive = t.ctx->killswitch->defensive_prompt;
    if (!t.half_open || !defensive.enabled) return;
    t.system_prompt = prompt::inject_defensive_prompt(t.system_prompt, defensive.languages);
    log::emit(log::Level::Debug, TURN_TARGET, "Defensive prompt injected (circuit breaker HalfOpen)", {{"session_id", t.session_id}});
}

boost::asio::awaitable<std::vector<model::ConversationTurn>> compress_history(const TurnState& t, const std::string& prompt_text) {
    // Without an agent there is no budget to read.
    if (!t.agent_dir) co_return t.history;
    co_return co_await core::on_blocking_pool(
        [&] { return maybe_compress_history(t.system_prompt, t.history, prompt_text, t.agent_id, *t.agent_dir); });
}

}  // namespace vellomar::gateway::channel_reply::detail
