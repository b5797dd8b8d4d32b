// Posts to one Feishu chat through the open API; images are uploaded first and sent by key.
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

class FeishuSender final : public ServiceSender {
public:
    FeishuSender(std::string api_base, std::string token, std::string chat_id, net::HttpClient client,
                 std::shared_ptr<ConfirmationRegistry> confirmations);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    std::string_view channel_type() const override { return "feishu"; }

private:
    std::string confirmation_key() const override;
    net::ClientHeaders auth() const;
    boost::asio::awaitable<SendResult> send_message(std::string msg_type, std::string content, std::string_view error_prefix) const;

    std::string api_base_;
    std::string token_;
    std::string chat_id_;
};

}  // namespace vellomar::gateway::channels
