// The gateway's chat bots, one row per chat service that answers through a bot of its own
// (core/chat_services.hpp's has_bot), in start order: the adapter each is started through and the
// maker of that adapter. The services' registry and the start's channel steps are made from it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

namespace vellomar::gateway::bots {
class ChannelAdapter;
}

namespace vellomar::gateway::assembly {

struct GatewayServices;

struct ChatBot {
    std::string_view type;     // the service's row in core/chat_services.hpp
    std::string_view adapter;  // the adapter's name: its start step, its status and its routes' name
    // Made once per gateway; the maker may hand the services what other rooms reach the bot by.
    std::shared_ptr<bots::ChannelAdapter> (*make)(GatewayServices& services);
};

std::span<const ChatBot> chat_bots();

}  // namespace vellomar::gateway::assembly
