// The dashboard's handle on the running chat bots, over the registered adapters by the chat
// service each answers (a platform whose adapter this build does not carry starts nothing).
#pragma once

#include "gateway/bots/registry.hpp"
#include "gateway/server/channel_control.hpp"

#include <memory>

namespace vellomar::gateway::assembly {

std::shared_ptr<server::ChannelControl> make_channel_control(const bots::ChannelRegistry& channels);

}  // namespace vellomar::gateway::assembly
