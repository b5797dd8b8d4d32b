// Posts to one WhatsApp recipient through the Cloud API of the Graph API, from one business
// phone number; images are uploaded as media first and sent by id.
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

class WhatsAppSender final : public ServiceSender {
public:
    WhatsAppSender(std::string api_base, std::string token, std::string phone_number_id, std::string recipient,
                   net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    std::string_view channel_type() const override { return "whatsapp"; }

private:
    std::string confirmation_key() const override;
    net::ClientHeaders auth() const;
    std::string phone_url(std::string_view what) const;

    std::string api_base_;
    std::string token_;
    std::string phone_number_id_;
    std::string recipient_;
};

}  // namespace vellomar::gateway::channels
