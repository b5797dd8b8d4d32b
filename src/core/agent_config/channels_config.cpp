/*
 * Tells whether a chat service's credential is present by looking up its type and key in a
 * constant table, where each row carries the function that inspects the matching section. Plain
 * and sealed texts count alike. A further sealable credential needs its own row, or the lookup
 * answers none for it.
 */
#include "core/agent_config/channels_config.hpp"

#include <array>

namespace vellomar::core {

namespace {

// One sealable credential of a service's section: its key and where the typed record keeps it.
struct SecretField {
    std::string_view type;
    std::string_view key;
    // A plain function pointer, so that each row can name its own instantiation of the template
    // below.
    bool (*held)(const ChannelsConfig& channels);
};

// Section selects the optional section, Plain and Sealed the two texts inside it; as template
// arguments they let one body serve unrelated section types.
template <auto Section, auto Plain, auto Sealed>
bool held(const ChannelsConfig& channels) {
    const auto& section = channels.*Section;
    if (!section) return false;
    const auto& sealed = (*section).*Sealed;
    // An empty sealed text counts as absent, just like an empty plain one.
    return !((*section).*Plain).empty() || (sealed && !sealed->empty());
}

using C = ChannelsConfig;
using D = DiscordChannelConfig;
using T = TelegramChannelConfig;
using L = LineChannelConfig;
using S = SlackChannelConfig;
using W = WhatsAppChannelConfig;
using F = FeishuChannelConfig;

constexpr std::array SECRETS{
    SecretField{"discord", "bot_token", held<&C::discord, &D::bot_token, &D::bot_token_enc>},
    SecretField{"telegram", "bot_token", held<&C::telegram, &T::bot_token, &T::bot_token_enc>},
    SecretField{"line", "channel_token", held<&C::line, &L::channel_token, &L::channel_token_enc>},
    SecretField{"line", "channel_secret", held<&C::line, &L::channel_secret, &L::channel_secret_enc>},
    SecretField{"slack", "app_token", held<&C::slack, &S::app_token, &S::app_token_enc>},
    SecretField{"slack", "bot_token", held<&C::slack, &S::bot_token, &S::bot_token_enc>},
    SecretField{"whatsapp", "access_token", held<&C::whatsapp, &W::access_token, &W::access_token_enc>},
    SecretField{"whatsapp", "app_secret", held<&C::whatsapp, &W::app_secret, &W::app_secret_enc>},
    SecretField{"feishu", "app_id", held<&C::feishu, &F::app_id, &F::app_id_enc>},
    SecretField{"feishu", "app_secret", held<&C::feishu, &F::app_secret, &F::app_secret_enc>},
};

}  // namespace

std::optional<bool> holds_channel_secret(const std::optional<ChannelsConfig>& channels, std::string_view type,
                                         std::string_view key) {
    // A listed pair gives false, not none, when channels or its section is absent. For example
    // "line" with "channel_secret" and no channels gives false, while "whatsapp" with
    // "verify_token" has no row and gives none.
    for (const auto& field : SECRETS)
        if (field.type == type && field.key == key) return channels && field.held(*channels);
    return std::nullopt;
}

}  // namespace vellomar::core
