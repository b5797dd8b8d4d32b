// What every Telegram bot of the gateway shares: the reply pipeline it hands messages to, the
// stores its commands reach, the set of chats in voice-reply mode, the board of connection
// states, and the pauses and clock that tests shorten.
#pragma once

#include "core/metrics.hpp"
#include "core/mono_clock.hpp"
#include "gateway/model/stream.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "gateway/bots/intake.hpp"
#include "gateway/bots/telegram/files.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vellomar::agent {
class AgentRegistry;
}
namespace vellomar::gateway::chat {
class SessionManager;
}
namespace vellomar::stores {
class ChannelSettingsManager;
}

namespace vellomar::gateway::bots::telegram {

// One turn of the channel reply pipeline: the message text, the session id, the sender's id,
// the agent that answers (absent: the gateway's main routing) and where progress goes.
using ReplyFn = std::function<boost::asio::awaitable<std::string>(
    std::string text, std::string session_id, std::string user_id, std::optional<std::string> agent_id,
    model::ProgressCallback progress)>;

// Text-to-speech for voice-reply chats: MP3 bytes, or an error text.
using SpeakFn = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string text)>;

struct BotTiming {
    std::chrono::milliseconds transport_pause{3000};  // after a poll that got no answer
    std::chrono::milliseconds api_pause{5000};        // after "ok": false
    std::chrono::milliseconds progress_every{30'000};
    std::chrono::milliseconds typing_every{4'000};
    std::chrono::milliseconds request_timeout{35'000};
    int long_poll_secs = 25;
};

// Chats whose replies are spoken; keyed "telegram:<chat id>", shared by every bot, in memory only.
using VoiceChats = chat::VoiceReplyChats;

// The connection state of every bot by label, published to the metrics page as a whole and, when
// the gateway gives one, into its channel-status map for the dashboard.
class StatusBoard {
public:
    struct State {
        bool connected = false;
        std::optional<std::string> error;
    };
    using Publish = std::function<void(const std::string& label, bool connected, const std::optional<std::string>& error)>;
    StatusBoard() = default;
    // `metrics`: the registry whose channel list the states go to; none: not counted.
    explicit StatusBoard(Publish publish, std::shared_ptr<core::MetricsRegistry> metrics = nullptr)
        : publish_(std::move(publish)), metrics_(std::move(metrics)) {}
    void set(const std::string& label, bool connected, std::optional<std::string> error);
    std::map<std::string, State> snapshot() const;
    // A stopped bot's entry goes (here only; the gateway's map is its owner's to clear).
    void forget(const std::string& label);

private:
    Publish publish_;
    std::shared_ptr<core::MetricsRegistry> metrics_;
    mutable std::mutex mu_;
    std::map<std::string, State> states_;
};

struct BotShared {
    std::filesystem::path home;
    // The agents whose tokens the starters read: the start-up registry, or the snapshot a
    // dashboard edit rescanned.
    std::shared_ptr<const agent::AgentRegistry> registry;
    std::shared_ptr<chat::SessionManager> sessions;
    std::shared_ptr<stores::ChannelSettingsManager> settings;
    ReplyFn reply;
    // Unset while this build has no speech service: voice-reply chats then get text.
    SpeakFn speak;
    std::shared_ptr<VoiceChats> voice_chats = std::make_shared<VoiceChats>();
    std::shared_ptr<StatusBoard> status = std::make_shared<StatusBoard>();
    // Where the questions its buttons answer wait: the reply context's.
    std::shared_ptr<channels::ConfirmationRegistry> confirmations = std::make_shared<channels::ConfirmationRegistry>();
    BotTiming timing;
    core::MonoClock clock = core::system_mono_clock();
    // The running version, for /status.
    std::string version;
    // The Bot API host (service_bases.hpp), without a trailing slash.
    std::string api_root;
    // Every bot's client is built from these with the request time-out above.
    net::HttpClientOptions client_options;
    // The channel's kept replies, which every bot it starts, and starts again, sends from.
    std::shared_ptr<KeptReplies> kept = make_kept_replies();
    // Where each bot's updates are recorded and queued by chat; none: the poller makes one of
    // its own that keeps nothing across a restart.
    std::shared_ptr<bots::ChatIntakes> intakes;
    // Tells the stop and resume words, which are answered beside the chat's queue; none: every
    // message waits its turn.
    bots::WordOf word_of;
    // What those words do and are answered with; none: they go to `reply` like any message.
    bots::WordAnswer word_answer;
    // The agents as they are now, for the commands; none: `registry`.
    bots::AgentsNow agents_now;
};

}  // namespace vellomar::gateway::bots::telegram
