#include "gateway/bots/telegram/poll.hpp"

#include "gateway/channels/telegram_sender.hpp"

#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/bots/telegram/commands.hpp"
#include "gateway/bots/media.hpp"
#include "gateway/bots/telegram/send.hpp"
#include "stores/channel_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::bots::telegram {

namespace {

constexpr std::string_view POLL_TARGET = "vellomar_gateway::telegram";
constexpr std::size_t LOG_TEXT_BYTES = 80;
constexpr std::size_t VOICE_EXCERPT_BYTES = 200;

std::string cut(std::string_view text, std::size_t bytes) { return std::string(core::truncate_bytes(text, bytes)); }

bool blank(std::string_view text) { return core::utf8::trim(text).empty(); }

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void set_state(const BotShared& shared, const std::string& label, bool connected, std::optional<std::string> error) {
    shared.status->set(label, connected, std::move(error));
}

// One attachment's download, save and reference; a failure is logged under `what` and skipped.
struct Attachment {
    std::string what;       // "photo", "document", "video", "sticker": the log lines' word
    std::string file_id;
    std::string file_name;  // empty: chosen from the bytes (photo, sticker)
    std::string display;    // empty: the file name
    std::optional<bots::MediaType> kind;  // absent: from the sniffed MIME type
};

boost::asio::awaitable<std::optional<std::string>> fetch_attachment(const net::HttpClient& client, const BotApi& api,
                                                                    const BotShared& shared, Attachment a) {
    auto bytes = co_await download_telegram_file(client, api, a.file_id);
    if (!bytes) {
        log::warn(POLL_TARGET, "Failed to download {}: {}", a.what, bytes.error());
        co_return std::nullopt;
    }
    const auto mime = bots::detect_mime(*bytes);
    if (a.file_name.empty()) a.file_name = fmt::format("{}.{}", a.what, bots::extension_from_mime(mime));
    if (a.display.empty()) a.display = a.file_name;
    const auto kind = a.kind.value_or(bots::MediaType::Image);
    auto saved = co_await bots::save_attachment_to_disk(shared.home, std::move(*bytes), a.file_name);
    if (!saved) {
        log::warn(POLL_TARGET, "Failed to save {}: {}", a.what, saved.error());
        co_return std::nullopt;
    }
    co_return format_attachment_ref(kind, a.display, *saved);
}

// The progress notices of one turn: the first at once, then at most one per interval, each
// sent from a task of its own so the turn never waits on Telegram.
model::ProgressCallback progress_sender(boost::asio::any_io_executor ex, const net::HttpClient& client,
                                                const BotApi& api, const BotShared& shared, std::int64_t chat_id,
                                                std::optional<std::int64_t> thread_id) {
    struct Throttle {
        std::mutex mu;
        core::MonoTime last;
    };
    auto throttle = std::make_shared<Throttle>();
    const auto now = shared.clock();
    throttle->last = now.time_since_epoch() >= std::chrono::seconds(60) ? now - std::chrono::seconds(60) : core::MonoTime{};
    auto notify = [ex, client, api, clock = shared.clock, every = shared.timing.progress_every, chat_id, thread_id,
                   throttle](model::ProgressEvent event) {
        {
            std::lock_guard lock(throttle->mu);
            const auto at = clock();
            if (at - throttle->last < every) return;
            throttle->last = at;
        }
        auto send = [client, api, chat_id, thread_id, text = event.to_display()]() -> boost::asio::awaitable<void> {
            co_await send_reply(client, api, chat_id, text, std::nullopt, thread_id, std::nullopt);
        };
        boost::asio::co_spawn(ex, std::move(send), boost::asio::detached);
    };
    return std::make_shared<const std::function<void(model::ProgressEvent)>>(std::move(notify));
}

// The reply is kept before `claim` counts its message as answered (the claim runs inside the
// send, once the pieces are kept), so a death in between sends it after the restart.
boost::asio::awaitable<void> deliver(const net::HttpClient& client, const BotApi& api, const BotShared& shared,
                                     const TgMessage& message, std::string reply, bots::Claim claim) {
    const auto chat_id = message.chat.id;
    const auto buttons = channels::telegram_conversation_buttons().dump();
    if (!shared.voice_chats->contains(telegram_voice_key(chat_id))) {
        co_await send_reply(client, api, chat_id, std::move(reply), message.message_id, message.message_thread_id, buttons, std::move(claim));
        co_return;
    }
    std::expected<std::string, std::string> audio = std::unexpected(std::string("speech is not part of this build"));
    if (shared.speak) audio = co_await shared.speak(reply);
    if (!audio) {
        log::warn(POLL_TARGET, "TTS synthesis failed, falling back to text: {}", audio.error());
        co_await send_reply(client, api, chat_id, std::move(reply), message.message_id, message.message_thread_id, buttons, std::move(claim));
        co_return;
    }
    // Speech is not kept: its message counts as answered as it goes.
    if (claim) co_await claim();
    co_await send_voice(client, api, chat_id, std::move(*audio));
    if (reply.size() > VOICE_EXCERPT_BYTES) {
        co_await send_reply(client, api, chat_id, fmt::format("\xF0\x9F\x93\x9D {}", cut(reply, VOICE_EXCERPT_BYTES)),
                            message.message_id, message.message_thread_id, std::nullopt);
    }
}

}  // namespace

