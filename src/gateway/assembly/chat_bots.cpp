#include "gateway/assembly/chat_bots.hpp"

#include "core/chat_services.hpp"
#include "gateway/assembly/services.hpp"
#include "gateway/bots/discord/channel.hpp"
#include "gateway/bots/line/line_channel.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/bots/telegram/bot.hpp"
#include "gateway/bots/webchat/webchat.hpp"
#include "inference/tts.hpp"

#include <array>

namespace vellomar::gateway::assembly {

namespace {

// The chat bots answer through the gateway's reply turn, which reaches them with their start
// context; without it they log why and stay off (their routes answer 503).
std::shared_ptr<bots::ChannelAdapter> make_telegram(GatewayServices&) {
    bots::telegram::TelegramOptions telegram;
    // Voice-mode chats hear the reply in the voice the text calls for: an empty voice name
    // would leave the speech service without a voice to speak in.
    telegram.speak = [](std::string text) { return inference::speak_with_env_settings(std::move(text)); };
    return bots::telegram::telegram_channel({}, std::move(telegram));
}

std::shared_ptr<bots::ChannelAdapter> make_discord(GatewayServices&) { return std::make_shared<bots::discord::DiscordChannel>(); }

std::shared_ptr<bots::ChannelAdapter> make_line(GatewayServices&) {
    return std::make_shared<bots::line::LineChannel>(bots::line::LineChannelOptions{});
}

// A turn's computer-use frames reach the browser through the web chat's own sockets.
std::shared_ptr<bots::ChannelAdapter> make_webchat(GatewayServices& services) {
    auto web_chat = std::make_shared<bots::webchat::WebChatChannel>(bots::webchat::WebChatChannelOptions{});
    services.webchat_frames = [hub = web_chat->hub()](std::string session_id) { return hub->sink_for(std::move(session_id)); };
    return web_chat;
}

constexpr std::array BOTS{
    ChatBot{"telegram", bots::TELEGRAM, make_telegram},
    ChatBot{"discord", bots::DISCORD, make_discord},
    ChatBot{"line", bots::LINE, make_line},
    ChatBot{"webchat", bots::webchat::WEB_CHAT, make_webchat},
};
static_assert(
    [] {
        std::size_t with_bot = 0;
        for (const auto& service : core::CHAT_SERVICES) {
            if (!service.has_bot) continue;
            ++with_bot;
            std::size_t rows = 0;
            for (const auto& bot : BOTS) rows += bot.type == service.type;
            if (rows != 1) return false;
        }
        return with_bot == BOTS.size();
    }(),
    "every chat service with a bot needs one row here, and only those");

}  // namespace

std::span<const ChatBot> chat_bots() { return BOTS; }

}  // namespace vellomar::gateway::assembly
