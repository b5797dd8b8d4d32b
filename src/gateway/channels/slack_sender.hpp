// Posts to one Slack channel through the Web API; images go through Slack's external upload
// (an upload address, the bytes, then the completion that shares the file in the channel).
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

class SlackSender final : public ServiceSender {
public:
    // `upload_prefix`: an upload address from Slack is used only when it begins with this;
    // `thread_ts`, when given, is the thread texts are posted in.
    SlackSender(std::string api_base, std::string upload_prefix, std::string token, std::string channel_id, std::string extra,
                net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations,
                std::optional<std::string> thread_ts = std::nullopt);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    std::string_view channel_type() const override { return "slack"; }

private:
    std::string confirmation_key() const override;
    net::ClientHeaders auth() const;

    std::string api_base_;
    std::string upload_prefix_;
    std::string token_;
    std::string channel_id_;
    std::string extra_;
    std::optional<std::string> thread_ts_;
};

}  // namespace vellomar::gateway::channels
