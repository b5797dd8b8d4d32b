#include "gateway/bots/telegram/send.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/bots/telegram/messages.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/channels/telegram_retry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vellomar::gateway::bots::telegram {

namespace {

constexpr std::string_view SEND_TARGET = "vellomar_gateway::telegram";

struct Posted {
    bool answered = false;  // false: transport failure, `error` says why
    std::string error;
    std::optional<TgStatus> status;  // absent: the body is not a Bot API answer
};

boost::asio::awaitable<Posted> post_message(const net::HttpClient& client, const BotApi& api, const SendMessage& body) {
    auto response = co_await client.post(api.method("sendMessage"), write_send_message(body), "application/json");
    Posted out;
    if (!response) {
        out.error = response.error().detail();
        co_return out;
    }
    out.answered = true;
    if (auto status = read_status(response->body)) out.status = std::move(*status);
    co_return out;
}

boost::asio::awaitable<Posted> post_until_answered(const net::HttpClient& client, const BotApi& api, const SendMessage& body) {
    auto posted = co_await post_message(client, api, body);
    for (const auto wait : channels::TELEGRAM_NO_ANSWER_WAITS) {
        if (posted.answered) break;
        log::emit(log::Level::Warn, SEND_TARGET, "Telegram send got no answer; trying again (a possible duplicate)",
                  {{"chat_id", std::to_string(body.chat_id)}, {"error", posted.error}, {"wait_ms", std::to_string(wait.count())}});
        co_await core::sleep_for(wait, {});
        posted = co_await post_message(client, api, body);
    }
    co_return posted;
}

// Pieces that still got no answer, per bot and chat, oldest first. They go out before anything
// new for that chat, and when the bot's next poll shows the service answering again, so a reply
// is late rather than lost. Bounded: past the bound the oldest piece is dropped, and logged.
constexpr std::size_t KEPT_PIECES_PER_CHAT = 64;

struct KeptPieces {
    std::mutex mu;
    std::map<std::pair<std::string, std::int64_t>, std::deque<SendMessage>> by_chat;  // (bot base, chat)
};

KeptPieces& kept_pieces() {
    static KeptPieces kept;
    return kept;
}

void keep(const BotApi& api, std::vector<SendMessage> pieces) {
    if (pieces.empty()) return;
    auto& kept = kept_pieces();
    std::lock_guard lock(kept.mu);
    auto& queue = kept.by_chat[{api.base(), pieces.front().chat_id}];
    for (auto& piece : pieces) queue.push_back(std::move(piece));
    while (queue.size() > KEPT_PIECES_PER_CHAT) {
        log::emit(log::Level::Error, SEND_TARGET, "Telegram: too many unsent pieces kept for a chat; the oldest is dropped",
                  {{"chat_id", std::to_string(queue.front().chat_id)}});
        queue.pop_front();
    }
}

std::vector<SendMessage> take_kept(const BotApi& api, std::optional<std::int64_t> chat_id) {
    auto& kept = kept_pieces();
    std::lock_guard lock(kept.mu);
    std::vector<SendMessage> out;
    for (auto it = kept.by_chat.begin(); it != kept.by_chat.end();) {
        if (it->first.first != api.base() || (chat_id && it->first.second != *chat_id)) {
            ++it;
            continue;
        }
        for (auto& piece : it->second) out.push_back(std::move(piece));
        it = kept.by_chat.erase(it);
    }
    return out;
}

// Sends the pieces in order; a piece the service never answered is kept with every piece after
// it (their order matters), and false is given.
boost::asio::awaitable<bool> send_pieces(const net::HttpClient& client, const BotApi& api, std::vector<SendMessage> pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto& body = pieces[i];
        auto first = co_await post_until_answered(client, api, body);
        if (!first.answered) {
            log::emit(log::Level::Error, SEND_TARGET, "Telegram send error; the reply is kept for the next attempt",
                      {{"chat_id", std::to_string(body.chat_id)}, {"error", first.error},
                       {"pieces_kept", std::to_string(pieces.size() - i)}});
            keep(api, std::vector<SendMessage>(std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(i)),
                                               std::make_move_iterator(pieces.end())));
            co_return false;
        }
        if (!first.status || first.status->ok) continue;
        const auto description = first.status->description.value_or("");
        log::error(SEND_TARGET, "Telegram send failed: {}", description);
        const auto retry = channels::telegram_resend({description, body.parse_mode.has_value(), body.reply_parameters.has_value()});
        if (retry == channels::TelegramResend::None) continue;
        if (retry == channels::TelegramResend::WithoutParseMode) {
            log::warn(SEND_TARGET, "Telegram: retrying without parse_mode");
            body.parse_mode.reset();
        } else {
            log::warn(SEND_TARGET, "Telegram: retrying without reply_parameters");
            body.reply_parameters.reset();
        }
        auto again = co_await post_until_answered(client, api, body);
        if (!again.answered) log::error(SEND_TARGET, "Telegram retry error: {}", again.error);
        else if (again.status && !again.status->ok)
            log::error(SEND_TARGET, "Telegram retry also failed: {}", again.status->description.value_or(""));
    }
    co_return true;
}

}  // namespace

