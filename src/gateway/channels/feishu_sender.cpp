/*
 * Posts text and image messages to one Feishu chat, both through send_message, which wraps
 * ready-made content in the request body. An image takes two requests, an upload that yields a key
 * and a message that names it, and a caption adds a third.
 */
#include "gateway/channels/feishu_sender.hpp"


#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

FeishuSender::FeishuSender(std::string api_base, std::string token, std::string chat_id, net::HttpClient client,
                           std::shared_ptr<ConfirmationRegistry> confirmations)
    : ServiceSender(std::move(client), std::move(confirmations)),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      chat_id_(std::move(chat_id)) {}

net::ClientHeaders FeishuSender::auth() const { return {{"Authorization", "Bearer " + token_}}; }

// Feishu takes a message's content as JSON text inside the JSON body.
asio::awaitable<SendResult> FeishuSender::send_message(std::string msg_type, std::string content,
                                                       std::string_view error_prefix) const {
    const json body{{"receive_id", chat_id_}, {"msg_type", std::move(msg_type)}, {"content", std::move(content)}};
    auto sent = co_await call_service(client_, json_post(api_base_ + "/open-apis/im/v1/messages?receive_id_type=chat_id", body, auth()),
                                      OkField::Absent);
    if (!sent) co_return std::unexpected(send_error(error_prefix, sent.error()));
    co_return SendResult{};
}

asio::awaitable<SendResult> FeishuSender::send_text(std::string text) const {
    auto content = compact_json(json{{"text", std::move(text)}});
    co_return co_await send_message("text", std::move(content), "Feishu send");
}

asio::awaitable<SendResult> FeishuSender::send_photo(std::string image, std::string caption) const {
    const std::vector<net::FormPart> parts{{"image_type", "message"}, screenshot_part("image", std::move(image))};
    auto answer = co_await call_service(client_, form_post(api_base_ + "/open-apis/im/v1/images", parts, auth()), OkField::Absent);
    if (!answer) co_return std::unexpected(send_error("Feishu image upload", answer.error()));
    // Parsing without exceptions turns malformed input into a discarded value, which becomes a
    // send error instead of a throw.
    const auto uploaded = json::parse(answer->body, nullptr, false);
    if (uploaded.is_discarded()) co_return std::unexpected(send_error("Feishu upload parse", "the answer is not JSON"));
    // Points into uploaded, which must stay alive until the key is copied below. Each level's type
    // is checked first, because at() throws on a value that is not an object.
    const json* key = nullptr;
    if (uploaded.is_object() && uploaded.contains("data")) {
        const auto& data = uploaded.at("data");
        if (data.is_object() && data.contains("image_key")) key = &data.at("image_key");
    }
    // An answer such as {"data":{}} parses well but ends here, before any message is sent.
    if (!key || !key->is_string()) co_return std::unexpected(ChannelSendError{"Feishu: no image_key"});
    auto content = compact_json(json{{"image_key", *key}});
    auto sent = co_await send_message("image", std::move(content), "Feishu sendImage");
    // The caption follows as its own text message, and an empty one is skipped. If that text
    // fails, its error is returned although the image is already in the chat.
    if (!sent || caption.empty()) co_return sent;
    co_return co_await send_text(std::move(caption));
}

std::string FeishuSender::confirmation_key() const { return chat_id_; }

}  // namespace vellomar::gateway::channels
