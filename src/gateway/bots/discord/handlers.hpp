// What a Discord bot does with the events its gateway session hands over: a user's message
// becomes at most one agent reply (in a thread of its own when the server wants one, with a
// typing indicator and throttled progress meanwhile), and a slash command is answered through
// the interaction endpoints.
#pragma once

#include "core/mono_clock.hpp"
#include "gateway/model/stream.hpp"
#include "gateway/bots/discord/session.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "gateway/bots/intake.hpp"
#include "gateway/bots/warn_limiter.hpp"
#include "net/http_client.hpp"
#include "security/safety_word.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {
class AgentRegistry;
}
namespace vellomar::stores {
class ChannelSettingsManager;
}
namespace vellomar::gateway::chat {
class SessionManager;
}
namespace vellomar::gateway::server {
class Broadcast;
}

namespace vellomar::gateway::bots::discord {

inline constexpr std::string_view THREAD_NOTICE = "💬 已在對話串中回覆 ↓";

// The reply turn: the text, the session id, the author's id and the agent that must answer (none:
// the turn chooses). The channel binds it to the gateway's reply pipeline; tests bind a fake.
using ReplyFn = std::function<boost::asio::awaitable<std::string>(
    std::string text, std::string session_id, std::string user_id, std::optional<std::string> agent_id,
    model::ProgressCallback progress)>;

struct HandlerTiming {
    std::chrono::milliseconds typing_every{8000};
    std::chrono::milliseconds progress_every{30000};
    std::chrono::milliseconds notice_lifetime{30000};
};

// What every bot's handlers share.
struct HandlerShared {
    std::shared_ptr<const agent::AgentRegistry> registry;
    std::shared_ptr<stores::ChannelSettingsManager> settings;
    std::shared_ptr<chat::SessionManager> sessions;
    // Where `channels.send_failed` goes; none drops it.
    std::shared_ptr<server::Broadcast> events;
    ReplyFn reply;
    HandlerTiming timing;
    core::MonoClock clock = core::system_mono_clock();
    // Where each bot's messages are recorded and queued by channel; none: each runs at once
    // under a permit and nothing is kept across a restart.
    std::shared_ptr<bots::ChatIntakes> intakes;
    // Drops a gateway can repeat at will are logged once a minute.
    std::shared_ptr<bots::WarnLimiter> warnings = std::make_shared<bots::WarnLimiter>();
    // Where the questions its buttons answer wait: the reply context's.
    std::shared_ptr<channels::ConfirmationRegistry> confirmations = std::make_shared<channels::ConfirmationRegistry>();
    // Tells the stop and resume words, which are answered beside the channel's queue; none: every
    // message waits its turn.
    bots::WordOf word_of;
    // What those words do and are answered with; none: they go to `reply` like any message.
    bots::WordAnswer word_answer;
    // The agents as they are now, for the commands and the answering agent; none: `registry`.
    bots::AgentsNow agents_now;
};

// The text without "<@id>" and "<@!id>" of the bot, trimmed.
std::string strip_bot_mention(std::string_view text, std::string_view bot_user_id);
// At most 97 characters of the text with control characters left out, "..." added when cut.
std::string thread_name(std::string_view text);
// "[Attached image: name](url)" / "[Attached file: name](url)" per attachment with a url.
std::vector<std::string> attachment_lines(const nlohmann::json& attachments);
// Bit 5 (Manage Guild) of `member.permissions`, a decimal unsigned 64-bit text.
bool has_manage_guild_permission(const nlohmann::json& interaction);
// One path segment: everything but unreserved characters percent-encoded.
std::string encode_path_segment(std::string_view text);

// The reply session of a channel: "discord:thread:<channel>" for a thread (itself a channel),
// else "discord:<channel>".
std::string discord_session_id(std::string_view channel_id, bool thread);
// Whether a channel of this type (a message's `channel_type`, an interaction's `channel.type`)
// is a thread.
bool is_thread_channel_type(const nlohmann::json& type);
// The reply session a message is answered in before any thread is made for it.
std::string message_session_id(const nlohmann::json& message);

// The new thread's id, or none when no thread was made.
boost::asio::awaitable<std::optional<std::string>> create_thread(const net::HttpClient& http, std::string api_base,
                                                                 std::string token, std::string channel_id,
                                                                 std::string message_id, std::string text);

// The safety word a message is, when the bot answers it: those go beside the channel's queue.
boost::asio::awaitable<std::optional<security::SafetyAction>> message_word(const BotSession& bot,
                                                                           std::shared_ptr<const HandlerShared> shared,
                                                                           const nlohmann::json& message);

// `claim` runs just before the reply is sent. `word`: the safety word the intake found the
// message to be, answered by `word_answer` instead of a turn.
boost::asio::awaitable<void> handle_message_create(const BotSession& bot, std::shared_ptr<const HandlerShared> shared,
                                                   nlohmann::json message, bots::Claim claim = {},
                                                   std::optional<security::SafetyAction> word = std::nullopt);

boost::asio::awaitable<void> send_interaction_response(const net::HttpClient& http, std::string api_base,
                                                       std::string interaction_id, std::string interaction_token,
                                                       int response_type, std::optional<nlohmann::json> data);
boost::asio::awaitable<void> edit_interaction_response(const net::HttpClient& http, std::string api_base,
                                                       std::string application_id, std::string interaction_token,
                                                       nlohmann::json message);

boost::asio::awaitable<void> handle_slash_command(const BotSession& bot, std::shared_ptr<const HandlerShared> shared,
                                                  nlohmann::json interaction, std::string interaction_id,
                                                  std::string interaction_token);

// The session's two handlers for one bot; each holds the bot's identity and the shared state.
void bind_handlers(GatewayEnv& env, const BotSession& bot, std::shared_ptr<const HandlerShared> shared);

}  // namespace vellomar::gateway::bots::discord
