// The base addresses of the chat services the senders and channels call, each overridable by its
// environment variable so tests reach a fake on 127.0.0.1: by service for the bots' own calls. A
// service's variable and address are its ChannelKind row's (channel_kinds.cpp); LINE's content
// host is kept here.
#pragma once

#include "net/base_address.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vellomar::gateway::channels {

// The services whose address a bot or a tool asks for by name; a service only the senders call
// needs none.
enum class ChatService {
    Telegram,  // Bot API host; "/bot<token>/<method>" is appended
    Discord,   // REST host; "/api/v10/..." is appended
    LineApi,
    LineData,  // LINE's content host (uploads)
    Slack,
    Feishu,
    Graph,  // WhatsApp Cloud API
};

// The variable that overrides the service's address, and the real address.
std::string_view base_variable(ChatService service);
std::string_view default_base(ChatService service);

// The service's address without a trailing slash: the variable's value when it is set and not
// empty, else the real address. An http:// address is accepted only for a loopback host, any
// other must be https://; a refused value gives an error text naming the variable.
std::expected<std::string, std::string> service_base(ChatService service);

// The same rule for a value already read (for start-up checks and tests).
using net::check_base;

// Slack hands out file-upload addresses on a host of its own; an address from an upload answer
// is used only when it begins with this prefix (the real file host, or the overriding Slack
// base followed by "/").
std::string slack_upload_prefix(std::string_view slack_base);

}  // namespace vellomar::gateway::channels
