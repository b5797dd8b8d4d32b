// The Discord REST API as every part of the Discord channel calls it: the version-10 base, the
// bot's authorization header, status texts for logs, and sending messages to a channel.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::bots::discord {

inline constexpr std::string_view DEFAULT_API_HOST = "https://discord.com";
inline constexpr std::string_view DEFAULT_GATEWAY_URL = "wss://gateway.discord.gg";
inline constexpr std::string_view API_BASE_VAR = "VELLOMAR_DISCORD_API_BASE";
inline constexpr std::string_view GATEWAY_URL_VAR = "VELLOMAR_DISCORD_GATEWAY_URL";
inline constexpr std::size_t CONTENT_LIMIT = 2000;
inline constexpr std::size_t SPLIT_LIMIT = 1900;

// The REST base with "/api/v10" appended: the host from VELLOMAR_DISCORD_API_BASE (an http://
// address only for a loopback host), else Discord's. An unusable value is an error naming the
// variable.
std::expected<std::string, std::string> api_base_from_env();
// VELLOMAR_DISCORD_GATEWAY_URL (wss://, or ws:// for a loopback host), else Discord's.
std::expected<std::string, std::string> gateway_url_from_env();

net::ClientHeaders bot_auth(std::string_view token);
// "401 Unauthorized"
std::string status_text(int status);
// At most 200 bytes of an answer body, cut at a character boundary.
std::string body_excerpt(std::string_view body);

// The HTTP client of one bot: 30 seconds per request, body included.
net::ClientRequest bot_request(std::string method, std::string url, std::string_view token);

struct DiscordSendError {
    std::string detail;
    std::string channel_id;
    std::optional<std::uint16_t> status;

    // "HTTP {}: {}" with a status, else the detail alone.
    std::string to_string() const;
};

using SendResult = std::expected<void, DiscordSendError>;

// POSTs one message body to the channel, without `components`; a 400 that refuses a reply
// reference into another channel is retried once without `message_reference`. A channel id that
// is not a snowflake is refused without a request.
boost::asio::awaitable<SendResult> send_raw(const net::HttpClient& http, std::string api_base, std::string token,
                                            std::string channel_id, const nlohmann::json& body);

// As send_raw, but a `content` text over 2000 bytes goes as several bare messages of at most
// 1900 bytes each (code fences closed and reopened across a cut), stopping at the first failure.
boost::asio::awaitable<SendResult> send_discord_message(const net::HttpClient& http, std::string api_base,
                                                        std::string token, std::string channel_id,
                                                        const nlohmann::json& body);

// The pieces a long text is sent in: cuts after the last blank line, else the last line feed,
// else at the limit on a character boundary; a cut inside a code fence closes it and the next
// piece reopens it.
std::vector<std::string> split_message_text(std::string_view text, std::size_t limit);

}  // namespace vellomar::gateway::bots::discord
