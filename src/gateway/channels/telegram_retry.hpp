// When a Telegram sendMessage goes out once more, for both posters: the bot's replies
// (bots/telegram/send.cpp) and the sender of forwards, reminders and tools (telegram_sender.cpp).
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace vellomar::gateway::channels {

// A post the service never answered (a full listen backlog, a reset, a timeout) is tried again
// after these waits by the bot's replies, which have no later try of their own for a piece. The
// first may have reached Telegram all the same, so a retry can show the message twice: the log
// says so. The sender does not repeat it: its callers (the forwarder's callback queue, the
// reminder's second delivery) try again later.
inline constexpr std::array<std::chrono::milliseconds, 3> TELEGRAM_NO_ANSWER_WAITS = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(600), std::chrono::milliseconds(1800)};

// What a post the service refused (an answer that is no success) leaves out when it goes once
// more; a refused resend is not sent again.
enum class TelegramResend { None, WithoutParseMode, WithoutReplyParameters };

struct TelegramRefusal {
    std::string_view description;  // the Bot API's text, empty when the answer had none
    bool formatted = false;         // the post asked for a parse mode (its Markdown as Telegram HTML)
    bool reply_parameters = false;  // the post replies to a message
    // Any refusal of a formatted post is resent as plain text, so the message is not held for a
    // later try (the sender's posts); otherwise only where a resend can help (the replies).
    bool plain_after_any_refusal = false;
};

// Entities Telegram cannot parse go once more without parse_mode; a replied-to message that is
// gone, once more without the reference; with plain_after_any_refusal any refused formatted post
// goes once more as plain text. Nothing else is resent: a throttled post would be refused again.
inline TelegramResend telegram_resend(const TelegramRefusal& refusal) {
    if (refusal.formatted && refusal.description.find("can't parse entities") != std::string_view::npos)
        return TelegramResend::WithoutParseMode;
    if (refusal.reply_parameters)
        for (auto needle : {"message not found", "replied message not found", "Bad Request"})
            if (refusal.description.find(needle) != std::string_view::npos) return TelegramResend::WithoutReplyParameters;
    if (refusal.plain_after_any_refusal && refusal.formatted) return TelegramResend::WithoutParseMode;
    return TelegramResend::None;
}

}  // namespace vellomar::gateway::channels
