#include "gateway/channels/discord_sender.hpp"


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
      extra_(std::move(extra)) {}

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
    const std::vector<net::FormPart> parts{
        {"payload_json", compact_json(json{{"content", std::move(caption)}}), std::nullopt, "application/json"},
        screenshot_part("files[0]", std::move(image))};
    auto sent = co_await call_service(client_, form_post(messages_url(), parts, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("Discord sendPhoto", sent.error()));
    co_return SendResult{};
}

std::string DiscordSender::confirmation_key() const { return extra_.empty() ? channel_id_ : extra_; }

}  // namespace vellomar::gateway::channels
