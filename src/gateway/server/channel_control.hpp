// The running chat bots as the dashboard's channel and agent edits reach them: start a platform's
// global bot again, start every bot of a platform again from a fresh view of the agents, stop the
// bot under one channel key. The gateway assembly sets it once its channel steps have run; until
// then (or in a gateway without chat channels) there is nothing to start or stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vellomar::agent {
class AgentRegistry;
}

namespace vellomar::gateway::server {

class ChannelControl {
public:
    virtual ~ChannelControl() = default;

    // "telegram", "discord": the bot under the platform's key and any bot on the new token stop
    // (and have ended), then the token of config.toml starts; true when a bot runs afterwards.
    // "line": the channel takes the pair of config.toml now; true when its webhook checks the new
    // secret. Any other platform: false, nothing stopped.
    virtual boost::asio::awaitable<bool> hot_start_global(std::string platform) = 0;

    // Every bot of "telegram" or "discord" stops, then the global one and those of `agents`
    // start (each token once). The channel keys started, in start order.
    virtual boost::asio::awaitable<std::vector<std::string>> restart_all(std::string platform,
                                                                         std::shared_ptr<const agent::AgentRegistry> agents) = 0;

    // The bot under the key stops and has ended; its channel-status entry goes.
    virtual boost::asio::awaitable<void> stop(std::string key) = 0;
};

}  // namespace vellomar::gateway::server
