// The Discord channel as the gateway runs it: starts the global bot and every agent's own bot
// with the message and slash-command handlers bound to the gateway's reply turn, and stops them
// when the gateway stops.
#pragma once

#include "gateway/bots/channel.hpp"
#include "gateway/bots/discord/handlers.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vellomar::agent {
class AgentRegistry;
}

namespace vellomar::gateway::bots::discord {

// What tests set besides the reply turn; the defaults are the real ones.
struct DiscordChannelOptions {
    // None: the gateway's reply turn from the start context.
    ReplyFn reply;
    HandlerTiming timing;
    GatewayClock clock;
    net::HttpClientOptions http_options;
    net::WsClientOptions ws_options;
};

class DiscordChannel final : public bots::ChannelAdapter {
public:
    explicit DiscordChannel(DiscordChannelOptions options = {});
    ~DiscordChannel() override;

    std::string_view name() const override;
    std::string_view service_type() const override { return "discord"; }
    boost::asio::awaitable<void> start(bots::ChannelContext& ctx, bots::RouteHandle& routes) override;
    boost::asio::awaitable<void> stop() override;
    bots::ChannelStatus status() const override;

    // The dashboard's edits, as TelegramChannel's: each stops before it starts and waits (at
    // most STOP_WAIT) for a stopped session to end; they take turns; a stopped bot's entry
    // leaves the gateway's channel-status map.
    //
    // The global bot again from config.toml; true when it started (a refused token is recorded
    // under "discord" with the refusal).
    boost::asio::awaitable<bool> hot_start_global() override;
    // Every bot again with the tokens of `agents`; the labels started, in start order.
    boost::asio::awaitable<std::vector<std::string>> restart_all(std::shared_ptr<const agent::AgentRegistry> agents) override;
    boost::asio::awaitable<void> stop_bot(std::string label) override;

    static constexpr std::chrono::seconds STOP_WAIT{5};

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellomar::gateway::bots::discord
