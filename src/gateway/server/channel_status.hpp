// The state of every chat bot, by channel key ("telegram", or "telegram:support" for an agent's
// own bot): the bots write it as they connect and fail, the dashboard reads it.
#pragma once

#include "core/time.hpp"

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace vellomar::gateway::server {

struct ChannelStatus {
    bool connected = false;
    core::Timestamp last_connected{};  // time of the latest update, connected or not
    std::optional<std::string> error;
};

struct ChannelStatusMap {
    mutable std::shared_mutex mu;
    std::map<std::string, ChannelStatus, std::less<>> entries;
};

}  // namespace vellomar::gateway::server
