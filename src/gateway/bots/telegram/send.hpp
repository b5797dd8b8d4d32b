// Answers into a Telegram chat: a text in pieces of at most 4096 bytes (reply reference on the
// first, buttons on the last), and an MP3 for chats in voice-reply mode. Failures are logged,
// never returned: the caller goes on with its next message either way; text the service never
// answered is kept for the next attempt.
#pragma once

#include "gateway/bots/telegram/files.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <functional>
#include <optional>
#include <string>

namespace vellomar::gateway::bots::telegram {

inline constexpr std::size_t TELEGRAM_TEXT_LIMIT = 4096;

using KeptHook = std::function<boost::asio::awaitable<void>()>;

// `reply_markup` is JSON text, sent unchanged under the last piece. Every piece is kept (with an
// outbox, on disk too) from before its first send until it went out, and `once_kept` runs once the
// reply is: what counts the message as answered goes there, so a death after it sends the reply
// after the restart rather than never. A piece the service never answers is tried again after a
// short back-off (logged as a possible duplicate); one that still gets no answer stays kept, with
// the pieces after it, and is sent before the chat's next reply or by send_kept_replies.
boost::asio::awaitable<void> send_reply(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string text, std::optional<std::int64_t> reply_to,
                                        std::optional<std::int64_t> thread_id, std::optional<std::string> reply_markup,
                                        KeptHook once_kept = {});

// Shows the chat that the bot is typing while a turn runs: one "typing" chat action at once, then
// one every `every` (Telegram shows each for about five seconds), from a task of its own until
// the indicator is destroyed. A failed action is only logged at debug: it is a courtesy.
class TypingIndicator {
public:
    TypingIndicator(boost::asio::any_io_executor ex, const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                    std::optional<std::int64_t> thread_id, std::chrono::milliseconds every);
    ~TypingIndicator();
    TypingIndicator(const TypingIndicator&) = delete;
    TypingIndicator& operator=(const TypingIndicator&) = delete;

private:
    std::shared_ptr<std::stop_source> stop_;
};

// The pieces kept from this bot's failed sends, each chat's in order; the poll calls it once the
// service answers again.
boost::asio::awaitable<void> send_kept_replies(const net::HttpClient& client, const BotApi& api);
// Whether any chat of the bot has kept pieces that no send holds now.
bool has_kept_replies(const BotApi& api);
// Takes up what the bot's outbox (`api.outbox`) kept from before the restart, into `api.kept`;
// once per bot and owner. Blocking.
void load_kept_replies(const BotApi& api);

boost::asio::awaitable<void> send_voice(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string audio);

}  // namespace vellomar::gateway::bots::telegram
