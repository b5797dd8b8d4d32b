// Posts to one Telegram chat through the Bot API: texts whose Markdown shows as formatting, photos as a
// multipart upload, and questions as a message with yes and no buttons whose press (a callback
// query, handed over by the poll loop) answers it. With a user id, only that user's press in
// that chat counts.
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

// How a sender's texts are posted: in a topic (`message_thread_id`, when the id is a number), and
// with their Markdown as Telegram HTML (telegram_markup.hpp), resent as written when refused, or as
// plain text alone.
struct TelegramPost {
    std::optional<std::string> topic;
    bool markdown = true;
};

class TelegramSender final : public ServiceSender {
public:
    // `api_base` is the Bot API host (service_bases.hpp).
    TelegramSender(std::string api_base, std::string token, std::string chat_id, net::HttpClient client,
                   std::shared_ptr<ConfirmationRegistry> confirmations, std::string user_id = {}, TelegramPost post = {});

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    boost::asio::awaitable<PostResult> send_media_reference(MediaKind kind, std::string reference) const override;
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;
    std::string_view channel_type() const override { return "telegram"; }

private:
    std::string confirmation_key() const override;
    std::string method_url(std::string_view method) const;

    std::string api_base_;
    std::string token_;
    std::string chat_id_;
    std::string user_id_;
    std::optional<std::int64_t> topic_;
    bool markdown_;
};

// The callback data of the two buttons of a question.
inline constexpr std::string_view TELEGRAM_CONFIRM_YES = "vellomar:confirm:yes";
inline constexpr std::string_view TELEGRAM_CONFIRM_NO = "vellomar:confirm:no";
// The key a question of that chat (and user) waits under.
std::string telegram_confirmation_key(std::string_view chat_id, std::string_view user_id);

}  // namespace vellomar::gateway::channels
