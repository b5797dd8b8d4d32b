// Posts to one Feishu chat through the open API; images are uploaded first and sent by key.
#pragma once

#include "gateway/channels/channel_sender.hpp"
#include "net/http_client.hpp"

namespace vellomar::gateway::channels {

class FeishuSender final : public ChannelSender {
public:
    FeishuSender(std::string api_base, std::string token, std::string chat_id, net::HttpClient client,
                 std::shared_ptr<ConfirmationRegistry> confirmations);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;
    std::string_view channel_type() const override { return "feishu"; }

private:
    net::ClientHeaders auth() const;
    boost::asio::awaitable<SendResult> send_message(std::string msg_type, std::string content, std::string_view error_prefix) const;

    std::string api_base_;
    std::string token_;
    std::string chat_id_;
    net::HttpClient client_;
    std::shared_ptr<ConfirmationRegistry> confirmations_;
};

}  // namespace vellomar::gateway::channels
