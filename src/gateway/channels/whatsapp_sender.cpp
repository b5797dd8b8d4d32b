/*
 * Sends texts and images to one WhatsApp recipient, with the bearer token in a header of each
 * request. A text is a single post to the messages address. An image takes two: the upload answers
 * with a media id, and a message then refers to that id. A failure at either step ends the send
 * with an error that names the step.
 */
#include "gateway/channels/whatsapp_sender.hpp"


#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

WhatsAppSender::WhatsAppSender(std::string api_base, std::string token, std::string phone_number_id, std::string recipient,
                               net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations)
    : ServiceSender(std::move(client), std::move(confirmations)),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      phone_number_id_(std::move(phone_number_id)),
      recipient_(std::move(recipient)) {}

net::ClientHeaders WhatsAppSender::auth() const { return {{"Authorization", "Bearer " + token_}}; }

// An empty phone number id leaves an empty segment; the service refuses that, and the refusal
// is reported.
std::string WhatsAppSender::phone_url(std::string_view what) const {
    return api_base_ + "/v20.0/" + path_segment(phone_number_id_) + "/" + std::string(what);
}

asio::awaitable<SendResult> WhatsAppSender::send_text(std::string text) const {
    const json body{{"messaging_product", "whatsapp"}, {"to", recipient_}, {"type", "text"}, {"text", {{"body", std::move(text)}}}};
    auto sent = co_await call_service(client_, json_post(phone_url("messages"), body, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("WhatsApp send", sent.error()));
    co_return SendResult{};
}

// The upload carries no caption or recipient; both go into the message that follows. When the
// upload fails, no message is posted.
asio::awaitable<SendResult> WhatsAppSender::send_photo(std::string image, std::string caption) const {
    const std::vector<net::FormPart> parts{{"messaging_product", "whatsapp"}, {"type", "image/png"},
                                           screenshot_part("file", std::move(image))};
    auto answer = co_await call_service(client_, form_post(phone_url("media"), parts, auth()), OkField::Absent);
    if (!answer) co_return std::unexpected(send_error("WhatsApp media upload", answer.error()));
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing out of the coroutine, so the next line can report it.
    const auto media = json::parse(answer->body, nullptr, false);
    if (media.is_discarded()) co_return std::unexpected(send_error("WhatsApp upload parse", "the answer is not JSON"));
    // The checks run in this order because at() throws on a missing key or a value that is no
    // object. An id that is a number, such as 123, is refused as well.
    if (!media.is_object() || !media.contains("id") || !media.at("id").is_string())
        co_return std::unexpected(ChannelSendError{"WhatsApp: no media id"});
    const json body{{"messaging_product", "whatsapp"},
                    {"to", recipient_},
                    {"type", "image"},
                    {"image", {{"id", media.at("id")}, {"caption", std::move(caption)}}}};
    auto sent = co_await call_service(client_, json_post(phone_url("messages"), body, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("WhatsApp sendImage", sent.error()));
    co_return SendResult{};
}

// The recipient alone is the key, so two questions to the same recipient would wait under the same
// one.
std::string WhatsAppSender::confirmation_key() const { return recipient_; }

}  // namespace vellomar::gateway::channels
