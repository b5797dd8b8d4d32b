#include "gateway/bots/telegram/send.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/bots/telegram/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::bots::telegram {

namespace {

constexpr std::string_view SEND_TARGET = "vellomar_gateway::telegram";

enum class Retry { None, WithoutReplyParameters, WithoutParseMode };

// A Markdown refusal is worth one plain resend; a missing replied-to message one resend without
// the reference. Nothing else is resent.
Retry retry_for(std::string_view description, bool had_reply_parameters) {
    if (description.find("can't parse entities") != std::string_view::npos) return Retry::WithoutParseMode;
    if (!had_reply_parameters) return Retry::None;
    for (auto needle : {"message not found", "replied message not found", "Bad Request"})
        if (description.find(needle) != std::string_view::npos) return Retry::WithoutReplyParameters;
    return Retry::None;
}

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

}  // namespace

boost::asio::awaitable<void> send_reply(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string text, std::optional<std::int64_t> reply_to,
                                        std::optional<std::int64_t> thread_id, std::optional<std::string> reply_markup) {
    const auto pieces = channels::split_text(text, TELEGRAM_TEXT_LIMIT);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SendMessage body;
        body.chat_id = chat_id;
        body.text = pieces[i];
        body.parse_mode = "Markdown";
        body.message_thread_id = thread_id;
        if (i == 0 && reply_to) body.reply_parameters = "{\"message_id\":" + std::to_string(*reply_to) + "}";
        if (i + 1 == pieces.size()) body.reply_markup = reply_markup;

        auto first = co_await post_message(client, api, body);
        if (!first.answered) {
            log::error(SEND_TARGET, "Telegram send error: {}", first.error);
            continue;
        }
        if (!first.status || first.status->ok) continue;
        const auto description = first.status->description.value_or("");
        log::error(SEND_TARGET, "Telegram send failed: {}", description);
        const auto retry = retry_for(description, body.reply_parameters.has_value());
        if (retry == Retry::None) continue;
        if (retry == Retry::WithoutParseMode) {
            log::warn(SEND_TARGET, "Telegram: retrying without parse_mode");
            body.parse_mode.reset();
        } else {
            log::warn(SEND_TARGET, "Telegram: retrying without reply_parameters");
            body.reply_parameters.reset();
        }
        auto again = co_await post_message(client, api, body);
        if (!again.answered) log::error(SEND_TARGET, "Telegram retry error: {}", again.error);
        else if (again.status && !again.status->ok)
            log::error(SEND_TARGET, "Telegram retry also failed: {}", again.status->description.value_or(""));
    }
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
