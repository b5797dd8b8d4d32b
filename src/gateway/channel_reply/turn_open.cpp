// The opening stretch of a reply turn: the turn id, the answering agent and what follows from
// it, the team, the sender block and the base system prompt.
#include "agent/agent_registry.hpp"
#include "agent/agent_resolver.hpp"
#include "agent/incarnation.hpp"
#include "gateway/chat/session.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "gateway/channel_reply/turn_state.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::channel_reply::detail {

namespace {

// Fills a TurnState step by step, each step reading what earlier ones stored. open_turn makes the
// turn id, then choose_answering_agent settles the registry and the agent and copies the agent's
// settings into the state. Without a requested name, choose_agent tries the resolver, then the
// home's default agent, then the registry's main agent. Once removed_agent is set the turn stops
// there, with no team or prompt built. Otherwise team, sender block and skills come before the
// system prompt, which is built from all three.
boost::asio::awaitable<const agent::LoadedAgent*> choose_agent(const TurnState& t, const std::optional<std::string>& requested) {
    const auto& registry = *t.registry;
    if (requested) co_return registry.get(*requested);
    core::Message message;
    message.channel = std::string(session_channel(t.session_id));
    message.chat_id = t.session_id;
    message.sender = t.user_id;
    message.content = t.text;
    message.timestamp = core::now_utc();
    if (const auto* resolved = agent::AgentResolver(registry).resolve(message)) co_return resolved;
    if (auto name = co_await get_default_agent(t.ctx->home_dir)) {
        const auto* agent = registry.get(*name);
        co_return agent ? agent : registry.main_agent();
    }
    co_return registry.main_agent();
}

}  // namespace

bool bound_to_earlier_agent(const TurnState& t) {
    // Only ids such as "webchat:7" go on to the binding; one starting "telegram:" returns false
    // here, as does a turn with no agent or no session manager.
    if (!t.agent || !t.ctx->session_manager || !t.session_id.starts_with("webchat:")) return false;
    auto id = agent::agent_incarnation(t.agent->dir);
    if (!id) {
        log::warn(TURN_TARGET, "The agent's id could not be read: {}", id.error());
        return false;
    }
    auto bound = t.ctx->session_manager->bind_agent_incarnation(t.session_id, t.agent_id, *id);
    if (!bound) {
        log::warn(TURN_TARGET, "The conversation's agent could not be checked: {}", bound.error().to_string());
        return false;
    }
    // Both failures above have already returned false, so true comes only from a bind that worked
    // and answered no.
    return !*bound;
}

std::string removed_agent_notice(std::string_view agent_id) {
    return fmt::format("This agent was removed: {} no longer answers here.", agent_id);
}

boost::asio::awaitable<void> choose_answering_agent(TurnState& t, std::optional<std::string> requested_agent) {
    if (!t.registry) t.registry = t.ctx->agents_now ? co_await t.ctx->agents_now() : t.ctx->registry;
    // Covers an agents_now that gave null, so the turn still falls back to the context's own
    // registry.
    if (!t.registry) t.registry = t.ctx->registry;
    // A message meant for an agent that was removed is not another agent's to answer: the chat
    // would go on with someone else without a word.
    if (t.registry && requested_agent && t.registry->get(*requested_agent) == nullptr) {
        log::warn(TURN_TARGET, "The agent a message is for is not among the agents (removed?): {}", *requested_agent);
        t.removed_agent = std::move(requested_agent);
        // Leaves t.agent null and t.model unset, so a caller must test removed_agent before using
        // either.
        co_return;
    }
    if (t.registry) t.agent = co_await choose_agent(t, requested_agent);
    if (t.agent) {
        const auto& config = t.agent->config;
        log::info(TURN_TARGET, "Using agent: {} ({})", config.agent.display_name, config.agent.name);
        t.model = config.model.preferred;
        t.agent_id = config.agent.name;
        t.agent_dir = t.agent->dir;
        t.caps = config.capabilities;
        t.skill_token_budget = config.evolution.skill_token_budget;
        // Reads t.agent and t.agent_id, so both must be set before this call.
        if (co_await core::on_blocking_pool([&] { return bound_to_earlier_agent(t); })) {
            log::warn(TURN_TARGET, "The conversation's agent was removed and another made under its name: {}", t.agent_id);
            t.removed_agent = t.agent_id;
            co_return;
        }
    } else {
        // agent_dir and caps stay empty here and the skill budget keeps its default of 2500.
        t.model = std::string(NO_AGENT_MODEL);
    }
}

boost::asio::awaitable<void> open_turn(TurnState& t, std::optional<std::string> requested_agent) {
    t.turn_id = fmt::format("{}#{}", t.session_id, core::uuid_v4());
    co_await choose_answering_agent(t, std::move(requested_agent));
    if (t.removed_agent) co_return;
    if (t.registry) {
        for (const auto* member : t.registry->list()) {
            const auto& info = member->config.agent;
            // The second test keeps an agent that reports to itself out of its own team.
            if (info.reports_to == t.agent_id && info.name != t.agent_id)
                t.team.push_back({info.name, info.display_name, std::string(core::debug_name(info.role))});
        }
    }
    t.sender_block = co_await sender_block(t);
    // The first reply of an agent compresses every skill it has.
    co_await core::on_blocking_pool([&] { prepare_skills(t); });
    auto prompts = co_await base_system_prompt(t);
    t.system_prompt = std::move(prompts.full);
    t.lasting_prompt = std::move(prompts.lasting);
    // Measured before any conversation section is appended: a base prompt of 900 bytes gives 900,
    // where the first such section will begin.
    t.conversation_sections_at = t.system_prompt.size();
}

}  // namespace vellomar::gateway::channel_reply::detail