bool is_bot_mentioned(std::string_view text, const std::vector<TgEntity>& entities, std::string_view bot_username) {
    if (bot_username.empty()) return false;
    const auto mention = fmt::format("@{}", bot_username);
    if (core::utf8::ascii_lower(text).find(core::utf8::ascii_lower(mention)) != std::string::npos) return true;
    // Entity offsets count UTF-16 code units: map each character to where it starts in them.
    const auto chars = core::utf8::code_points(text);
    std::vector<std::uint64_t> starts;
    starts.reserve(chars.size() + 1);
    std::uint64_t units = 0;
    for (const char32_t c : chars) {
        starts.push_back(units);
        units += c >= 0x10000 ? 2 : 1;
    }
    starts.push_back(units);
    for (const auto& e : entities) {
        if (e.type != "mention") continue;
        if (e.length > UINT64_MAX - e.offset) continue;
        const auto end = e.offset + e.length;
        if (end > units) continue;
        const auto first = std::lower_bound(starts.begin(), starts.end(), e.offset);
        const auto last = std::lower_bound(starts.begin(), starts.end(), end);
        // A span that splits a surrogate pair is not text.
        if (first == starts.end() || *first != e.offset || last == starts.end() || *last != end) continue;
        std::string span;
        for (auto i = first - starts.begin(); i < last - starts.begin(); ++i)
            core::utf8::append(span, chars[static_cast<std::size_t>(i)]);
        if (core::utf8::iequals_ascii(span, mention)) return true;
    }
    return false;
}

std::string strip_bot_mention(std::string_view text, std::string_view bot_username) {
    if (bot_username.empty()) return std::string(text);
    const auto mention = fmt::format("@{}", bot_username);
    std::string out(text);
    for (auto at = out.find(mention); at != std::string::npos; at = out.find(mention, at)) out.erase(at, mention.size());
    return std::string(core::utf8::trim(out));
}

boost::asio::awaitable<std::string> get_bot_username(const net::HttpClient& client, const BotApi& api) {
    auto response = co_await client.get(api.method("getMe"));
    if (!response) co_return std::string();
    auto me = read_get_me(response->body);
    if (!me || !me->result || !me->result->username) co_return std::string();
    co_return *me->result->username;
}

namespace {

// A press of a question's yes or no button answers the question that chat's user is waiting on;
// a press by anyone else, or in another chat, finds no question under its key and does nothing.
// Every press is answered, a button this bot does not act on too: Telegram shows a spinner on
// the button until it is.
boost::asio::awaitable<void> answer_button_press(const net::HttpClient& client, const BotApi& api, channels::ConfirmationRegistry& confirmations,
                                                 const TgCallbackQuery& press) {
    const auto data = press.data.value_or("");
    const bool confirmation = data == channels::TELEGRAM_CONFIRM_YES || data == channels::TELEGRAM_CONFIRM_NO;
    if (confirmation && press.from && press.message) {
        const auto key = channels::telegram_confirmation_key(std::to_string(press.message->chat.id), std::to_string(press.from->id));
        const bool waiting = confirmations.answer(key, data == channels::TELEGRAM_CONFIRM_YES);
        log::emit(log::Level::Info, POLL_TARGET, "Telegram confirmation button pressed",
                  {{"chat", std::to_string(press.message->chat.id)}, {"answered", waiting ? "true" : "false"}});
    }
    // Ends the button's spinner; the outcome does not matter.
    net::ClientRequest ack("POST", api.method("answerCallbackQuery"));
    ack.headers.emplace_back("Content-Type", "application/json");
    ack.body = nlohmann::json{{"callback_query_id", press.id}}.dump();
    (void)co_await client.request(std::move(ack));
}

}  // namespace

