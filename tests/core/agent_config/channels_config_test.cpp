// Which of an agent's own chat-service credentials its typed [channels] section holds.
#include "core/agent_config/channels_config.hpp"
#include "core/chat_services.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace vellomar::core;

TEST(ChannelSecrets, HeldPlainOrSealedAndUnknownForWhatIsNoSealableCredential) {
    ChannelsConfig channels;
    channels.telegram = TelegramChannelConfig{.bot_token = "", .bot_token_enc = "sealed"};
    channels.slack = SlackChannelConfig{.app_token = "xapp", .bot_token = ""};
    channels.whatsapp = WhatsAppChannelConfig{.verify_token = "v"};
    const std::optional<ChannelsConfig> config = channels;
    struct Case {
        std::string_view type, key;
        std::optional<bool> held;
    };
    for (const auto& [type, key, held] : {Case{"telegram", "bot_token", true}, Case{"slack", "bot_token", false},
                                          Case{"slack", "app_token", true}, Case{"discord", "bot_token", false},
                                          Case{"whatsapp", "access_token", false}, Case{"whatsapp", "verify_token", std::nullopt},
                                          Case{"line", "bot_token", std::nullopt}, Case{"nosuch", "bot_token", std::nullopt}}) {
        EXPECT_EQ(holds_channel_secret(config, type, key), held) << type << "." << key;
        EXPECT_EQ(holds_channel_secret(std::nullopt, type, key), held ? std::optional(false) : std::nullopt) << type << "." << key;
    }
}

// A per-agent bot is restarted on its agent's bot token, so every service that offers agents a
// bot of their own must have that token among the credentials its section seals.
TEST(ChannelSecrets, EveryPerAgentBotTokenIsASealableCredential) {
    for (const auto& service : CHAT_SERVICES) {
        if (!(service.offered_to & FOR_AGENT_BOTS)) continue;
        EXPECT_TRUE(holds_channel_secret(std::nullopt, service.type, "bot_token").has_value()) << service.type;
    }
}
