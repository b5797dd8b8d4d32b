// The bot's own slash commands: /ask, /help, /voice, /reset and /status. Any other word after
// a slash gets no answer and runs no turn.
#pragma once

#include "gateway/channels/telegram/bot_context.hpp"
#include "gateway/channels/telegram/files.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vellomar::gateway::channels::telegram {

struct CommandCall {
    std::int64_t chat_id = 0;
    std::optional<std::int64_t> thread_id;
    std::string text;            // the whole message text, beginning with "/"
    std::string chat_id_text;
    std::string sender_id_text;  // whose question /ask carries
    std::optional<std::string> agent_id;
};

// "telegram:<chat>" or "telegram:<chat>:<topic>".
std::string telegram_session_id(std::int64_t chat_id, std::optional<std::int64_t> thread_id);
// Voice mode holds for the whole chat, whatever the topic.
std::string telegram_voice_key(std::int64_t chat_id);

boost::asio::awaitable<void> handle_command(const net::HttpClient& client, const BotApi& api, const BotShared& shared,
                                            CommandCall call);

}  // namespace vellomar::gateway::channels::telegram
