// The Discord channel as the gateway runs it: starts the global bot and every agent's own bot
// with the message and slash-command handlers bound to the gateway's reply turn, and stops them
// when the gateway stops.
#pragma once

#include "gateway/channels/channel.hpp"
#include "gateway/channels/discord/handlers.hpp"

#include <memory>

namespace vellomar::gateway::discord {

// What tests set besides the reply turn; the defaults are the real ones.
struct DiscordChannelOptions {
    // None: the gateway's reply turn from the start context.
    ReplyFn reply;
    HandlerTiming timing;
    GatewayClock clock;
    net::HttpClientOptions http_options;
    net::WsClientOptions ws_options;
};

class DiscordChannel final : public channels::ChannelAdapter {
public:
    explicit DiscordChannel(DiscordChannelOptions options = {});
    ~DiscordChannel() override;

    std::string_view name() const override;
    boost::asio::awaitable<void> start(channels::ChannelContext& ctx, channels::RouteHandle& routes) override;
    boost::asio::awaitable<void> stop() override;
    channels::ChannelStatus status() const override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellomar::gateway::discord
