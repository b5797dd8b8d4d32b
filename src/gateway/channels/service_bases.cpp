#include "gateway/channels/service_bases.hpp"

#include "core/chat_services.hpp"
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

// Each enumerator but LineData once, each naming a chat service with an address of its own, and
// every chat service with an address here.
static_assert(
    [] {
        for (const auto service : {ChatService::Telegram, ChatService::Discord, ChatService::LineApi, ChatService::Slack,
                                   ChatService::Feishu, ChatService::Graph}) {
            int rows = 0;
            for (const auto& row : SERVICE_ROWS) rows += row.service == service ? 1 : 0;
            if (rows != 1) return false;
        }
        for (const auto& row : SERVICE_ROWS) {
            const auto* facts = core::chat_service(row.channel_type);
            if (row.service == ChatService::LineData || !facts || facts->base_variable.empty()) return false;
        }
        for (const auto& facts : core::CHAT_SERVICES) {
            bool listed = facts.base_variable.empty();
            for (const auto& row : SERVICE_ROWS) listed = listed || row.channel_type == facts.type;
            if (!listed) return false;
        }
        return true;
    }(),
    "the chat services' addresses and their rows disagree");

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
