// The dashboard's handle on the running chat bots, over the registered adapters by the chat
// service each answers (a platform whose adapter this build does not carry starts nothing).
#pragma once

#include "gateway/bots/registry.hpp"
#include "gateway/server/channel_control.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellomar::gateway::assembly {

// `bots_changed` (when set) is told the running bots' lines once an edit has started or stopped
// some.
std::shared_ptr<server::ChannelControl> make_channel_control(const bots::ChannelRegistry& channels,
                                                             std::function<void(std::vector<std::string>)> bots_changed = {});

}  // namespace vellomar::gateway::assembly
