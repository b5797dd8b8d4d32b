// The values one reply turn carries from stage to stage, and the stages themselves; private to
// the turn's files.
#pragma once

#include "core/agent_config/capabilities_config.hpp"
#include "core/token_usage.hpp"
#include "gateway/model/history.hpp"
#include "gateway/channel_reply/reply_prompt.hpp"
#include "gateway/channel_reply/reply_skills.hpp"
#include "gateway/channel_reply/reply_turn.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vellomar::agent {
struct LoadedAgent;
}

namespace vellomar::gateway::channel_reply::detail {

inline constexpr std::string_view TURN_TARGET = "vellomar_gateway::channel_reply";
inline constexpr std::string_view NO_AGENT_MODEL = "claude-sonnet-4-20250514";
inline constexpr std::uint32_t NO_AGENT_SKILL_BUDGET = 2500;
inline constexpr std::size_t HISTORY_KEEP_TURNS = 20;

struct TurnState {
    // Inputs.
    std::string text;
    std::string session_id;
    std::string user_id;
    model::ProgressCallback progress;
    std::shared_ptr<const ReplyContext> ctx;
    // The agents this turn reads: the context's live view, taken once when the turn opens.
    std::shared_ptr<const agent::AgentRegistry> registry;
    // Stopped by the chat's stop word: the model's child is ended and nothing more is stored.
    std::stop_token stop;

    // The agent and what follows from it.
    std::string turn_id;
    const agent::LoadedAgent* agent = nullptr;
    // The agent the message names, when the agents no longer hold it: nobody answers for it.
    std::optional<std::string> removed_agent;
    std::string model;
    std::string agent_id;
    std::optional<std::filesystem::path> agent_dir;
    std::optional<core::CapabilitiesConfig> caps;
    std::uint32_t skill_token_budget = NO_AGENT_SKILL_BUDGET;
    std::vector<TeamMember> team;
    std::string sender_block;
    // The agent's skills as this turn's prompt took them; the learning pass judges these.
    std::optional<PromptSkills> skills;
    std::string system_prompt;
    // What a pooled session of the chat keeps of it (the prompt without the sender), and where
    // the sections of the conversation itself (key facts, the prior summary, pinned
    // instructions, which the conversation's load appends) start in `system_prompt`: they and the
    // sender go with each message to that session instead.
    std::string lasting_prompt;
    std::size_t conversation_sections_at = 0;

    bool half_open = false;

    std::string stored_user_content;
    // The session's row of this turn's message, once stored.
    std::optional<std::int64_t> stored_message_id;
    std::vector<model::ConversationTurn> history;
    bool history_flag = false;
    std::string pinned;
    std::string turn_start;
};

// Stages 1-5: turn id, agent, team, sender block, base system prompt. A named agent that is
// gone stops the turn after its id (`removed_agent`).
boost::asio::awaitable<void> open_turn(TurnState& t, std::optional<std::string> requested_agent);
// Stage 2 alone: the agents the turn reads and the one that answers (or `removed_agent`).
boost::asio::awaitable<void> choose_answering_agent(TurnState& t, std::optional<std::string> requested_agent);
// A web chat's conversation is that of the agent it was first answered by: when that agent was
// removed and another made under its name, the new one does not take it over (nor its history).
// Binds a stored conversation not yet bound. An id that cannot be read or bound refuses nothing.
bool bound_to_earlier_agent(const TurnState& t);

// What a message to an agent that was removed is answered with.
std::string removed_agent_notice(std::string_view agent_id);
// Stages 6-9; a reply ends the turn.
boost::asio::awaitable<std::optional<std::string>> pass_gates(TurnState& t);
// What a safety word does in the turn's scope (the halt, resume or status, and its audit line),
// and the chat's answer.
boost::asio::awaitable<std::string> act_on_safety_word(const TurnState& t, security::SafetyAction action);
// Stages 10-12: session, user message, history, pinned instructions, key facts, final prompt.
boost::asio::awaitable<void> load_conversation(TurnState& t);
// Emergency stop, prompt text, model call and fallback chain; a final text ends the turn,
// a reply candidate goes on to finish_turn.
struct ModelOutcome {
    std::string text;
    bool final = false;
    // What the answering model run used and cost, when the route that answered reports it.
    std::optional<core::TokenUsage> usage;
    std::optional<double> cost_usd;
};
boost::asio::awaitable<ModelOutcome> call_model(TurnState& t);
// Checks after the reply, storing it, the after-reply work; gives the reply as sent.
boost::asio::awaitable<std::string> finish_turn(TurnState& t, std::string reply);
// A turn the chat's stop word ended after its message was stored: the message is taken out of
// the history, so no later turn sends the model what the user stopped.
boost::asio::awaitable<void> forget_stopped_message(const TurnState& t);

// Appends one line to a home log file with a single write; failures are ignored.
void append_log_line(const std::filesystem::path& path, std::string_view record);

// ---- The prompt's pieces (system prompt, sender block, token estimate, guards) --------------
boost::asio::awaitable<std::string> sender_block(const TurnState& t);
// The agent's skills for this message, and the recording a feedback message closes.
void prepare_skills(TurnState& t);
boost::asio::awaitable<ReplySystemPrompt> base_system_prompt(const TurnState& t);
std::uint32_t reply_tokens(std::string_view text);
bool is_emergency_stop(std::string_view text);
// A probe of a half-open breaker: the stop marker at the end of the model's instructions (never
// in what the chat is shown).
void mark_probe(TurnState& t);
boost::asio::awaitable<std::vector<model::ConversationTurn>> compress_history(const TurnState& t, const std::string& prompt_text);

}  // namespace vellomar::gateway::channel_reply::detail