// Button presses come only to a bot that asks for them; without them no question is answered.
std::string get_updates_url(const BotApi& api, std::int64_t offset, int long_poll_secs) {
    return fmt::format("{}?offset={}&timeout={}&allowed_updates=%5B%22message%22%2C%22callback_query%22%5D",
                       api.method("getUpdates"), offset, long_poll_secs);
}

namespace {

// Whether the bot answers the message at all: a group's mention rule and the allow-list.
boost::asio::awaitable<bool> answers(const BotIdentity& bot, const BotShared& shared, const std::string& bot_username,
                                     const TgMessage& message) {
    const auto chat_id_text = std::to_string(message.chat.id);
    const auto type = message.chat.type.value_or("private");
    const bool is_group = type == "group" || type == "supergroup";
    bool mention_only = bot.agent_id.has_value();
    if (shared.settings)
        mention_only = co_await shared.settings->get_bool("telegram", chat_id_text, core::SETTING_MENTION_ONLY, bot.agent_id.has_value());
    const auto text = message.text.value_or("");
    const bool mentioned = is_bot_mentioned(text, message.entities, bot_username);
    const bool is_command = !text.empty() && text.front() == '/';
    if (is_group && mention_only && !mentioned && !is_command) co_return false;
    // Private chats answer to the same allow-list as groups: an empty list lets everyone in.
    if (shared.settings && !co_await shared.settings->is_channel_allowed("telegram", "global", chat_id_text)) co_return false;
    co_return true;
}

// The safety word a message is, when the bot answers it: those go beside the chat's queue.
boost::asio::awaitable<std::optional<security::SafetyAction>> word_of(const BotIdentity& bot, const BotShared& shared,
                                                                      const std::string& bot_username, const TgMessage& message) {
    if (!shared.word_of || !message.text) co_return std::nullopt;
    const auto word = shared.word_of(strip_bot_mention(*message.text, bot_username));
    if (!word || !co_await answers(bot, shared, bot_username, message)) co_return std::nullopt;
    co_return word;
}

}  // namespace

