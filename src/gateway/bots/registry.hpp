// The gateway's channels in their start order. The registry hands the router the forwarding rows
// of every channel's declared routes when it is composed, starts each channel at its step of the
// start sequence (filling that channel's route handle; the channels start beside each other),
// and stops them in reverse order.
#pragma once

#include "gateway/bots/channel.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vellomar::gateway::bots {

inline constexpr std::string_view TELEGRAM = "Telegram channel";
inline constexpr std::string_view DISCORD = "Discord channel";
inline constexpr std::string_view LINE = "LINE channel";

class ChannelRegistry {
public:
    // Names are unique; a second adapter of a name replaces the first in its place.
    void add(std::shared_ptr<ChannelAdapter> adapter);

    // The forwarding rows of the named channel's declared routes; none when it declares none or
    // is not registered. Called when the router is composed, before binding.
    std::optional<net::Router> routes_of(std::string_view name);
    // Every registered channel's forwarding rows, in registration order (the channels that
    // declare none left out): what the router merges.
    std::vector<net::Router> routes();

    // Starts the named channel (a no-op for a name not registered).
    boost::asio::awaitable<void> start(std::string_view name, ChannelContext& ctx);
    // Stops the named channel if it started and puts its routes back to 503.
    boost::asio::awaitable<void> stop(std::string_view name);
    // Stops the started channels, last started first.
    boost::asio::awaitable<void> stop_all();

    // The adapter of that name, or none.
    std::shared_ptr<ChannelAdapter> adapter(std::string_view name) const;
    // The adapter that answers that chat service, or none.
    std::shared_ptr<ChannelAdapter> adapter_for_service(std::string_view type) const;

    std::vector<ChannelStatus> statuses() const;
    std::vector<std::string> names() const;

    // What this build has: Telegram, Discord and LINE, each the real adapter where it is built,
    // else its stand-in.
    static ChannelRegistry this_build();

private:
    struct Row {
        std::shared_ptr<ChannelAdapter> adapter;
        std::shared_ptr<RouteHandle> handle;
        bool started = false;
    };
    Row* find(std::string_view name);
    boost::asio::awaitable<void> stop_row(Row& row);

    std::vector<Row> rows_;
    // The channels start beside each other: which have started, and in what order, is kept under
    // this lock (never held across a suspension).
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    std::vector<std::string> started_order_;
};

}  // namespace vellomar::gateway::bots
