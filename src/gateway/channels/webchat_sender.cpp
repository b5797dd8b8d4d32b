/*
 * Turns texts, screenshots and questions into JSON frames tagged by type and publishes them to the
 * sink of one web chat session. Publishing gives no result, so texts and photos report success
 * whether or not a page received them. A question publishes its frames and then waits in the
 * confirmation registry under the session id.
 */
#include "gateway/channels/webchat_sender.hpp"

#include "core/base64.hpp"
#include "gateway/channels/sender_http.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

WebChatSender::WebChatSender(std::string session_id, std::shared_ptr<WebChatFrameSink> sink,
                             std::shared_ptr<ConfirmationRegistry> confirmations)
    : session_id_(std::move(session_id)), sink_(std::move(sink)), confirmations_(std::move(confirmations)) {}

asio::awaitable<SendResult> WebChatSender::send_text(std::string text) const {
    if (sink_)
        sink_->publish(compact_json(json{{"session_id", session_id_}, {"text", std::move(text)}, {"type", "computer_use_text"}}));
    co_return SendResult{};
}

asio::awaitable<SendResult> WebChatSender::send_photo(std::string image, std::string caption) const {
    // The image is raw bytes, which a JSON string cannot carry as they are, so it travels as
    // base64; three bytes become four characters.
    if (sink_)
        sink_->publish(compact_json(json{{"caption", std::move(caption)},
                                         {"image_base64", core::base64_encode(std::string_view(image))},
                                         {"session_id", session_id_},
                                         {"type", "computer_use_photo"}}));
    co_return SendResult{};
}

// The picture's frame is published before the question's, so the page has it when the buttons
// appear.
asio::awaitable<ConfirmResult> WebChatSender::request_confirmation(std::string prompt, std::optional<std::string> image,
                                                                   std::uint64_t timeout_secs) const {
    // The page shows the question with yes and no buttons; their answer comes back over a socket
    // of the same session (webchat.cpp).
    if (image) co_await send_photo(std::move(*image), std::string());
    if (sink_) sink_->publish(compact_json(json{{"prompt", std::move(prompt)}, {"session_id", session_id_}, {"type", "computer_use_confirm"}}));
    co_return co_await confirmations_->wait(session_id_, timeout_secs);
}

}  // namespace vellomar::gateway::channels
