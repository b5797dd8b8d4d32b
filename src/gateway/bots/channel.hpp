// A chat channel (Telegram, Discord, LINE, the web chat, later federation) as the gateway sees
// it: started at its step of the start sequence, stopped after serving ends, asked for its
// status, and declaring up front the routes it will serve so that the router can be composed
// and bound before any channel runs.
#pragma once

#include "core/tree.hpp"
#include "gateway/bots/route_handle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::agent {
class AgentRegistry;
}

namespace vellomar::core {
struct MetricsRegistry;
}

namespace vellomar::gateway::runner {
struct RunnerContext;
}

namespace vellomar::gateway::channel_reply {
class ReplyContext;
}

namespace vellomar::stores {
class ChannelSettingsManager;
}

namespace vellomar::auth {
class UserDb;
}

namespace vellomar::gateway::bots {

class ChatInbox;

// What a channel gets when its step comes: its view of the start's one service context (the
// assembly's ServiceContext extends this record with what only the services use).
struct ChannelContext {
    boost::asio::any_io_executor executor;
    std::filesystem::path home;
    // config.toml as read once for this start.
    std::shared_ptr<const core::tree::Node> config;
    std::stop_token stop;
    std::shared_ptr<agent::AgentRegistry> registry;
    // sessions.db, set at the sessions step; empty for those started before it.
    std::shared_ptr<chat::SessionManager> sessions;
    // The channel settings (beside the sessions) and the chat inbox, opened once at the sessions
    // step for every bot; a channel started without them opens its own (channel_settings_for,
    // chat_inbox_for).
    std::shared_ptr<stores::ChannelSettingsManager> channel_settings;
    std::shared_ptr<ChatInbox> inbox;
    // The turn runner's state (rotator, cost store, local engine, PTY runtime) a reply's runs are
    // handed (CallOptions::runner).
    std::shared_ptr<runner::RunnerContext> runner;
    // The channel reply turn's shared context, set at its step (before the channels): what
    // build_reply_with_session and build_reply_for_agent take.
    std::shared_ptr<const channel_reply::ReplyContext> reply;
    // Starts a detached task that the gateway waits for (bounded) before the process ends.
    std::function<void(std::string_view name, std::function<boost::asio::awaitable<void>()>)> spawn;
    // The running version, without a leading "v" (what a chat's /status names).
    std::string version;
    // The gateway's metrics registry (channel connection states); none: not counted.
    std::shared_ptr<core::MetricsRegistry> metrics;
    // users.db, set at the users step: who a signed-in chat user is now; none: the token alone.
    std::shared_ptr<auth::UserDb> users;
};

// The context's channel settings, else those of its home's sessions.db opened now (on the
// blocking pool); the error says why they could not be.
boost::asio::awaitable<std::expected<std::shared_ptr<stores::ChannelSettingsManager>, std::string>> channel_settings_for(
    const ChannelContext& ctx);
// The context's chat inbox, else its home's opened now.
boost::asio::awaitable<std::expected<std::shared_ptr<ChatInbox>, std::string>> chat_inbox_for(const ChannelContext& ctx);

enum class ChannelState {
    Absent,   // this build does not carry the channel
    Off,      // not configured, or stopped
    Running,
    Failed,   // configured but could not start; `detail` says why
};

std::string_view to_string(ChannelState state);

struct ChannelStatus {
    std::string name;
    ChannelState state = ChannelState::Off;
    std::string detail;
};

class ChannelAdapter {
public:
    virtual ~ChannelAdapter() = default;
    virtual std::string_view name() const = 0;
    // The routes the channel serves once running; asked once, when the router is composed.
    virtual std::vector<DeclaredRoute> routes() const { return {}; }
    // Brings the channel up; a channel that serves routes fills `routes` with their handlers
    // here. A failure is the channel's to log and report through status(): the gateway goes on.
    virtual boost::asio::awaitable<void> start(ChannelContext& ctx, RouteHandle& routes) = 0;
    virtual boost::asio::awaitable<void> stop() { co_return; }
    virtual ChannelStatus status() const = 0;

    // The chat service it answers (a type of core/chat_services.hpp); empty for none.
    virtual std::string_view service_type() const { return {}; }
    // Whether the start banner names it once it runs: a bot on a chat service's servers, not the
    // dashboard's own chat.
    virtual bool announced() const { return true; }
    // The dashboard's edits of a running service; a channel that cannot follow one answers
    // false or nothing. The global bot again from config.toml, true when it serves afterwards:
    virtual boost::asio::awaitable<bool> hot_start_global() { co_return false; }
    // Every bot of it again for `agents`; the keys started, in start order:
    virtual boost::asio::awaitable<std::vector<std::string>> restart_all(std::shared_ptr<const agent::AgentRegistry> agents) {
        co_return std::vector<std::string>{};
    }
    // The bot of `key` ("<type>" for the global one, "<type>:<agent>") stops:
    virtual boost::asio::awaitable<void> stop_bot(std::string key) { co_return; }
};

// Stand-in for a channel this build does not carry.
class AbsentChannel final : public ChannelAdapter {
public:
    explicit AbsentChannel(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    boost::asio::awaitable<void> start(ChannelContext& ctx, RouteHandle& routes) override;
    ChannelStatus status() const override { return {name_, ChannelState::Absent, {}}; }

private:
    std::string name_;
};

}  // namespace vellomar::gateway::bots
