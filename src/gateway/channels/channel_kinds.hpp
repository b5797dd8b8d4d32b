// What a chat service is to the gateway, one row per service: its channel type, the name texts
// give it, its bot token's keys in config.toml, its API's address, how long one forwarded
// message may be, and how its sender is made. create_sender, the dispatcher's forwards, the
// autopilot, reminders, the MCP messaging tools and the dashboard read the row; adding a service
// is its sender's files and one row here.
#pragma once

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

// Who may name a service besides create_sender's own callers, as a set of bits.
inline constexpr unsigned FOR_REMINDERS = 1U << 0;        // a reminder's channel
inline constexpr unsigned FOR_NOTIFY = 1U << 1;           // an autopilot rule's notify
inline constexpr unsigned FOR_MESSAGING_TOOLS = 1U << 2;  // the MCP send_message, send_photo, send_sticker
inline constexpr unsigned FOR_DASHBOARD = 1U << 3;        // the dashboard lists and tests its global bot

struct ChannelKind {
    std::string_view type;   // "telegram": targets', sessions' and config tables' channel type
    std::string_view label;  // "Telegram": as texts name the service
    // The global bot token in config.toml [channels]: the plain key and its sealed twin; empty
    // for a service without one there.
    std::string_view plain_key;
    std::string_view sealed_key;
    // The variable that overrides its API's address (for a fake on 127.0.0.1), and the real
    // address; both empty for the web chat, which posts in-process.
    std::string_view base_variable;
    std::string_view default_base;
    // The most bytes of one message an answer forwarded to it is cut into; 0: answers are not
    // forwarded to it.
    std::size_t text_limit;
    unsigned offered_to;
    MakeSender make;
    // A question's buttons are answered by the user who asked (the sender's `extra` is that
    // user), not by anyone in the chat.
    bool asker_confirms = false;
};

// Every row, in the order the dashboard lists the global bots.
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
