// One Discord bot's gateway session: connects (or resumes), keeps the connection alive with
// heartbeats, notices dead and silent connections, hands every message and interaction to a task
// of its own, and reconnects with back-off until a condition that retrying cannot cure stops it.
#pragma once

#include "core/tree.hpp"
#include "gateway/bots/discord/permits.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vellomar::gateway::bots::discord {

// What the session inputs are: everything the bot's start learned.
struct BotSession {
    std::string token;
    std::string bot_user_id;
    std::string application_id;
    std::string gateway_url;  // with "/?v=10&encoding=json"
    std::string label;        // "discord" or "discord:<agent>"
    std::optional<std::string> agent_name;
    std::shared_ptr<const net::HttpClient> http;
    std::string api_base;  // ".../api/v10"
};

// The session's sense of time. Intervals are computed in nominal time and slept in nominal time
// divided by `speed`; the times logged are nominal too, so tests run a 41 s heartbeat in 41 ms and
// still read "41.2s".
struct GatewayClock {
    double speed = 1.0;
    // The wall clock of the invalid-session window.
    std::function<std::chrono::system_clock::time_point()> utc_now = [] { return std::chrono::system_clock::now(); };
    // The wait after an invalid session, 1000 to 4999 ms; random unless a test fixes it.
    std::function<std::chrono::milliseconds()> invalid_session_wait;

    std::chrono::steady_clock::duration real(std::chrono::steady_clock::duration nominal) const;
    double nominal_seconds(std::chrono::steady_clock::duration real) const;
};

// An event's `d` as read from the frame; `to_json` (wire.hpp) gives it as JSON.
using EventData = std::shared_ptr<const core::tree::Node>;

// Where the session reports to and hands work to; the channel's start fills it from the reply
// context.
struct GatewayEnv {
    // Awaited in place, like every status report.
    std::function<boost::asio::awaitable<void>(const std::string& label, bool connected, std::optional<std::string> error)>
        report_status;
    // A MESSAGE_CREATE's `d`; runs under a handler permit.
    std::function<boost::asio::awaitable<void>(EventData message)> on_message;
    // Takes a MESSAGE_CREATE in before the next frame is read: records it and queues it for its
    // channel (then on_message is not used). None: on_message runs under a permit.
    std::function<boost::asio::awaitable<void>(EventData message)> take_message;
    // Runs once as the session starts, before it connects.
    std::function<boost::asio::awaitable<void>()> on_start;
    // An application-command interaction with its `id` and `token`; runs under a handler permit.
    std::function<boost::asio::awaitable<void>(EventData interaction, std::string id, std::string token)> on_slash_command;
    std::shared_ptr<HandlerPermits> permits;
    // Where the storm alert is written (security_audit.jsonl).
    std::filesystem::path home;
    // connect_timeout bounds each opening (15 s by default).
    net::WsClientOptions ws_options;
    GatewayClock clock;
};

// Runs until the bot stops or `stop` is requested (then it ends at its next wait point). Handler
// tasks run on the caller's executor and to completion whatever becomes of the session.
boost::asio::awaitable<void> gateway_loop(BotSession bot, GatewayEnv env, std::stop_token stop);

}  // namespace vellomar::gateway::bots::discord
