// The channel reply turn: one inbound chat message becomes one reply text. The turn chooses the
// agent, builds its system prompt, passes the safety gates, keeps the conversation in
// sessions.db, calls the model with its fallbacks, checks and stores the reply and queues the
// after-reply work. The chat channels call the two entry points, which also put back the text
// behind redaction tokens; the LINE webhook calls the inner turn and restores itself.
#pragma once

#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/model/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security {
class CircuitBreakerRegistry;
enum class SafetyAction;
class FailsafeManager;
}

namespace vellomar::gateway::channel_reply {

// What a chat whose messages its circuit breaker holds is told: the cause the breaker tripped
// for, in the chat's words (a repeated question is not "too many messages"); the plain hold
// notice when the breaker names none.
std::string breaker_notice(const security::CircuitBreakerRegistry& breakers, std::string_view scope);

// The breaker's check of a message, as the turn makes it (`arrival` false) or as a message that
// will wait behind a running turn arrives (true: one it lets through is not counted again when
// its turn takes it). A trip is logged, audited under `audit_dir` and escalates the failsafe.
// Nothing when the message may go on; else the breaker's text. `probe` is set when it goes on
// as a half-open probe.
std::optional<std::string> breaker_gate(security::CircuitBreakerRegistry& breakers, security::FailsafeManager* failsafe,
                                           const std::filesystem::path& audit_dir, std::string_view agent_id,
                                           std::string_view scope, std::string_view text, bool arrival, bool* probe = nullptr);

// A failsafe level a repetition pause raised ends, like the pause, at the first message unlike
// the repeated one. True when it did.
bool end_repetition_escalation(security::CircuitBreakerRegistry& breakers, security::FailsafeManager& failsafe,
                               std::string_view scope, std::string_view text);

struct TurnReply {
    std::string text;  // empty: nothing is sent
    // The agent that answered; empty when the registry had none to give.
    std::string agent_id;
};

// Never fails: every failure ends in a notice or an empty text. `agents`: the snapshot of the
// agents the caller has just read for this message (the web chat's check of the agent asked
// for), which the turn then uses; none: the turn reads the agents as they are now.
boost::asio::awaitable<TurnReply> build_reply_with_session_inner(std::string text, std::optional<std::string> agent_id,
                                                                 std::string session_id, std::string user_id,
                                                                 model::ProgressCallback progress,
                                                                 std::shared_ptr<const ReplyContext> ctx,
                                                                 std::shared_ptr<const agent::AgentRegistry> agents = nullptr);

boost::asio::awaitable<std::string> build_reply_with_session(std::string text, std::string session_id, std::string user_id,
                                                             model::ProgressCallback progress, std::shared_ptr<const ReplyContext> ctx,
                                                             std::shared_ptr<const agent::AgentRegistry> agents = nullptr);

boost::asio::awaitable<std::string> build_reply_for_agent(std::string text, std::string agent_id, std::string session_id,
                                                          std::string user_id, model::ProgressCallback progress,
                                                          std::shared_ptr<const ReplyContext> ctx,
                                                          std::shared_ptr<const agent::AgentRegistry> agents = nullptr);

// What a bot calls: an agent's own bot answers as that agent (`agent_id`), a shared bot through
// the session's routing.
boost::asio::awaitable<std::string> build_reply_as(std::string text, std::optional<std::string> agent_id, std::string session_id,
                                                   std::string user_id, model::ProgressCallback progress,
                                                   std::shared_ptr<const ReplyContext> ctx,
                                                   std::shared_ptr<const agent::AgentRegistry> agents = nullptr);

// A safety word a chat bot's intake recognised in a message, acted on once in the scope
// `session_id` under the agent that would have answered the message (as build_reply_as chooses
// it): what the chat is answered with. It never reaches the model or the session's history.
boost::asio::awaitable<std::string> answer_safety_word(security::SafetyAction action, std::string text,
                                                       std::optional<std::string> agent_id, std::string session_id,
                                                       std::string user_id, std::shared_ptr<const ReplyContext> ctx);

// The text with its redaction tokens put back for a chat reader; unchanged without a manager,
// without tokens, or when the restore fails (logged).
boost::asio::awaitable<std::string> restore_for_channel(std::string text, std::shared_ptr<const ReplyContext> ctx,
                                                        std::string agent_id, std::string session_id);

// A message that asks to operate the computer: one of the fixed phrases, ignoring case.
bool looks_like_computer_use_request(std::string_view text);

// The agent's key facts of the session's chat best matching the query, as "- fact" lines; none
// on a failure or when the chat has none. Blocking.
std::optional<std::string> lookup_key_facts(memory::SqliteMemoryEngine& engine, std::string_view agent_id, std::string_view session_id,
                                            std::string_view query);

}  // namespace vellomar::gateway::channel_reply
