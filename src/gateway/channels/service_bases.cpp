#include "gateway/channels/service_bases.hpp"

#include "gateway/channels/channel_kinds.hpp"

#include <array>

namespace vellomar::gateway::channels {

namespace {

// A chat service's address is its ChannelKind row's; LINE's content host is no service of its own.
struct ServiceRow {
    ChatService service;
    std::string_view channel_type;
};

constexpr std::array SERVICE_ROWS{
    ServiceRow{ChatService::Telegram, "telegram"}, ServiceRow{ChatService::Discord, "discord"},
    ServiceRow{ChatService::LineApi, "line"},      ServiceRow{ChatService::Slack, "slack"},
    ServiceRow{ChatService::Feishu, "feishu"},     ServiceRow{ChatService::Graph, "whatsapp"},
};

constexpr std::string_view LINE_DATA_VARIABLE = "VELLOMAR_LINE_DATA_BASE";
constexpr std::string_view LINE_DATA_ADDRESS = "https://api-data.line.me";
constexpr std::string_view SLACK_FILES_PREFIX = "https://files.slack.com/";

// Every enumerator but LineData has a row, and every row's type a ChannelKind.
const ChannelKind& kind_of(ChatService service) {
    for (const auto& row : SERVICE_ROWS)
        if (row.service == service) return *channel_kind(row.channel_type);
    return *channel_kind("telegram");  // unreachable
}

}  // namespace

std::string_view base_variable(ChatService service) {
    return service == ChatService::LineData ? LINE_DATA_VARIABLE : kind_of(service).base_variable;
}
std::string_view default_base(ChatService service) {
    return service == ChatService::LineData ? LINE_DATA_ADDRESS : kind_of(service).default_base;
}

std::expected<std::string, std::string> service_base(ChatService service) {
    return net::env_base(base_variable(service), default_base(service));
}

std::string slack_upload_prefix(std::string_view slack_base) {
    if (slack_base == default_base(ChatService::Slack)) return std::string(SLACK_FILES_PREFIX);
    return std::string(slack_base) + "/";
}

}  // namespace vellomar::gateway::channels