boost::asio::awaitable<void> handle_message(const net::HttpClient& client, const BotIdentity& bot,
                                            const BotShared& shared, const std::string& bot_username, TgMessage message,
                                            bots::Claim claim, std::optional<security::SafetyAction> word) {
    const auto& api = bot.api;
    const auto chat_id = message.chat.id;
    const auto chat_id_text = std::to_string(chat_id);
    const auto sender_label = message.from && message.from->first_name ? *message.from->first_name : std::string("someone");
    const auto sender_id_text = message.from ? std::to_string(message.from->id) : std::string();
    const auto thread_id = message.message_thread_id;

    if (!co_await answers(bot, shared, bot_username, message)) co_return;
    const auto text = message.text.value_or("");
    const bool is_command = !text.empty() && text.front() == '/';

    if (is_command) {
        CommandCall call{chat_id, thread_id, text, chat_id_text, sender_id_text, bot.agent_id, bot_username};
        co_await handle_command(client, api, shared, std::move(call));
        co_return;
    }

    std::string message_text;
    if (message.text) {
        message_text = strip_bot_mention(text, bot_username);
    } else if (message.voice || message.audio) {
        const bool voice = message.voice.has_value();
        if (voice) log::info(POLL_TARGET, "\xF0\x9F\x8E\x99 Telegram [{}]: voice message", sender_label);
        else log::info(POLL_TARGET, "\xF0\x9F\x8E\xB5 Telegram [{}]: audio message", sender_label);
        auto transcript = co_await transcribe_voice(client, api, voice ? message.voice->file_id : message.audio->file_id);
        if (!transcript) {
            const std::string_view what = voice ? "Voice" : "Audio";
            log::warn(POLL_TARGET, "{} transcription failed: {}", what, transcript.error());
            co_await send_reply(client, api, chat_id,
                                fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F {} transcription failed \xE2\x80\x94 please try again", what),
                                message.message_id, thread_id, std::nullopt);
            co_return;
        }
        if (voice)
            log::info(POLL_TARGET, "\xF0\x9F\x8E\x99 Telegram [{}] transcribed: {}", sender_label, cut(*transcript, LOG_TEXT_BYTES));
        message_text = std::move(*transcript);
    } else {
        message_text = message.caption.value_or("");
    }

    std::vector<std::string> refs;
    // Named before the co_await: g++ 12 destroys an aggregate made inside one twice.
    auto add = [&](Attachment a) -> boost::asio::awaitable<void> {
        auto ref = co_await fetch_attachment(client, api, shared, std::move(a));
        if (ref) refs.push_back(std::move(*ref));
    };
    if (!message.photo.empty()) {
        log::info(POLL_TARGET, "\xF0\x9F\x96\xBC\xEF\xB8\x8F Telegram [{}]: photo attachment", sender_label);
        Attachment photo{"photo", message.photo.back().file_id, "", "", bots::MediaType::Image};
        co_await add(std::move(photo));
    }
    if (message.document) {
        log::info(POLL_TARGET, "\xF0\x9F\x93\x8E Telegram [{}]: document attachment", sender_label);
        const auto name = message.document->file_name.value_or("document");
        const auto kind = bots::media_type_from_mime(message.document->mime_type.value_or("application/octet-stream"));
        Attachment document{"document", message.document->file_id, name, name, kind};
        co_await add(std::move(document));
    }
    if (message.video) {
        log::info(POLL_TARGET, "\xF0\x9F\x8E\xAC Telegram [{}]: video attachment", sender_label);
        const auto name = fmt::format("video.{}", bots::extension_from_mime(message.video->mime_type.value_or("video/mp4")));
        Attachment video{"video", message.video->file_id, name, name, bots::MediaType::Video};
        co_await add(std::move(video));
    }
    if (message.sticker) {
        const auto sticker_label = message.sticker->emoji.value_or("sticker");
        log::info(POLL_TARGET, "\xF0\x9F\x8F\xB7\xEF\xB8\x8F Telegram [{}]: sticker {}", sender_label, sticker_label);
        Attachment sticker{"sticker", message.sticker->file_id, "", fmt::format("sticker {}", sticker_label),
                           bots::MediaType::Image};
        co_await add(std::move(sticker));
    }

    std::string composed = message_text;
    if (!refs.empty()) {
        std::string joined;
        for (const auto& r : refs) joined += (joined.empty() ? "" : "\n") + r;
        composed = blank(message_text) ? joined : fmt::format("{}\n\n{}", message_text, joined);
    }
    if (blank(composed)) co_return;
    log::info(POLL_TARGET, "\xF0\x9F\x93\xA9 Telegram [{}]: {}", sender_label, cut(composed, LOG_TEXT_BYTES));

    const auto ex = co_await boost::asio::this_coro::executor;
    auto progress = progress_sender(ex, client, api, shared, chat_id, thread_id);
    std::string reply;
    {
        TypingIndicator typing(ex, client, api, chat_id, thread_id, shared.timing.typing_every);
        if (word && shared.word_answer)
            reply = co_await shared.word_answer(*word, std::move(composed), telegram_session_id(chat_id, thread_id), sender_id_text,
                                                bot.agent_id);
        else
            reply = co_await shared.reply(std::move(composed), telegram_session_id(chat_id, thread_id), sender_id_text,
                                          bot.agent_id, std::move(progress));
    }
    // A stopped turn, or one whose gates had nothing to say: the chat was told what it needs.
    if (blank(reply)) {
        log::emit(log::Level::Debug, POLL_TARGET, "Telegram: reply is empty \xE2\x80\x94 skipping send", {{"chat_id", chat_id_text}});
        co_return;
    }
    co_await deliver(client, api, shared, message, std::move(reply), std::move(claim));
}

