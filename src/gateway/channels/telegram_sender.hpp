// Posts to one Telegram chat through the Bot API: texts asked to parse as Markdown, photos as a
// multipart upload, and questions as an ordinary message that waits for its answer.
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

class TelegramSender final : public ServiceSender {
public:
    // `api_base` is the Bot API host (service_bases.hpp).
    TelegramSender(std::string api_base, std::string token, std::string chat_id, net::HttpClient client,
                   std::shared_ptr<ConfirmationRegistry> confirmations);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    std::string_view channel_type() const override { return "telegram"; }

private:
    std::string confirmation_key() const override;
    std::string method_url(std::string_view method) const;

    std::string api_base_;
    std::string token_;
    std::string chat_id_;
};

}  // namespace vellomar::gateway::channels
