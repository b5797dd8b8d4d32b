// Answers into a Telegram chat: a text in pieces of at most 4096 bytes (reply reference on the
// first, buttons on the last), and an MP3 for chats in voice-reply mode. Failures are logged,
// never returned: the caller goes on with its next message either way.
#pragma once

#include "gateway/channels/telegram/files.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vellomar::gateway::channels::telegram {

inline constexpr std::size_t TELEGRAM_TEXT_LIMIT = 4096;

// `reply_markup` is JSON text, sent unchanged under the last piece.
boost::asio::awaitable<void> send_reply(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string text, std::optional<std::int64_t> reply_to,
                                        std::optional<std::int64_t> thread_id, std::optional<std::string> reply_markup);

boost::asio::awaitable<void> send_voice(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string audio);

}  // namespace vellomar::gateway::channels::telegram
