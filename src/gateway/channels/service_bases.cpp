#include "gateway/channels/service_bases.hpp"

#include "core/env.hpp"
#include "net/http.hpp"

#include <fmt/core.h>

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

// The host of an address after its scheme: up to the first "/", "?" or "#", without user
// information or port; an IPv6 literal without its brackets.
std::string_view base_host(std::string_view rest) {
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string_view base_variable(ChatService service) { return row_of(service).variable; }
std::string_view default_base(ChatService service) { return row_of(service).address; }

std::expected<std::string, std::string> check_base(std::string_view variable, std::string_view value) {
    std::string base(value);
    while (base.ends_with('/')) base.pop_back();
    if (base.starts_with("https://")) {
        if (base_host(std::string_view(base).substr(8)).empty())
            return std::unexpected(fmt::format("{}: the address names no host", variable));
        return base;
    }
    if (base.starts_with("http://")) {
        const auto host = base_host(std::string_view(base).substr(7));
        if (host == "localhost" || net::is_loopback_address(host)) return base;
        return std::unexpected(fmt::format("{}: an http:// address is accepted only for a loopback host", variable));
    }
    return std::unexpected(fmt::format("{}: the address must begin with https://", variable));
}

std::expected<std::string, std::string> service_base(ChatService service) {
    const auto& row = row_of(service);
    auto value = core::env::text(row.variable);
    if (!value || value->empty()) return std::string(row.address);
    return check_base(row.variable, *value);
}

std::string slack_upload_prefix(std::string_view slack_base) {
    if (slack_base == default_base(ChatService::Slack)) return std::string(SLACK_FILES_PREFIX);
    return std::string(slack_base) + "/";
}

}  // namespace vellomar::gateway::channels
