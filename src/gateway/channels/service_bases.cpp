#include "gateway/channels/service_bases.hpp"

#include <array>

namespace vellomar::gateway::channels {

namespace {

struct ServiceRow {
    ChatService service;
    std::string_view variable;
    std::string_view address;
};

constexpr std::array SERVICE_ROWS{
    ServiceRow{ChatService::Telegram, "VELLOMAR_TELEGRAM_API_BASE", "https://api.telegram.org"},
    ServiceRow{ChatService::Discord, "VELLOMAR_DISCORD_API_BASE", "https://discord.com"},
    ServiceRow{ChatService::LineApi, "VELLOMAR_LINE_API_BASE", "https://api.line.me"},
    ServiceRow{ChatService::LineData, "VELLOMAR_LINE_DATA_BASE", "https://api-data.line.me"},
    ServiceRow{ChatService::Slack, "VELLOMAR_SLACK_API_BASE", "https://slack.com"},
    ServiceRow{ChatService::Feishu, "VELLOMAR_FEISHU_API_BASE", "https://open.feishu.cn"},
    ServiceRow{ChatService::Graph, "VELLOMAR_GRAPH_API_BASE", "https://graph.facebook.com"},
};

constexpr std::string_view SLACK_FILES_PREFIX = "https://files.slack.com/";

const ServiceRow& row_of(ChatService service) {
    for (const auto& row : SERVICE_ROWS)
        if (row.service == service) return row;
    return SERVICE_ROWS.front();  // unreachable: every enumerator has a row
}

}  // namespace

std::string_view base_variable(ChatService service) { return row_of(service).variable; }
std::string_view default_base(ChatService service) { return row_of(service).address; }

std::expected<std::string, std::string> service_base(ChatService service) {
    const auto& row = row_of(service);
    return net::env_base(row.variable, row.address);
}

std::string slack_upload_prefix(std::string_view slack_base) {
    if (slack_base == default_base(ChatService::Slack)) return std::string(SLACK_FILES_PREFIX);
    return std::string(slack_base) + "/";
}

}  // namespace vellomar::gateway::channels
