// What a chat service is to the gateway, one row per service: its channel type, the name texts
// give it, its bot token's keys in config.toml, the host its API is on, how long one forwarded
// message may be, and how its sender is made. create_sender, the dispatcher's forwards, the
// autopilot, reminders, the MCP messaging tools and the dashboard read the row; adding a service
// is its sender's files and one row here.
#pragma once

#include "gateway/channels/channel_sender.hpp"
#include "gateway/channels/service_bases.hpp"
#include "net/http_client.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::gateway::channels {

// What a sender is made of: the destination, its service's address (service_base of the row's
// host, already checked), the client it posts through and the registry its questions wait in.
struct SenderParts {
    const ChannelTarget& target;
    std::string api_base;
    net::HttpClient client;
    std::shared_ptr<ConfirmationRegistry> confirmations;
};

using MakeSender = std::unique_ptr<ChannelSender> (*)(SenderParts parts);

struct ChannelKind {
    std::string_view type;   // "telegram": targets', sessions' and config tables' channel type
    std::string_view label;  // "Telegram": as texts name the service
    // The global bot token in config.toml [channels]: the plain key and its sealed twin; empty
    // for a service without one there.
    std::string_view plain_key;
    std::string_view sealed_key;
    // The host its API is on (service_bases.hpp); none for the web chat, which posts in-process.
    std::optional<ChatService> host;
    // The most bytes of one message an answer forwarded to it is cut into; 0: answers are not
    // forwarded to it.
    std::size_t text_limit;
    MakeSender make;
};

std::span<const ChannelKind> channel_kinds();

// The row of a channel type, compared exactly; null for a type no row has.
const ChannelKind* channel_kind(std::string_view type);

// A sender whose every operation fails saying `why`: for a service whose address was refused,
// since posting to a default host the operator meant to replace would be as wrong as reporting
// success.
std::unique_ptr<ChannelSender> refused_sender(std::string channel_type, std::string why);

}  // namespace vellomar::gateway::channels
