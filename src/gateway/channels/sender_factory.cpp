#include "gateway/channels/sender_factory.hpp"

#include "core/log.hpp"
#include "gateway/channels/discord_sender.hpp"
#include "gateway/channels/feishu_sender.hpp"
#include "gateway/channels/line_sender.hpp"
#include "gateway/channels/service_bases.hpp"
#include "gateway/channels/slack_sender.hpp"
#include "gateway/channels/telegram_sender.hpp"
#include "gateway/channels/whatsapp_sender.hpp"

namespace vellomar::gateway::channels {

namespace asio = boost::asio;

namespace {

constexpr std::string_view SENDER_FACTORY_TARGET = "vellomar_gateway::channels::sender_factory";

// Stands in for a sender whose service address was refused: sending to a default host the
// operator meant to replace would be as wrong as reporting success, so every operation fails.
class RefusedSender final : public ChannelSender {
public:
    RefusedSender(std::string channel_type, std::string why) : channel_type_(std::move(channel_type)), why_(std::move(why)) {}
    asio::awaitable<SendResult> send_text(std::string) const override { co_return std::unexpected(ChannelSendError{why_}); }
    asio::awaitable<SendResult> send_photo(std::string, std::string) const override {
        co_return std::unexpected(ChannelSendError{why_});
    }
    asio::awaitable<ConfirmResult> request_confirmation(std::string, std::optional<std::string>, std::uint64_t) const override {
        co_return std::unexpected(ChannelSendError{why_});
    }
    std::string_view channel_type() const override { return channel_type_; }

private:
    std::string channel_type_;
    std::string why_;
};

}  // namespace

std::unique_ptr<ChannelSender> create_sender(const ChannelTarget& target, net::HttpClient client,
                                             std::shared_ptr<ConfirmationRegistry> confirmations) {
    if (!confirmations) confirmations = std::make_shared<ConfirmationRegistry>();
    const auto& type = target.channel_type;
    const std::string extra = target.extra.value_or("");

    if (type == "webchat") {
        log::warn(SENDER_FACTORY_TARGET,
                  "WebChat sender created via generic factory — use create_webchat_sender() with event_tx for full functionality");
        return std::make_unique<WebChatSender>(target.target_id, nullptr, std::move(confirmations));
    }
    std::optional<ChatService> service;
    if (type == "telegram") service = ChatService::Telegram;
    else if (type == "line") service = ChatService::LineApi;
    else if (type == "feishu") service = ChatService::Feishu;
    else if (type == "discord") service = ChatService::Discord;
    else if (type == "slack") service = ChatService::Slack;
    else if (type == "whatsapp") service = ChatService::Graph;
    if (!service) {
        log::emit(log::Level::Warn, SENDER_FACTORY_TARGET, "Unknown channel type, using NullSender", {{"channel", type}});
        return std::make_unique<NullSender>();
    }
    auto api = service_base(*service);
    if (!api) return std::make_unique<RefusedSender>(type, api.error());

    switch (*service) {
    case ChatService::Telegram:
        return std::make_unique<TelegramSender>(*api, target.token, target.target_id, std::move(client), std::move(confirmations),
                                                extra);
    case ChatService::LineApi: {
        auto data = service_base(ChatService::LineData);
        if (!data) return std::make_unique<RefusedSender>(type, data.error());
        return std::make_unique<LineSender>(*api, *data, target.token, target.target_id, std::move(client), std::move(confirmations));
    }
    case ChatService::Feishu:
        return std::make_unique<FeishuSender>(*api, target.token, target.target_id, std::move(client), std::move(confirmations));
    case ChatService::Discord:
        return std::make_unique<DiscordSender>(*api, target.token, target.target_id, extra, std::move(client),
                                               std::move(confirmations));
    case ChatService::Slack:
        return std::make_unique<SlackSender>(*api, slack_upload_prefix(*api), target.token, target.target_id, extra,
                                             std::move(client), std::move(confirmations));
    case ChatService::Graph:
        return std::make_unique<WhatsAppSender>(*api, target.token, extra, target.target_id, std::move(client),
                                                std::move(confirmations));
    case ChatService::LineData:
        break;
    }
    return std::make_unique<NullSender>();
}

std::unique_ptr<ChannelSender> create_webchat_sender(std::string session_id, std::shared_ptr<WebChatFrameSink> sink,
                                                     std::shared_ptr<ConfirmationRegistry> confirmations) {
    if (!confirmations) confirmations = std::make_shared<ConfirmationRegistry>();
    return std::make_unique<WebChatSender>(std::move(session_id), std::move(sink), std::move(confirmations));
}

}  // namespace vellomar::gateway::channels
