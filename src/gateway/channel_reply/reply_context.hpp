// ReplyContext: the one bundle of shared handles the channel reply turn needs (agents, home,
// sessions, channel states, the dashboard event channel, the safety guards, the redaction
// manager, the after-reply task executor). The gateway builds it once at start and hands the
// same handle to every chat channel; a turn only reads it.
#pragma once

#include "core/time.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "gateway/runner/running_turns.hpp"
#include "gateway/model/call_options.hpp"
#include "gateway/model/sdk.hpp"
#include "gateway/server/channel_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::agent {
class AgentRegistry;
}
namespace vellomar::gateway::chat {
class SessionManager;
}
namespace vellomar::gateway::channels {
class WebChatFrameSink;
class ConfirmationRegistry;
}

namespace vellomar::gateway::server {
class Broadcast;
}
namespace vellomar::memory::wiki {
class CitationTracker;
class TrustStoreSlot;
}
namespace vellomar::memory {
class SqliteMemoryEngine;
}
namespace vellomar::redaction {
class RedactionManager;
}
namespace vellomar::security {
struct KillswitchConfig;
class FailsafeManager;
class CircuitBreakerRegistry;
class HaltFile;
}  // namespace vellomar::security

namespace vellomar::gateway::learning {
class SkillLifecycle;
class LearningAudit;
}  // namespace vellomar::gateway::learning

namespace vellomar::gateway::channel_reply {

class ReplySkills;

using server::ChannelStatus;
using server::ChannelStatusMap;

// Keys of chats answered by voice: "telegram:<chat id>" and web chat session ids. Memory only.
struct VoiceReplyChats {
    mutable std::mutex mu;
    std::set<std::string, std::less<>> chats;
};

// The chats whose messages a circuit breaker or the failsafe holds, and that have been told so:
// a held chat hears one notice per hold rather than silence, and not one per message.
class HeldChats {
public:
    // True for the first message held since the chat was last answered.
    bool first_held(std::string_view scope);
    void released(std::string_view scope);

private:
    std::mutex mu_;
    std::set<std::string, std::less<>> told_;
};

class ReplyContext {
public:
    // Loads <home>/KILLSWITCH.toml and builds the failsafe manager and breaker registry from it.
    // Never fails.
    static ReplyContext create(std::shared_ptr<const agent::AgentRegistry> registry, std::filesystem::path home,
                               std::shared_ptr<chat::SessionManager> sessions,
                               std::shared_ptr<ChannelStatusMap> channel_status,
                               std::shared_ptr<server::Broadcast> event_tx);

    ReplyContext&& with_memory_db(std::filesystem::path path) &&;
    // None clears the member.
    ReplyContext&& with_redaction_manager(std::shared_ptr<redaction::RedactionManager> manager) &&;
    ReplyContext&& with_after_reply(std::shared_ptr<AfterReplyTasks> tasks) &&;
    // How many conversations the breakers keep (`[gateway] max_chat_states`).
    ReplyContext&& with_chat_state_bound(std::size_t bound) &&;

    // Agents are an immutable snapshot for the gateway's life: a turn reads it without a lock.
    std::shared_ptr<const agent::AgentRegistry> registry;
    // The agents as they are now, asked once per turn, so that an agent created, renamed or
    // removed since the start is known at the next message; none: `registry`.
    std::function<boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>>()> agents_now;
    // Where each chat's turn is held while it runs, so that a halt of its chat (a stop word, an
    // escalation, the stop of every agent) ends it; create makes one that follows `failsafe`, the
    // gateway hands it the one every model run of the process is held in.
    std::shared_ptr<runner::RunningTurns> running_turns;
    std::filesystem::path home_dir;
    std::shared_ptr<chat::SessionManager> session_manager;
    std::shared_ptr<ChannelStatusMap> channel_status;
    std::shared_ptr<server::Broadcast> event_tx;
    // The socket side of a web chat session, for the computer-use frames it is shown; none: the
    // frames are dropped.
    std::function<std::shared_ptr<channels::WebChatFrameSink>(std::string session_id)> webchat_frames;
    std::shared_ptr<const security::KillswitchConfig> killswitch;
    // Always set by create; the gates skip a missing one.
    std::shared_ptr<security::FailsafeManager> failsafe;
    // The halts of `failsafe` as a file under the home, for the gateway's MCP servers; the
    // gateway makes it, none elsewhere.
    std::shared_ptr<security::HaltFile> halt_file;
    std::shared_ptr<security::CircuitBreakerRegistry> circuit_breakers;
    // Set by create; without it every held message gets the notice.
    std::shared_ptr<HeldChats> held_chats;
    std::optional<std::filesystem::path> memory_db;
    std::shared_ptr<MemoryEngines> memory_engines;
    std::shared_ptr<redaction::RedactionManager> redaction_manager;
    std::shared_ptr<VoiceReplyChats> voice_reply_chats;
    // Where a turn's yes-or-no questions wait and the chat channels answer them: the gateway's;
    // create makes one.
    std::shared_ptr<channels::ConfirmationRegistry> confirmations;
    // Which wiki pages each turn's prompt cited, for its learning pass: the gateway's tracker;
    // create makes one.
    std::shared_ptr<memory::wiki::CitationTracker> citations;
    // The gateway's wiki trust store, which the prompt's wiki ranking reads; none: page trust.
    std::shared_ptr<memory::wiki::TrustStoreSlot> trust;
    // Where the turn's background work goes; create gives one that the gateway later replaces
    // with the executor it waits for at stop.
    std::shared_ptr<AfterReplyTasks> after_reply;
    // How the model calls find `claude` and Python; the defaults are the real ones.
    model::CallOptions run_options;
    // The after-reply wiki ingest, given by the gateway (it lives above this library); none: off.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const AfterReplyInput>)> wiki_ingest;
    // The after-reply prediction and learning pass, given by the gateway; none: off.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const AfterReplyInput>)> learning;
    model::SdkOptions sdk_options;
    // The skill stores every reply shares; create makes them.
    std::shared_ptr<ReplySkills> skills;
    // The learning pass's view of those stores and its audit trail, given by the gateway; none:
    // the learning pass leaves the skills alone.
    std::shared_ptr<gateway::learning::SkillLifecycle> skill_learning;
    std::shared_ptr<gateway::learning::LearningAudit> learning_audit;
};

// `[general] default_agent` of <home>/config.toml when it is a non-empty string.
boost::asio::awaitable<std::optional<std::string>> get_default_agent(std::filesystem::path home);
std::optional<std::string> get_default_agent_blocking(const std::filesystem::path& home);

// Records the channel's state, then tells the dashboard with "channels.status_changed" when an
// event channel is given. Never fails.
void set_channel_connected(ChannelStatusMap& status, std::string_view name, bool connected, std::optional<std::string> error,
                           server::Broadcast* event_tx);

// (channel, chat id) of "<channel>:<chat id>": split at the first colon only, so a chat id that
// holds colons (web chat, Discord threads) stays whole. No colon: an empty channel.
std::pair<std::string_view, std::string_view> parse_session_id_parts(std::string_view session_id);

// The session id before its first colon, or the whole id.
std::string_view session_channel(std::string_view session_id);

}  // namespace vellomar::gateway::channel_reply
