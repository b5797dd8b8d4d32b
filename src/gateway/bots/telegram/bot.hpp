// Starting the gateway's Telegram bots (the global one of config.toml and one per agent whose
// agent.toml carries a token), and the channel adapter that runs them: one poller per token, a
// hot start replacing the poller of a token it starts again.
#pragma once

#include "gateway/bots/channel.hpp"
#include "gateway/bots/telegram/bot_context.hpp"
#include "gateway/bots/telegram/poll.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::bots::telegram {

// The handle of one running poller: aborting it ends the task at its next suspension; dropping
// the handle leaves the task running.
class PollerHandle {
public:
    PollerHandle() = default;
    void abort() const;
    bool running() const;

    struct State;
    explicit PollerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

struct StartedBot {
    std::string label;
    std::string token;
    PollerHandle handle;
};

// Called with a token just before its bot is started, so the caller can stop an older poller
// of the same token first (two pollers of one token take each other's updates).
using BeforeStart = std::function<void(const std::string& token)>;

// Checks the token with getMe, registers the command menu (global bot only), records the state
// and spawns the poller on `ex`. None when the bot was not started.
boost::asio::awaitable<std::optional<PollerHandle>> spawn_telegram_bot(boost::asio::any_io_executor ex, std::string token,
                                                                      std::string label,
                                                                      std::optional<std::string> agent,
                                                                      std::shared_ptr<const BotShared> shared);

// Every configured bot in start order: the global bot, then the agents' in the registry's order;
// a token already tried in this call is skipped.
boost::asio::awaitable<std::vector<StartedBot>> start_telegram_bots(boost::asio::any_io_executor ex,
                                                                   std::shared_ptr<const BotShared> shared,
                                                                   BeforeStart before_start = {});

// What tests and the integration set besides the reply pipeline.
struct TelegramOptions {
    BotTiming timing;
    core::MonoClock clock = core::system_mono_clock();
    net::HttpClientOptions client_options;
    SpeakFn speak;
};

class TelegramChannel final : public bots::ChannelAdapter {
public:
    explicit TelegramChannel(ReplyFn reply, TelegramOptions options = {});
    ~TelegramChannel() override;

    std::string_view name() const override;
    std::string_view service_type() const override { return "telegram"; }
    boost::asio::awaitable<void> start(bots::ChannelContext& ctx, bots::RouteHandle& routes) override;
    boost::asio::awaitable<void> stop() override;
    bots::ChannelStatus status() const override;

    // Starts the configured bots again while the gateway runs; a token already polling gets a
    // fresh poller in place of the old one. The handle of the bot started last, if any.
    boost::asio::awaitable<std::optional<PollerHandle>> hot_start();

    // The labels of the bots polling now.
    std::vector<std::string> running_labels() const;

    // The dashboard's edits. Each stops before it starts, and waits (at most STOP_WAIT) until a
    // stopped poller has ended: two pollers of one token take each other's updates. They take
    // turns with each other. A stopped bot's entry leaves the gateway's channel-status map.
    //
    // The global bot again from config.toml: the bot labelled "telegram" and any bot on the new
    // token stop, then the new token starts. True when a global bot polls afterwards.
    boost::asio::awaitable<bool> hot_start_global() override;
    // Every bot again: all stop, then the global one and those of `agents` start (a token once).
    // The labels started, in start order.
    boost::asio::awaitable<std::vector<std::string>> restart_all(std::shared_ptr<const agent::AgentRegistry> agents) override;
    // The bot labelled `label` stops; nothing else is started.
    boost::asio::awaitable<void> stop_bot(std::string label) override;

    static constexpr std::chrono::seconds STOP_WAIT{5};

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

std::shared_ptr<bots::ChannelAdapter> telegram_channel(ReplyFn reply, TelegramOptions options = {});

}  // namespace vellomar::gateway::bots::telegram
