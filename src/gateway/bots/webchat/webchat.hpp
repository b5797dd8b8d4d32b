// GET /ws/chat: the browser's chat with the main agent (or the agent a message names). Each
// connection gets a session of its own, is told which agent it talks to, and sends user_message
// frames that are answered with one assistant_done (or error) frame each, after progress frames
// while the agent works; every turn ends in a frame, a stopped or silent one included (a stop
// answered on the socket is its turn's end). A turn runs beside the socket's reading, so the
// safety words sent on the same socket are acted on at once; a socket runs one turn at a time,
// and what it is sent meanwhile waits and is answered after it, in order. A socket may name only
// the session it was handed or one of its signed-in user's. Connections are counted (in all, and
// per signed-in user or else per address; one past the limit is told why and closed) while their
// socket is open, kept alive with pings, closed when they never say anything, and admitted only
// from a local page; off loopback they also need a signed-in user's access token. A token's role
// decides what the socket may do; the loopback peer's rights are only for sockets without one.
#pragma once

#include "gateway/model/stream.hpp"
#include "gateway/bots/channel.hpp"
#include "gateway/channels/webchat_sender.hpp"
#include "net/websocket.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::auth {
class JwtConfig;
class UserDb;
}

namespace vellomar::gateway::chat {
struct CommandContext;
class SessionManager;
}

