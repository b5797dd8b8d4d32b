// The body of one running Telegram bot: long-polls getUpdates and turns each message into one
// turn of the reply pipeline, strictly one message at a time, with the group filters, the bot's
// own commands, voice transcription, attachments, progress notices and voice replies.
#pragma once

#include "gateway/bots/telegram/bot_context.hpp"
#include "gateway/bots/telegram/files.hpp"
#include "gateway/bots/telegram/messages.hpp"
#include "security/safety_word.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::bots::telegram {

// One bot: where its requests go, how it is named in logs and states, and the agent that
// answers it (absent for the gateway's own bot).
struct BotIdentity {
    BotApi api;
    std::string label;
    std::optional<std::string> agent_id;
};

bool is_bot_mentioned(std::string_view text, const std::vector<TgEntity>& entities, std::string_view bot_username);
std::string strip_bot_mention(std::string_view text, std::string_view bot_username);

// The bot's user name from getMe; empty when it cannot be had.
boost::asio::awaitable<std::string> get_bot_username(const net::HttpClient& client, const BotApi& api);

// Handles one message to its end (filters, command or turn, reply); `claim` runs just before the
// turn's reply is sent. `word`: the safety word the intake found the message to be, answered by
// the bot's `word_answer` instead of a turn.
boost::asio::awaitable<void> handle_message(const net::HttpClient& client, const BotIdentity& bot,
                                            const BotShared& shared, const std::string& bot_username, TgMessage message,
                                            bots::Claim claim = {}, std::optional<security::SafetyAction> word = std::nullopt);

// Runs until cancelled; never returns on its own. It only takes updates in: each message is
// recorded and queued for its chat, and the next poll (which confirms them) goes out at once;
// turns run from the queue, different chats side by side.
boost::asio::awaitable<void> poll_loop(std::shared_ptr<const net::HttpClient> client, BotIdentity bot,
                                       std::shared_ptr<const BotShared> shared);

// The getUpdates address for an offset (the token is in it: never log it).
std::string get_updates_url(const BotApi& api, std::int64_t offset, int long_poll_secs);

}  // namespace vellomar::gateway::bots::telegram
