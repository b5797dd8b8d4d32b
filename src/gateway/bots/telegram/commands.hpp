// A "/word@bot arguments" text mapped to its row of the chat command table and answered in the
// chat; a word the table does not offer here is answered as unknown. No other turn runs.
#pragma once

#include "gateway/bots/telegram/bot_context.hpp"
#include "gateway/bots/telegram/files.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vellomar::gateway::bots::telegram {

struct CommandCall {
    std::int64_t chat_id = 0;
    std::optional<std::int64_t> thread_id;
    std::string text;            // the whole message text, beginning with "/"
    std::string chat_id_text;
    std::string sender_id_text;  // whose question /ask carries
    std::optional<std::string> agent_id;
    // This bot's user name: an unknown command addressed to another bot is left to that bot.
    std::string bot_username;
};

// "telegram:<chat>" or "telegram:<chat>:<topic>".
std::string telegram_session_id(std::int64_t chat_id, std::optional<std::int64_t> thread_id);
// Voice mode holds for the whole chat, whatever the topic.
std::string telegram_voice_key(std::int64_t chat_id);

boost::asio::awaitable<void> handle_command(const net::HttpClient& client, const BotApi& api, const BotShared& shared,
                                            CommandCall call);

}  // namespace vellomar::gateway::bots::telegram