boost::asio::awaitable<void> send_kept_replies(const net::HttpClient& client, const BotApi& api) {
    auto kept = take_kept(api, std::nullopt);
    if (kept.empty()) co_return;
    log::emit(log::Level::Info, SEND_TARGET, "Telegram: sending the reply pieces kept from failed sends",
              {{"pieces", std::to_string(kept.size())}});
    // Each chat's pieces in their order; a chat that fails again keeps the rest for later.
    std::map<std::int64_t, std::vector<SendMessage>> by_chat;
    for (auto& piece : kept) by_chat[piece.chat_id].push_back(std::move(piece));
    for (auto& [chat, pieces] : by_chat) co_await send_pieces(client, api, std::move(pieces));
}

boost::asio::awaitable<void> send_reply(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string text, std::optional<std::int64_t> reply_to,
                                        std::optional<std::int64_t> thread_id, std::optional<std::string> reply_markup) {
    // What an earlier reply to this chat could not send goes first, so the chat reads in order.
    auto pieces = take_kept(api, chat_id);
    const auto texts = channels::split_text(text, TELEGRAM_TEXT_LIMIT);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SendMessage body;
        body.chat_id = chat_id;
        body.text = texts[i];
        body.parse_mode = "Markdown";
        body.message_thread_id = thread_id;
        if (i == 0 && reply_to) body.reply_parameters = "{\"message_id\":" + std::to_string(*reply_to) + "}";
        if (i + 1 == texts.size()) body.reply_markup = reply_markup;
        pieces.push_back(std::move(body));
    }
    co_await send_pieces(client, api, std::move(pieces));
}

boost::asio::awaitable<void> send_voice(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string audio) {
    const auto form = net::write_multipart({
        {"chat_id", std::to_string(chat_id), std::nullopt, std::nullopt},
        {"audio", std::move(audio), std::string("reply.mp3"), std::string("audio/mpeg")},
    });
    auto response = co_await client.post(api.method("sendAudio"), form.body, form.content_type);
    if (!response) {
        log::error(SEND_TARGET, "Telegram sendAudio error: {}", response.error().detail());
        co_return;
    }
    if (auto status = read_status(response->body); status && !status->ok)
        log::error(SEND_TARGET, "Telegram sendAudio failed: {}", status->description.value_or(""));
}

TypingIndicator::TypingIndicator(boost::asio::any_io_executor ex, const net::HttpClient& client, const BotApi& api,
                                 std::int64_t chat_id, std::optional<std::int64_t> thread_id, std::chrono::milliseconds every)
    : stop_(std::make_shared<std::stop_source>()) {
    nlohmann::json body = {{"action", "typing"}, {"chat_id", chat_id}};
    if (thread_id) body["message_thread_id"] = *thread_id;
    auto loop = [client, url = api.method("sendChatAction"), body = body.dump(), every,
                 stop = stop_->get_token()]() -> boost::asio::awaitable<void> {
        while (!stop.stop_requested()) {
            auto response = co_await client.post(url, body, "application/json");
            if (!response) log::debug(SEND_TARGET, "Telegram sendChatAction error: {}", response.error().detail());
            co_await core::sleep_for(every, stop);
        }
    };
    boost::asio::co_spawn(ex, std::move(loop), boost::asio::detached);
}

TypingIndicator::~TypingIndicator() { stop_->request_stop(); }

}  // namespace vellomar::gateway::bots::telegram
