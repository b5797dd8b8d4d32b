/*
 * Turns texts, images, references and yes-or-no questions into POSTs to one channel's messages
 * endpoint. A question carries two buttons whose custom ids name the answer and the channel; once
 * it is posted, the coroutine waits in the shared ConfirmationRegistry. The functions that write
 * and read those ids sit together here and must agree on the prefixes.
 */
#include "gateway/channels/discord_sender.hpp"

#include "core/chat_services.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

DiscordSender::DiscordSender(std::string api_base, std::string token, std::string channel_id, std::string extra,
                             net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations)
    : ServiceSender(std::move(client), std::move(confirmations)),
      api_base_(std::move(api_base)),
      token_(std::move(token)),
      channel_id_(std::move(channel_id)),
      extra_(std::move(extra)) {
    // A reply session inside a thread ("discord:thread:<id>") names the thread, itself a channel.
    const std::string_view id(channel_id_);
    // The colon must follow directly, so an id that merely begins with the same text is left
    // whole. The view points into channel_id_ and is not used after the erase.
    if (id.starts_with(core::THREAD_CHANNEL) && id.substr(core::THREAD_CHANNEL.size()).starts_with(':'))
        channel_id_.erase(0, core::THREAD_CHANNEL.size() + 1);
}

std::string DiscordSender::messages_url() const {
    return api_base_ + "/api/v10/channels/" + path_segment(channel_id_) + "/messages";
}

net::ClientHeaders DiscordSender::auth() const { return {{"Authorization", "Bot " + token_}}; }

asio::awaitable<SendResult> DiscordSender::send_text(std::string text) const {
    const json body{{"content", std::move(text)}};
    auto sent = co_await call_service(client_, json_post(messages_url(), body, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("Discord send", sent.error()));
    co_return SendResult{};
}

asio::awaitable<SendResult> DiscordSender::send_photo(std::string image, std::string caption) const {
    // In a multipart post Discord reads the message fields from the payload_json part, so the
    // caption travels there as JSON beside the file.
    const std::vector<net::FormPart> parts{
        {"payload_json", compact_json(json{{"content", std::move(caption)}}), std::nullopt, "application/json"},
        screenshot_part("files[0]", std::move(image))};
    auto sent = co_await call_service(client_, form_post(messages_url(), parts, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("Discord sendPhoto", sent.error()));
    co_return SendResult{};
}

// Discord shows the reference as the message's text, whatever it stands for.
asio::awaitable<PostResult> DiscordSender::send_media_reference(MediaKind, std::string reference) const {
    const json body{{"content", std::move(reference)}};
    auto sent = co_await call_service(client_, json_post(messages_url(), body, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("Discord send", sent.error()));
    co_return sent->status;
}

// An answer must be given under this same key. Without extra_, a sender made for
// "discord:thread:42" waits under "42", since the constructor has already cut the prefix.
std::string DiscordSender::confirmation_key() const { return extra_.empty() ? channel_id_ : extra_; }

std::string discord_confirm_custom_id(bool yes, std::string_view channel_id) {
    return std::string(yes ? "vellomar:confirm:yes:" : "vellomar:confirm:no:") + std::string(channel_id);
}

// "vellomar:confirm:no:42" gives no and "42". A prefix with nothing after it, or another
// component's id, gives nullopt, so a press that names no channel is not taken for an answer.
std::optional<DiscordConfirmPress> read_discord_confirm_press(std::string_view custom_id) {
    for (bool yes : {true, false}) {
        const std::string_view prefix = yes ? "vellomar:confirm:yes:" : "vellomar:confirm:no:";
        if (custom_id.starts_with(prefix) && custom_id.size() > prefix.size())
            return DiscordConfirmPress{yes, std::string(custom_id.substr(prefix.size()))};
    }
    return std::nullopt;
}

asio::awaitable<ConfirmResult> DiscordSender::request_confirmation(std::string prompt, std::optional<std::string> image,
                                                                   std::uint64_t timeout_secs) const {
    if (image) {
        // The image goes first with an empty caption, because the prompt belongs to the message
        // that holds the buttons. If it fails, no question is posted and nothing waits.
        if (auto shown = co_await send_photo(std::move(*image), std::string()); !shown) co_return std::unexpected(shown.error());
    }
    const auto button = [&](bool yes) {
        return json{{"type", 2}, {"style", yes ? 3 : 4}, {"label", yes ? "✅ 確認" : "❌ 取消"}, {"custom_id", discord_confirm_custom_id(yes, channel_id_)}};
    };
    const json body{{"content", std::move(prompt)}, {"components", json::array({json{{"type", 1}, {"components", json::array({button(true), button(false)})}}})}};
    auto sent = co_await call_service(client_, json_post(messages_url(), body, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("Discord send", sent.error()));
    // Reached only after the post succeeded, so a refused question leaves no entry in the registry
    // and cannot replace one already waiting.
    co_return co_await confirmations_->wait(confirmation_key(), timeout_secs);
}

}  // namespace vellomar::gateway::channels
