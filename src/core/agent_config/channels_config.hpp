// The [channels] section of agent.toml: the agent's own chat-service credentials and its Discord
// bindings. A secret may come plain or sealed under its `_enc` twin; both are kept here as text,
// and choosing and opening them is the consumers' business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

struct ChannelBinding {
    std::string kind;  // "channel" or "thread"; other texts are kept and route nothing
    std::string id;
    std::string description;

    friend bool operator==(const ChannelBinding&, const ChannelBinding&) = default;
};

struct DiscordChannelConfig {
    std::string bot_token;
    std::optional<std::string> bot_token_enc;
    std::vector<ChannelBinding> bindings;

    friend bool operator==(const DiscordChannelConfig&, const DiscordChannelConfig&) = default;
};

struct TelegramChannelConfig {
    std::string bot_token;
    std::optional<std::string> bot_token_enc;

    friend bool operator==(const TelegramChannelConfig&, const TelegramChannelConfig&) = default;
};

struct LineChannelConfig {
    std::string channel_token;
    std::optional<std::string> channel_token_enc;
    std::string channel_secret;
    std::optional<std::string> channel_secret_enc;

    friend bool operator==(const LineChannelConfig&, const LineChannelConfig&) = default;
};

struct SlackChannelConfig {
    std::string app_token;
    std::optional<std::string> app_token_enc;
    std::string bot_token;
    std::optional<std::string> bot_token_enc;

    friend bool operator==(const SlackChannelConfig&, const SlackChannelConfig&) = default;
};

struct WhatsAppChannelConfig {
    std::string access_token;
    std::optional<std::string> access_token_enc;
    std::string verify_token;
    std::string phone_number_id;
    std::string app_secret;
    std::optional<std::string> app_secret_enc;

    friend bool operator==(const WhatsAppChannelConfig&, const WhatsAppChannelConfig&) = default;
};

struct FeishuChannelConfig {
    std::string app_id;
    std::optional<std::string> app_id_enc;
    std::string app_secret;
    std::optional<std::string> app_secret_enc;
    std::string verification_token;

    friend bool operator==(const FeishuChannelConfig&, const FeishuChannelConfig&) = default;
};

struct ChannelsConfig {
    std::optional<DiscordChannelConfig> discord;
    std::optional<TelegramChannelConfig> telegram;
    std::optional<LineChannelConfig> line;
    std::optional<SlackChannelConfig> slack;
    std::optional<WhatsAppChannelConfig> whatsapp;
    std::optional<FeishuChannelConfig> feishu;

    friend bool operator==(const ChannelsConfig&, const ChannelsConfig&) = default;
};

// Whether the agent holds the credential `key` of its [channels.<type>] section (a key as the chat
// services' facts name it: "bot_token", "channel_secret", ...), plain or under its sealed twin
// (not opened); none when that section has no such sealable credential.
std::optional<bool> holds_channel_secret(const std::optional<ChannelsConfig>& channels, std::string_view type,
                                         std::string_view key);

}  // namespace vellomar::core
