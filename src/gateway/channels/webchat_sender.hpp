// Hands computer-use frames for one web chat session to that session's socket. Frames travel on
// the web chat's own channel (a WebChatFrameSink), never on the dashboards' event broadcast.
#pragma once

#include "gateway/channels/channel_sender.hpp"

namespace vellomar::gateway::channels {

// Where the frames of one web chat session go; the socket serving that session reads them.
// publish must not block, and a sink whose socket has gone drops the frame.
class WebChatFrameSink {
public:
    virtual ~WebChatFrameSink() = default;
    virtual void publish(std::string frame) = 0;
};

class WebChatSender final : public ChannelSender {
public:
    // Without a sink every frame is dropped (and still reported as sent).
    WebChatSender(std::string session_id, std::shared_ptr<WebChatFrameSink> sink,
                  std::shared_ptr<ConfirmationRegistry> confirmations);

    // {"session_id", "text", "type": "computer_use_text"}
    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    // {"caption", "image_base64", "session_id", "type": "computer_use_photo"}
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    // {"prompt", "session_id", "type": "computer_use_confirm"}, then the wait under the session id.
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;
    std::string_view channel_type() const override { return "webchat"; }

private:
    std::string session_id_;
    std::shared_ptr<WebChatFrameSink> sink_;
    std::shared_ptr<ConfirmationRegistry> confirmations_;
};

}  // namespace vellomar::gateway::channels
