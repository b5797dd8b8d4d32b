// POST /webhook/line: LINE's signed calls, answered 200 as soon as the signature and the body
// check out (LINE gives up on calls that take long and sends them again), with the events then
// handled in order in a background task: each message becomes one reply turn whose answer goes
// back through the reply endpoint, or by push when that fails.
#pragma once

#include "core/mono_clock.hpp"
#include "gateway/model/stream.hpp"
#include "gateway/bots/intake.hpp"
#include "gateway/bots/line/line_messages.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "security/safety_word.hpp"

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::agent {
class AgentRegistry;
}

namespace vellomar::stores {
class ChannelSettingsManager;
}

namespace vellomar::gateway::bots::line {

inline constexpr std::string_view WEBHOOK_PATH = "/webhook/line";
inline constexpr std::uint64_t CONTENT_CAP_BYTES = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds PROGRESS_INTERVAL{60};
// An event older than this is refused unless LINE marks it a redelivery: a captured request
// cannot be replayed later.
inline constexpr std::chrono::minutes STALE_EVENT_AGE{5};

// One reply turn: the answer as the model gave it and the agent that answered.
struct LineTurn {
    std::string text;
    std::string agent_id;
};

// The reply pipeline as the webhook calls it (text, session id, sender id, progress).
using LineReplyFn = std::function<boost::asio::awaitable<LineTurn>(std::string text, std::string session_id,
                                                                   std::string user_id,
                                                                   model::ProgressCallback progress)>;
// Puts redacted values back for a LINE user (text, agent id, session id); none: unchanged.
using LineRestoreFn = std::function<std::string(std::string text, const std::string& agent_id, const std::string& session_id)>;
// Records the channel's state for the dashboard ("line", connected, error).
using LineStatusFn = std::function<void(bool connected, std::optional<std::string> error)>;
// Starts a detached task (the gateway waits for these, bounded, when it stops).
using LineSpawnFn = std::function<void(std::function<boost::asio::awaitable<void>()>)>;

struct LineState {
    std::string channel_token;
    std::string channel_secret;  // empty: every call is refused
    std::filesystem::path home;  // attachments go below it
    // "{base}/v2/bot" for the Messaging API, "{base}" of the content host.
    std::string api_base;
    std::string data_base;
    net::HttpClient client;
    std::shared_ptr<stores::ChannelSettingsManager> settings;  // none: every chat allowed
    std::shared_ptr<const agent::AgentRegistry> registry;                // the main agent's name
    LineReplyFn reply;
    LineRestoreFn restore;
    LineStatusFn status;
    LineSpawnFn spawn;
    // Which addresses a sender-supplied content URL may lead to.
    std::function<bool(std::string_view ip)> content_address_allowed;
    core::MonoClock clock = core::system_mono_clock();
    // Where every verified event is recorded and queued by chat; an event id it has seen is
    // dropped. Required.
    std::shared_ptr<bots::ChatIntake> intake;
    // Tells the stop and resume words, which are answered beside the chat's queue; none: every
    // event waits its turn.
    bots::WordOf word_of;
    // What those words do and are answered with; none: they go to `reply` like any message.
    bots::WordAnswer word_answer;
    // The wall clock events' timestamps are judged by.
    std::function<std::chrono::system_clock::time_point()> utc_now = [] { return std::chrono::system_clock::now(); };
};

// The whole call: 400 for a missing or non-visible-ASCII signature header or a body that does not
// read, 401 for a wrong signature, else 200 once the message events are recorded and queued
// (a replayed or stale event is dropped with a warning).
boost::asio::awaitable<net::HttpResponse> line_webhook_handler(std::shared_ptr<const LineState> state,
                                                                const net::HttpRequest& request);

// One event's turn; `claim` runs just before its answer is sent. `word`: the safety word the
// intake found the event to be, answered by `word_answer` instead of a turn.
boost::asio::awaitable<void> handle_event(std::shared_ptr<const LineState> state, LineEvent event, bots::Claim claim = {},
                                          std::optional<security::SafetyAction> word = std::nullopt);

// POST /message/reply and /message/push with one message; true for a 2xx answer.
boost::asio::awaitable<bool> send_reply_rich(const LineState& state, std::string reply_token, const nlohmann::json& message);
boost::asio::awaitable<bool> push_message_rich(const LineState& state, std::string to, const nlohmann::json& message);
// A text push; failures are only logged.
boost::asio::awaitable<void> push_message(const LineState& state, std::string to, std::string text);

// The progress callback of one turn: the first event is pushed at once, later ones at most once
// per PROGRESS_INTERVAL, each push in a task of its own.
model::ProgressCallback progress_pusher(std::shared_ptr<const LineState> state, std::string user_id);

}  // namespace vellomar::gateway::bots::line
