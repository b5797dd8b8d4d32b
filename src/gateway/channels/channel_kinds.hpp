// What a chat service is to the gateway: the facts of its row in core/chat_services.hpp and how
// its sender is made. create_sender, the dispatcher's forwards, the autopilot, reminders, the MCP
// messaging tools and the dashboard read the row; adding a service is its sender's files, its
// facts row and one maker here.
#pragma once

#include "core/chat_services.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "net/http_client.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::gateway::channels {

// What a sender is made of: the destination, its service's address (already checked), the client
// it posts through and the registry its questions wait in.
struct SenderParts {
    const ChannelTarget& target;
    std::string api_base;
    net::HttpClient client;
    std::shared_ptr<ConfirmationRegistry> confirmations;
};

using MakeSender = std::unique_ptr<ChannelSender> (*)(SenderParts parts);

using core::FOR_DASHBOARD;
using core::FOR_MESSAGING_TOOLS;
using core::FOR_NOTIFY;
using core::FOR_REMINDERS;

// A service's facts (core/chat_services.hpp) with the maker of its sender.
struct ChannelKind : core::ChatServiceFacts {
    MakeSender make;
};

// Every row, in the facts table's order.
std::span<const ChannelKind> channel_kinds();

// The row of a channel type, compared exactly; null for a type no row has.
const ChannelKind* channel_kind(std::string_view type);
// The same row when it is offered to `use` (one of the FOR_ bits); null otherwise.
const ChannelKind* channel_kind(std::string_view type, unsigned use);

// The service's address by the rule of service_bases.hpp (net::env_base): the variable's value
// when set and not empty, else the real address; a refused value gives the error text.
std::expected<std::string, std::string> service_base(const ChannelKind& kind);

// A sender whose every operation fails saying `why`: for a service whose address was refused,
// since posting to a default host the operator meant to replace would be as wrong as reporting
// success.
std::unique_ptr<ChannelSender> refused_sender(std::string channel_type, std::string why);

}  // namespace vellomar::gateway::channels
