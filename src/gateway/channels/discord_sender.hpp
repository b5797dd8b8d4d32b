// Posts to one Discord channel through the REST API (version 10) with the bot's token; questions
// carry yes and no buttons whose press (an interaction, handed over by the gateway session)
// answers them.
#pragma once

#include "gateway/channels/sender_http.hpp"

namespace vellomar::gateway::channels {

class DiscordSender final : public ServiceSender {
public:
    // `api_base` is the REST host; `extra`, when not empty, keys confirmations instead of the
    // channel id.
    DiscordSender(std::string api_base, std::string token, std::string channel_id, std::string extra, net::HttpClient client,
                  std::shared_ptr<ConfirmationRegistry> confirmations);

    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    boost::asio::awaitable<PostResult> send_media_reference(MediaKind kind, std::string reference) const override;
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;
    std::string_view channel_type() const override { return "discord"; }

private:
    std::string confirmation_key() const override;
    std::string messages_url() const;
    net::ClientHeaders auth() const;

    std::string api_base_;
    std::string token_;
    std::string channel_id_;
    std::string extra_;
};

// The custom id of a question's buttons: "vellomar:confirm:yes:<channel>" or "...:no:<channel>".
std::string discord_confirm_custom_id(bool yes, std::string_view channel_id);
struct DiscordConfirmPress {
    bool yes = false;
    std::string channel_id;
};
std::optional<DiscordConfirmPress> read_discord_confirm_press(std::string_view custom_id);

}  // namespace vellomar::gateway::channels