namespace vellomar::gateway::bots::webchat {

inline constexpr std::string_view WEB_CHAT = "Web chat";
inline constexpr std::string_view CHAT_PATH = "/ws/chat";
// Offered by a browser beside "bearer.<access token>" so that the upgrade answer can name it.
inline constexpr std::string_view CHAT_SUBPROTOCOL = "vellomar-chat";

// The reply pipeline as the web chat calls it (text, session id, sender id, progress, the agent
// the page picked, none: the pipeline chooses, the main agent by default; and the agents as the
// check of the picked one read them, which the turn uses rather than read them again; none: the
// turn reads them).
using WebChatReplyFn = std::function<boost::asio::awaitable<std::string>(
    std::string text, std::string session_id, std::string user_id, model::ProgressCallback progress,
    std::optional<std::string> agent, std::shared_ptr<const agent::AgentRegistry> agents)>;

struct WebChatLimits {
    std::size_t max_connections = 1000;
    std::size_t max_per_client = 3;  // per signed-in user, else per address
    std::chrono::milliseconds ping_interval{30'000};
    std::chrono::milliseconds pong_timeout{60'000};
    // A socket that has sent no message by then is closed: idle sockets must not hold the places
    // that other users need.
    std::chrono::milliseconds idle_timeout{60'000};
};

// `[webchat] max_connections`, `max_per_client` and `idle_timeout_secs` of config.toml over
// `limits`; a value that is missing, not a positive integer or out of range keeps its default.
WebChatLimits read_webchat_limits(const core::tree::Node& config, WebChatLimits limits = {});

struct WebChatDeps {
    WebChatReplyFn reply;
    std::shared_ptr<const agent::AgentRegistry> registry;           // the main agent; none: defaults
    // The agents as they are now, asked at each message; none: `registry`.
    std::function<boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>>()> agents_now;
    std::shared_ptr<const chat::CommandContext> commands;  // none: commands go to the agent
    // sessions.db: who each session was handed to, kept across restarts; none: memory only.
    std::shared_ptr<chat::SessionManager> sessions;
    std::shared_ptr<const auth::JwtConfig> jwt;                     // none: loopback peers only
    // Who a token's user is now: a socket is admitted only while its token is of the user's
    // current access generation, and a change of the user ends it. None: the token alone.
    std::shared_ptr<auth::UserDb> users;
    // Starts a turn as a task the gateway waits for at its stop; none: detached on the socket's
    // executor.
    std::function<void(std::string_view name, std::function<boost::asio::awaitable<void>()>)> spawn;
    // Where the computer-use questions of its sessions wait: the reply context's.
    std::shared_ptr<channels::ConfirmationRegistry> confirmations = std::make_shared<channels::ConfirmationRegistry>();
};

// Where the computer-use frames of a session go: to every open socket currently serving it.
class WebChatHub : public std::enable_shared_from_this<WebChatHub> {
public:
    std::shared_ptr<channels::WebChatFrameSink> sink_for(std::string session_id);
    void attach(const std::string& session_id, const std::shared_ptr<net::WsConnection>& conn);
    void detach(const std::string& session_id, const net::WsConnection* conn);
    void publish(const std::string& session_id, std::string frame);

private:
    std::mutex mu_;
    std::map<std::string, std::vector<std::weak_ptr<net::WsConnection>>, std::less<>> sessions_;
};

class WebChatState : public std::enable_shared_from_this<WebChatState> {
public:
    static std::shared_ptr<WebChatState> create(WebChatDeps deps, WebChatLimits limits = {},
                                                std::shared_ptr<WebChatHub> hub = nullptr);

    net::WsHandler handler();
    const std::shared_ptr<WebChatHub>& hub() const { return hub_; }
    const WebChatDeps& deps() const { return deps_; }
    const WebChatLimits& limits() const { return limits_; }

    // A counted place, given back when its socket closes (or the last copy goes). A place whose
    // socket has ended or is closing counts no more: the next socket that needs it takes it.
    struct Slot;
    // The global place first, then the client's ("webchat:<address>", or "webchat:user:<id>" for
    // a signed-in user); none when either is full of open sockets (logged).
    std::shared_ptr<Slot> take_slot(const std::string& client_key);
    // Every place of the whole web chat taken.
    bool full() const;

    // Sessions handed to signed-in users' sockets, so that another socket of the same user (a
    // second tab) may continue one; kept in memory, the oldest forgotten first.
    void record_owner(const std::string& session_id, const std::string& user_id);
    bool owned_by(const std::string& session_id, std::string_view user_id) const;

    WebChatState(WebChatDeps deps, WebChatLimits limits, std::shared_ptr<WebChatHub> hub);

private:
    void release_locked(Slot& slot);
    // Gives back the places of `client_key` (every client's: none) whose sockets are gone.
    void reclaim_locked(const std::string* client_key);

    WebChatDeps deps_;
    WebChatLimits limits_;
    std::shared_ptr<WebChatHub> hub_;
    mutable std::mutex mu_;
    std::size_t open_ = 0;
    std::map<std::string, std::size_t, std::less<>> client_connections_;
    std::map<std::string, std::vector<Slot*>, std::less<>> slots_;  // the places held, by client
    std::map<std::string, std::string, std::less<>> owners_;  // session id -> user id
    std::deque<std::string> owner_order_;
};

// The web chat as one of the gateway's channels: it declares GET /ws/chat when the router is
// composed and serves it from its start step on.
struct WebChatChannelOptions {
    WebChatReplyFn reply;  // none: the web chat does not start
    // What the chat commands act on; none: built from the channel context at start.
    std::function<std::shared_ptr<const chat::CommandContext>(const bots::ChannelContext&)> commands;
    WebChatLimits limits;
    std::string version;  // empty: the channel context's
};

class WebChatChannel final : public bots::ChannelAdapter {
public:
    explicit WebChatChannel(WebChatChannelOptions options);
    std::string_view name() const override { return WEB_CHAT; }
    bool announced() const override { return false; }
    std::vector<bots::DeclaredRoute> routes() const override;
    boost::asio::awaitable<void> start(bots::ChannelContext& ctx, bots::RouteHandle& routes) override;
    bots::ChannelStatus status() const override;
    // The computer-use senders of web chat sessions publish here; valid before start.
    const std::shared_ptr<WebChatHub>& hub() const { return hub_; }

private:
    WebChatChannelOptions options_;
    std::shared_ptr<WebChatHub> hub_ = std::make_shared<WebChatHub>();
    mutable std::mutex mu_;
    bots::ChannelStatus status_;
};

}  // namespace vellomar::gateway::bots::webchat