boost::asio::awaitable<void> poll_loop(std::shared_ptr<const net::HttpClient> client, BotIdentity bot,
                                       std::shared_ptr<const BotShared> shared) {
    log::info(POLL_TARGET, "Telegram polling started");
    const auto bot_username = co_await get_bot_username(*client, bot.api);
    bool first = true;
    std::shared_ptr<bots::ChatIntake> intake;
    if (shared->intakes) {
        intake = shared->intakes->get(bot.label, &first);
    } else {
        auto spawn = [ex = co_await boost::asio::this_coro::executor](std::function<boost::asio::awaitable<void>()> body) {
            boost::asio::co_spawn(ex, std::move(body), boost::asio::detached);
        };
        intake = std::make_shared<bots::ChatIntake>(bot.label, nullptr, bots::ChatQueue::make(spawn, bots::DEFAULT_MAX_CONCURRENT_TURNS));
    }
    auto turn = [client, bot, shared, bot_username](TgMessage message,
                                                    std::optional<security::SafetyAction> word = std::nullopt) -> bots::IntakeJob {
        return [client, bot, shared, bot_username, message = std::move(message), word](bots::Claim claim) {
            return handle_message(*client, bot, *shared, bot_username, message, std::move(claim), word);
        };
    };
    // The one notice for what a stop word dropped, sent to the chat and thread it came from.
    auto notify_of = [client, api = bot.api](const TgMessage& message) -> bots::Notify {
        return [client, api, chat = message.chat.id, thread = message.message_thread_id](std::string notice) {
            return send_reply(*client, api, chat, std::move(notice), std::nullopt, thread, std::nullopt);
        };
    };
    // Replies an earlier run could not send go out once the service answers.
    co_await core::on_blocking_pool([&api = bot.api] { load_kept_replies(api); });
    // What an earlier run took in and never answered goes first, once per run of the gateway.
    if (first) {
        co_await intake->recover([&](const bots::InboxEntry& entry) -> std::optional<bots::IntakeJob> {
            auto update = read_update(entry.payload);
            if (!update || !update->message) return std::nullopt;
            return turn(std::move(*update->message));
        });
    }
    std::int64_t offset = 0;
    std::uint32_t consecutive_errors = 0;
    // One connection carries poll after poll while the API keeps it open: an idle bot then costs
    // a request every long poll, not a connect as well.
    const auto connection = net::make_kept_connection();
    for (;;) {
        net::ClientRequest request("GET", get_updates_url(bot.api, offset, shared->timing.long_poll_secs));
        request.timeout = shared->timing.request_timeout;
        request.keep_alive = connection;
        auto response = co_await client->request(std::move(request));
        // An aborted poller ends here rather than reporting its cut request as a failure.
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
            co_return;
        if (!response) {
            ++consecutive_errors;
            // The client's text names the host only, never the path that holds the token.
            const auto why = response.error().detail();
            log::warn(POLL_TARGET, "Telegram poll error: {}", why);
            set_state(*shared, bot.label, false, why);
            co_await pause(shared->timing.transport_pause);
            continue;
        }
        auto batch = read_updates(response->body);
        if (!batch) {
            ++consecutive_errors;
            log::warn(POLL_TARGET, "Telegram [{}] parse error: {}", bot.label, batch.error());
            set_state(*shared, bot.label, false, batch.error());
            co_await pause(shared->timing.transport_pause);
            continue;
        }
        if (!batch->ok) {
            ++consecutive_errors;
            const auto description = batch->description.value_or("");
            log::warn(POLL_TARGET, "Telegram [{}] API error: {}", bot.label, description);
            set_state(*shared, bot.label, false, description);
            co_await pause(shared->timing.api_pause);
            continue;
        }
        if (consecutive_errors > 0)
            log::info(POLL_TARGET, "Telegram [{}] polling recovered after {} errors", bot.label, consecutive_errors);
        consecutive_errors = 0;
        set_state(*shared, bot.label, true, std::nullopt);
        // The service answers again: replies that got no answer earlier go out now, beside the poll.
        if (has_kept_replies(bot.api)) {
            auto flush = [client, api = bot.api]() -> boost::asio::awaitable<void> { co_await send_kept_replies(*client, api); };
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(flush), boost::asio::detached);
        }
        // An update that cannot be read is confirmed like any other, so it is never fetched again.
        for (const auto& skipped : batch->skipped)
            log::warn(POLL_TARGET, "Telegram [{}] skipped an unreadable update {}: {}", bot.label,
                      skipped.update_id ? std::to_string(*skipped.update_id) : std::string("(no id)"), skipped.error);
        if (batch->last_update_id) offset = std::max(offset, *batch->last_update_id + 1);
        std::vector<bots::ChatIntake::Update> taken;
        for (auto& read : batch->updates) {
            if (read.update.callback_query) co_await answer_button_press(*client, bot.api, *shared->confirmations, *read.update.callback_query);
            if (!read.update.message) continue;
            auto chat = std::to_string(read.update.message->chat.id);
            auto session = telegram_session_id(read.update.message->chat.id, read.update.message->message_thread_id);
            const auto word = co_await word_of(bot, *shared, bot_username, *read.update.message);
            if (!word) {
                taken.push_back({std::to_string(read.update.update_id), std::move(chat), std::move(read.text),
                                 turn(std::move(*read.update.message)), std::move(session)});
                continue;
            }
            // A safety word's answer, then the one notice for what a stop dropped.
            auto notify = notify_of(*read.update.message);
            taken.push_back(bots::word_update(std::to_string(read.update.update_id), std::move(chat), std::move(read.text),
                                              turn(std::move(*read.update.message), word), std::move(session), bots::word_kind(word),
                                              std::move(notify)));
        }
        const auto count = taken.size();
        const auto fresh = co_await intake->take(std::move(taken));
        if (const auto repeated = count - static_cast<std::size_t>(std::count(fresh.begin(), fresh.end(), true)); repeated > 0)
            log::info(POLL_TARGET, "Telegram [{}] {} update(s) taken in before; not answered again", bot.label, repeated);
    }
}

}  // namespace vellomar::gateway::bots::telegram
