#include "gateway/channels/sender_factory.hpp"

#include "core/log.hpp"
#include "gateway/channels/channel_kinds.hpp"

namespace vellomar::gateway::channels {

namespace {

constexpr std::string_view SENDER_FACTORY_TARGET = "vellomar_gateway::channels::sender_factory";

}  // namespace

std::unique_ptr<ChannelSender> create_sender(const ChannelTarget& target, net::HttpClient client,
                                             std::shared_ptr<ConfirmationRegistry> confirmations) {
    if (!confirmations) confirmations = std::make_shared<ConfirmationRegistry>();
    const auto* kind = channel_kind(target.channel_type);
    if (!kind) {
        log::emit(log::Level::Warn, SENDER_FACTORY_TARGET, "Unknown channel type, using NullSender", {{"channel", target.channel_type}});
        return std::make_unique<NullSender>();
    }
    std::string api_base;
    if (!kind->base_variable.empty()) {
        auto api = service_base(*kind);
        if (!api) return refused_sender(target.channel_type, api.error());
        api_base = std::move(*api);
    }
    return kind->make(SenderParts{target, std::move(api_base), std::move(client), std::move(confirmations)});
}

std::unique_ptr<ChannelSender> create_webchat_sender(std::string session_id, std::shared_ptr<WebChatFrameSink> sink,
                                                     std::shared_ptr<ConfirmationRegistry> confirmations) {
    if (!confirmations) confirmations = std::make_shared<ConfirmationRegistry>();
    return std::make_unique<WebChatSender>(std::move(session_id), std::move(sink), std::move(confirmations));
}

}  // namespace vellomar::gateway::channels
