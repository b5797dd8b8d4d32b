// Pushes to one LINE user, group or room through the Messaging API, without a reply token:
// texts, images uploaded to LINE's content host first (a text saying so when that is not
// possible), and questions as a confirm template with two buttons.
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

class LineSender final : public ServiceSender {
public:
    // `api_base` serves pushes, `data_base` uploads.
    LineSender(std::string api_base, std::string data_base, std::string token, std::string target_id, net::HttpClient client,
               std::shared_ptr<ConfirmationRegistry> confirmations);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    // The question goes out first as a confirm template ("確認" / "取消"), then the image, if any.
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;
    std::string_view channel_type() const override { return "line"; }

private:
    std::string confirmation_key() const override { return target_id_; }
    net::ClientHeaders auth() const;

    std::string api_base_;
    std::string data_base_;
    std::string token_;
    std::string target_id_;
};

}  // namespace vellomar::gateway::channels
