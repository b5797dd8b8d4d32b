/*
 * Builds Bot API calls for one Telegram chat and turns a failed call into an error that names the
 * method that failed. The posts all go through call_service with the answer's own ok field
 * checked, so a 200 that says false counts as a refusal. A text is rendered as HTML and may go out
 * a second time as written. A question posts its picture first, then its buttons, and then waits
 * in the shared confirmation registry under a key made from the chat and user ids.
 */
#include "gateway/channels/telegram_sender.hpp"

#include "gateway/channels/sender_http.hpp"
#include "gateway/channels/telegram_markup.hpp"
#include "gateway/channels/telegram_retry.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The Bot API reads a topic as an integer: an id that is none is left out.
std::optional<std::int64_t> topic_number(const std::optional<std::string>& topic) {
    if (!topic) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(topic->data(), topic->data() + topic->size(), n);
    // The whole string has to be the number: "42" gives 42, while "42a" stops early, "" and "+42"
    // do not parse, and a value beyond 64 bits reports an error. Those texts are then posted
    // without a topic.
    if (ec != std::errc{} || end != topic->data() + topic->size()) return std::nullopt;
    return n;
}

}  // namespace

TelegramSender::TelegramSender(std::string api_base, std::string token, std::string chat_id, net::HttpClient client,
                               std::shared_ptr<ConfirmationRegistry> confirmations, std::string user_id, TelegramPost post)
    : ServiceSender(std::move(client), std::move(confirmations)),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      chat_id_(std::move(chat_id)),
      user_id_(std::move(user_id)),
      topic_(topic_number(post.topic)),
      markdown_(post.markdown) {}

// A question waits under this key, so whoever hands over the button press must build it with the
// same ids. Chat "100" with user "7" gives "100:7"; without a user it is "100".
std::string telegram_confirmation_key(std::string_view chat_id, std::string_view user_id) {
    return user_id.empty() ? std::string(chat_id) : std::string(chat_id) + ":" + std::string(user_id);
}

// The token is part of the path; error texts never carry the address (sender_http.hpp).
std::string TelegramSender::method_url(std::string_view method) const {
    return api_base_ + "/bot" + path_segment(token_) + "/" + std::string(method);
}

asio::awaitable<SendResult> TelegramSender::send_text(std::string text) const {
    // The body gets the HTML or a copy of the text, never the moved original, because a resend
    // below needs the text as it was written.
    json body{{"chat_id", chat_id_}, {"text", markdown_ ? telegram_html(text) : text}};
    if (markdown_) body["parse_mode"] = "HTML";
    if (topic_) body["message_thread_id"] = *topic_;
    auto sent = co_await call_service(client_, json_post(method_url("sendMessage"), body), OkField::Checked);
    // A refusal (400 for entities it cannot parse, a 5xx, a 200 with `"ok": false`) is resent by
    // the rules of telegram_retry.hpp; a post that got no answer at all is not repeated here.
    if (!sent && sent.error().status != 0 &&
        telegram_resend({sent.error().description, markdown_, false, true}) == TelegramResend::WithoutParseMode) {
        // Both changes belong together: with parse_mode left in, the raw Markdown would be read as
        // HTML and could be refused again. The topic stays in the body, and the second outcome
        // replaces the first, so only that one is reported.
        body.erase("parse_mode");
        body["text"] = std::move(text);
        sent = co_await call_service(client_, json_post(method_url("sendMessage"), body), OkField::Checked);
    }
    if (!sent) co_return std::unexpected(send_error("Telegram sendMessage", sent.error()));
    co_return SendResult{};
}

asio::awaitable<SendResult> TelegramSender::send_photo(std::string image, std::string caption) const {
    const std::vector<net::FormPart> parts{{"chat_id", chat_id_}, {"caption", std::move(caption)},
                                           screenshot_part("photo", std::move(image))};
    auto sent = co_await call_service(client_, form_post(method_url("sendPhoto"), parts), OkField::Checked);
    if (!sent) co_return std::unexpected(send_error("Telegram sendPhoto", sent.error()));
    co_return SendResult{};
}

asio::awaitable<PostResult> TelegramSender::send_media_reference(MediaKind kind, std::string reference) const {
    // The one flag picks both the field name and the method, which have to agree: "photo" with
    // sendPhoto, "sticker" with sendSticker.
    const bool photo = kind == MediaKind::Photo;
    json body{{"chat_id", chat_id_}, {photo ? "photo" : "sticker", std::move(reference)}};
    if (topic_) body["message_thread_id"] = *topic_;
    const auto method = photo ? "sendPhoto" : "sendSticker";
    auto sent = co_await call_service(client_, json_post(method_url(method), body), OkField::Checked);
    if (!sent) co_return std::unexpected(send_error(fmt::format("Telegram {}", method), sent.error()));
    co_return sent->status;
}

asio::awaitable<ConfirmResult> TelegramSender::request_confirmation(std::string prompt, std::optional<std::string> image,
                                                                    std::uint64_t timeout_secs) const {
    if (image) {
        // A picture that cannot be posted ends the request here, before any question is shown or
        // any wait begins.
        if (auto shown = co_await send_photo(std::move(*image), std::string()); !shown) co_return std::unexpected(shown.error());
    }
    const json buttons{{"inline_keyboard",
                        json::array({json::array({json{{"text", "✅ 確認"}, {"callback_data", TELEGRAM_CONFIRM_YES}},
                                                  json{{"text", "❌ 取消"}, {"callback_data", TELEGRAM_CONFIRM_NO}}})})}};
    const json body{{"chat_id", chat_id_}, {"text", std::move(prompt)}, {"reply_markup", buttons}};
    auto sent = co_await call_service(client_, json_post(method_url("sendMessage"), body), OkField::Checked);
    if (!sent) co_return std::unexpected(send_error("Telegram sendMessage", sent.error()));
    co_return co_await confirmations_->wait(confirmation_key(), timeout_secs);
}

std::string TelegramSender::confirmation_key() const { return telegram_confirmation_key(chat_id_, user_id_); }

}  // namespace vellomar::gateway::channels
