/*
 * Turns one Discord message into one answer. message_word looks for a safety word ahead of the
 * turn, and handle_message_create does the rest: it checks that the bot answers at all, builds the
 * text, may open a thread, runs the reply turn under a typing indicator with progress edits, and
 * sends the result. Typing, progress, deletion and the thread notice run as detached coroutines,
 * so the reply does not wait for them. They share small state objects by shared_ptr and take
 * copies of the token and addresses, as they can outlive the handler. Ids taken from Discord must
 * be snowflakes before they enter a request path.
 */
#include "gateway/bots/discord/handlers.hpp"

#include "agent/agent_registry.hpp"
#include "core/chat_services.hpp"
#include "core/computer_use_registry.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/discord/wire.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/protocol.hpp"
#include "stores/channel_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace vellomar::gateway::bots::discord {

namespace {

namespace asio = boost::asio;

constexpr std::string_view DISCORD_MESSAGE_TARGET = "vellomar_gateway::discord_message";
// Room for the three dots thread_name adds: 97 + 3 makes 100 characters at most.
constexpr std::size_t THREAD_NAME_CHARS = 97;

// Gives the fallback when obj is no object, the key is missing or its value is no string. An id
// sent as a number therefore reads as empty.
std::string text_at(const nlohmann::json& obj, const char* key, std::string fallback = {}) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Text of nothing but whitespace gives an empty string. For " hi " the first kept position is 1
// and the last 2, so the length is 2 - 1 + 1 = 2.
std::string trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

net::ClientRequest json_request(std::string method, std::string url, std::string_view token, const nlohmann::json& body) {
    auto req = bot_request(std::move(method), std::move(url), token);
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
    return req;
}

std::optional<std::string> id_of(std::string_view body) {
    // With exceptions off, a body that is not JSON comes back as discarded instead of throwing.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto id = text_at(doc, "id");
    // A returned id goes into later paths: only a snowflake is kept.
    if (!is_snowflake(id)) return std::nullopt;
    return id;
}

nlohmann::json reply_reference(const std::string& message_id, const std::string& channel_id) {
    // With fail_if_not_exists false, Discord still posts the reply when the message it refers to
    // has been deleted meanwhile.
    return {{"message_id", message_id}, {"channel_id", channel_id}, {"fail_if_not_exists", false}};
}

// The typing indicator of one message; the guard's drop ends it even while it sleeps.
struct TypingState {
    // The timer is built from the strand, so strand must stay declared before timer: members are
    // initialised in declaration order.
    explicit TypingState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::atomic<bool> on{true};
};

// Stops the indicator on every way out of the handler, a thrown exception included. It cannot be
// copied, since the first copy to go would end the typing for the others.
class TypingGuard {
public:
    explicit TypingGuard(std::shared_ptr<TypingState> state) : state_(std::move(state)) {}
    TypingGuard(const TypingGuard&) = delete;
    TypingGuard& operator=(const TypingGuard&) = delete;
    ~TypingGuard() { stop(); }
    void stop() {
        if (!state_) return;
        // The flag goes down before the cancel, so the woken task sees it at its loop check and
        // ends. The cancel is posted to the strand because a timer may not be touched from two
        // threads at once; the captured copy keeps the state alive until then. After the reset a
        // second stop() does nothing.
        state_->on = false;
        asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
        state_.reset();
    }

private:
    std::shared_ptr<TypingState> state_;
};

// Must be spawned on the state's strand. Nothing suspends between the check of on after the
// request and the start of the wait, so a posted cancel runs either before that check or once the
// wait is there to be cancelled.
asio::awaitable<void> typing_task(std::shared_ptr<TypingState> state, std::shared_ptr<const net::HttpClient> http,
                                  std::string url, std::string token, std::chrono::milliseconds every) {
    int transport_failures = 0;
    while (state->on) {
        auto answer = co_await http->request(bot_request("POST", url, token));
        // The guard may have gone while the request was out; leaving here avoids one more sleep.
        if (!state->on) co_return;
        if (!answer) {
            // Counts failures in a row: two failures, an answer, then two more keep the task
            // going. Any HTTP answer except 429 resets the count, error statuses included.
            if (++transport_failures >= 3) co_return;
        } else if (answer->status == 429) {
            log::warn(DISCORD_MESSAGE_TARGET, "Discord typing rate limited, stopping indicator");
            co_return;
        } else {
            transport_failures = 0;
        }
        state->timer.expires_after(every);
        // as_tuple turns the cancel into a returned error code; without it the wait would throw.
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Shared by the progress callback, the tasks it spawns and the handler, which may run on different
// threads; mu guards both fields.
struct ProgressState {
    std::mutex mu;
    std::optional<core::MonoTime> last_shown;
    std::optional<std::string> message_id;
};

// The first progress text is posted as a new message and its id kept; later ones edit that
// message. The lock is held only to read or store the id, not over a request. When the post fails
// or returns no usable id, message_id stays empty and the next event posts again.
asio::awaitable<void> progress_task(std::shared_ptr<ProgressState> state, std::shared_ptr<const net::HttpClient> http,
                                    std::string api_base, std::string token, std::string channel_id, std::string text) {
    std::optional<std::string> id;
    {
        std::lock_guard lock(state->mu);
        id = state->message_id;
    }
    const nlohmann::json body = {{"content", text}};
    if (id) {
        (void)co_await http->request(
            json_request("PATCH", fmt::format("{}/channels/{}/messages/{}", api_base, channel_id, *id), token, body));
        co_return;
    }
    auto answer =
        co_await http->request(json_request("POST", fmt::format("{}/channels/{}/messages", api_base, channel_id), token, body));
    if (!answer) co_return;
    if (auto posted = id_of(answer->body)) {
        std::lock_guard lock(state->mu);
        state->message_id = std::move(posted);
    }
}

asio::awaitable<void> delete_task(std::shared_ptr<const net::HttpClient> http, std::string url, std::string token) {
    (void)co_await http->request(bot_request("DELETE", std::move(url), token));
}

// Posts the notice as a reply to the user's message, waits out its lifetime and deletes it.
// Without a usable id in the answer there is nothing to delete, so the task ends early.
asio::awaitable<void> thread_notice_task(std::shared_ptr<const net::HttpClient> http, std::string api_base, std::string token,
                                         std::string channel_id, std::string message_id, std::chrono::milliseconds lifetime) {
    const nlohmann::json body = {{"content", THREAD_NOTICE}, {"message_reference", reply_reference(message_id, channel_id)}};
    auto answer =
        co_await http->request(json_request("POST", fmt::format("{}/channels/{}/messages", api_base, channel_id), token, body));
    if (!answer) co_return;
    auto notice = id_of(answer->body);
    if (!notice) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await http->request(
        bot_request("DELETE", fmt::format("{}/channels/{}/messages/{}", api_base, channel_id, *notice), token));
}

// Does nothing when no broadcast is bound. http_status is null when the failure came without an
// HTTP status.
void publish_send_failed(const HandlerShared& shared, const DiscordSendError& err) {
    if (!shared.events) return;
    nlohmann::json payload = {
        {"channel", "discord"},
        {"target_channel_id", err.channel_id},
        {"http_status", err.status ? nlohmann::json(*err.status) : nlohmann::json(nullptr)},
        {"error", err.detail},
        {"timestamp", core::to_rfc3339(core::now_utc())},
    };
    try {
        shared.events->publish(server::WsFrame::event("channels.send_failed", std::move(payload)).encode());
    } catch (const std::exception&) {
        // A frame that cannot be written is dropped; the warning above already names the failure.
    }
}

// Any one sign is enough: a thread channel type, or a "thread" or "position" field. The result
// decides both the session id and whether a new thread may be opened.
bool in_thread(const nlohmann::json& message) {
    if (auto it = message.find("channel_type"); it != message.end() && is_thread_channel_type(*it)) return true;
    return message.contains("thread") || message.contains("position");
}

bool mentions_bot(const nlohmann::json& message, std::string_view bot_user_id) {
    auto it = message.find("mentions");
    if (it == message.end() || !it->is_array()) return false;
    for (const auto& m : *it)
        if (text_at(m, "id") == bot_user_id && !bot_user_id.empty()) return true;
    return false;
}

}  // namespace

// Removes both written forms of a mention: for id 5, "<@5> hi" and "<@!5> hi" both become "hi".
std::string strip_bot_mention(std::string_view text, std::string_view bot_user_id) {
    std::string out(text);
    if (!bot_user_id.empty()) {
        for (const auto& needle : {fmt::format("<@{}>", bot_user_id), fmt::format("<@!{}>", bot_user_id)}) {
            // After an erase the rest of the text has moved down to at, so the search goes on from
            // the same position.
            for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) out.erase(at, needle.size());
        }
    }
    return trim(out);
}

// Counts code points, not bytes, so a multi-byte character is not cut in half. 97 printable
// characters are kept as they are; a 98th makes the function return the first 97 and "...".
std::string thread_name(std::string_view text) {
    std::string name;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = core::utf8::next(text, i);
        // Control characters, line breaks among them, are dropped and do not count towards the
        // limit.
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
        if (chars == THREAD_NAME_CHARS) return name + "...";
        name.append(text.substr(at, i - at));
        ++chars;
    }
    return name;
}

// One Markdown link for each attachment with a string url; others are skipped. A file "a.png" of
// type "image/png" gives "[Attached image: a.png](url)"; without a content type it is listed as a
// file.
std::vector<std::string> attachment_lines(const nlohmann::json& attachments) {
    std::vector<std::string> lines;
    if (!attachments.is_array()) return lines;
    for (const auto& a : attachments) {
        if (!a.is_object() || !a.contains("url") || !a["url"].is_string()) continue;
        const auto url = a["url"].get<std::string>();
        const auto name = text_at(a, "filename", "file");
        const auto type = text_at(a, "content_type");
        lines.push_back(type.starts_with("image/") ? fmt::format("[Attached image: {}]({})", name, url)
                                                   : fmt::format("[Attached file: {}]({})", name, url));
    }
    return lines;
}

// Only the integers 11 and 12 count; the string "11" or a missing type is no thread.
bool is_thread_channel_type(const nlohmann::json& type) {
    if (!type.is_number_integer()) return false;
    const auto t = type.get<std::int64_t>();
    return t == 11 || t == 12;
}

std::string discord_session_id(std::string_view channel_id, bool thread) {
    static constexpr const core::ChatServiceFacts* DISCORD = core::chat_service("discord");
    // Fails the build, not a running bot, if the service table loses Discord or changes how its
    // threads map to sessions. The null check also covers the dereferences below.
    static_assert(DISCORD && DISCORD->thread_sessions == core::ThreadSessions::OwnChannel);
    // A thread has a channel id of its own, which is all its session needs, so the parent argument
    // stays empty.
    return thread ? core::thread_session_id(*DISCORD, {}, channel_id) : fmt::format("{}:{}", DISCORD->type, channel_id);
}

std::string message_session_id(const nlohmann::json& message) {
    return discord_session_id(text_at(message, "channel_id"), in_thread(message));
}

// Returns nothing on a transport failure, an error status or an answer without a valid id. The
// caller then replies in the channel itself, so a failed thread does not cost the answer.
asio::awaitable<std::optional<std::string>> create_thread(const net::HttpClient& http, std::string api_base, std::string token,
                                                          std::string channel_id, std::string message_id, std::string text) {
    const nlohmann::json body = {{"name", thread_name(text)}, {"auto_archive_duration", 1440}};
    auto answer = co_await http.request(json_request(
        "POST", fmt::format("{}/channels/{}/messages/{}/threads", api_base, channel_id, message_id), token, body));
    if (!answer) co_return std::nullopt;
    if (answer->ok()) {
        auto id = id_of(answer->body);
        if (id) log::info(DISCORD_MESSAGE_TARGET, "Discord: created thread {}", *id);
        co_return id;
    }
    log::warn(DISCORD_MESSAGE_TARGET, "Discord: failed to create thread ({}): {}", status_text(answer->status),
              body_excerpt(answer->body));
    co_return std::nullopt;
}

namespace {

// Whether the bot answers the message at all: not its own or another bot's, with text or files,
// ids fit for request paths, a guild's mention rule and the allow-list.
asio::awaitable<bool> answers(const BotSession& bot, const HandlerShared& shared, const nlohmann::json& message) {
    // The checks that need only the message come first; the settings are read once those have
    // passed.
    if (!message.is_object() || !bot.http) co_return false;
    const auto& author = message.contains("author") ? message["author"] : nlohmann::json();
    const std::string author_id = text_at(author, "id");
    const bool author_bot = author.is_object() && author.contains("bot") && author["bot"].is_boolean() && author["bot"].get<bool>();
    if (author_bot || author_id == bot.bot_user_id) co_return false;

    const std::string content = text_at(message, "content");
    // A message without text still counts when at least one attachment has a usable url.
    if (content.empty() && (!message.contains("attachments") || attachment_lines(message["attachments"]).empty())) co_return false;

    const std::string channel_id = text_at(message, "channel_id");
    const std::string guild_id = text_at(message, "guild_id");
    const std::string message_id = text_at(message, "id");
    // These ids go into request paths.
    if (!is_snowflake(channel_id) || !is_snowflake(message_id) || (!guild_id.empty() && !is_snowflake(guild_id))) {
        log::warn(DISCORD_MESSAGE_TARGET, "Discord [{}] dropped a message whose ids are not snowflakes", bot.label);
        co_return false;
    }
    auto& settings = *shared.settings;
    const bool guild = !guild_id.empty();
    if (guild) {
        // The last argument is the default for a guild without the setting: an agent's own bot
        // then waits for a mention, while the global bot answers without one.
        const bool mention_only = co_await settings.get_bool("discord", guild_id, core::SETTING_MENTION_ONLY, bot.agent_name.has_value());
        if (mention_only && !mentions_bot(message, bot.bot_user_id)) co_return false;
    }
    // A direct message has no mention-only mode, but the "dm" scope's allow-list restricts DMs.
    co_return co_await settings.is_channel_allowed("discord", guild ? guild_id : std::string("dm"), channel_id);
}

}  // namespace

// Looks for the word in the text without the mention, so "<@5> stop" is judged as "stop". The
// message is taken by reference and must outlive the await.
asio::awaitable<std::optional<security::SafetyAction>> message_word(const BotSession& bot, std::shared_ptr<const HandlerShared> shared,
                                                                    const nlohmann::json& message) {
    if (!shared->word_of || !message.is_object()) co_return std::nullopt;
    const auto word = shared->word_of(strip_bot_mention(text_at(message, "content"), bot.bot_user_id));
    // The order saves work: an ordinary message has no word and ends here without reading
    // settings. A word counts only in a message the bot would answer anyway.
    if (!word || !co_await answers(bot, *shared, message)) co_return std::nullopt;
    co_return word;
}

// The bot is taken by reference and must outlive this coroutine, while message and claim are its
// own. word holds the action found beforehand, or nothing for an ordinary turn.
asio::awaitable<void> handle_message_create(const BotSession& bot, std::shared_ptr<const HandlerShared> shared,
                                            nlohmann::json message, bots::Claim claim, std::optional<security::SafetyAction> word) {
    if (!co_await answers(bot, *shared, message)) co_return;
    const auto author = message.contains("author") ? message["author"] : nlohmann::json();
    const std::string author_id = text_at(author, "id");
    const std::string content = text_at(message, "content");
    const auto attachments = attachment_lines(message.contains("attachments") ? message["attachments"] : nlohmann::json());
    const std::string channel_id = text_at(message, "channel_id");
    const std::string guild_id = text_at(message, "guild_id");
    const std::string message_id = text_at(message, "id");
    const std::string user_name = text_at(author, "username", "someone");
    auto& settings = *shared->settings;
    const bool guild = !guild_id.empty();
    const std::string scope = guild ? guild_id : std::string("dm");

    std::string text = strip_bot_mention(content, bot.bot_user_id);
    if (!attachments.empty()) {
        std::string joined;
        for (const auto& l : attachments) joined += (joined.empty() ? "" : "\n") + l;
        // Files follow the text after a blank line; a message of files alone is just their lines.
        text = text.empty() ? joined : fmt::format("{}\n\n{}", text, joined);
    }
    text = trim(text);
    // A bare mention leaves no text and gets no answer.
    if (text.empty()) co_return;

    log::info(DISCORD_MESSAGE_TARGET, "📩 Discord [{}] (guild:{}): {}", user_name, guild_id, core::truncate_bytes(text, 80));

    // The default is on in guilds and off in direct messages. A thread is opened only in a guild,
    // whatever the "dm" scope says.
    const bool auto_thread = co_await settings.get_bool("discord", scope, core::SETTING_AUTO_THREAD, guild);
    const bool threaded_already = in_thread(message);
    std::optional<std::string> thread_id;
    if (guild && !threaded_already && auto_thread)
        thread_id = co_await create_thread(*bot.http, bot.api_base, bot.token, channel_id, message_id, text);
    // Typing, progress and the reply all go here, while the user's message and the thread notice
    // stay in channel_id.
    const std::string reply_channel = thread_id ? *thread_id : channel_id;

    auto ex = co_await asio::this_coro::executor;
    auto typing = std::make_shared<TypingState>(ex);
    asio::co_spawn(typing->strand,
                   typing_task(typing, bot.http, fmt::format("{}/channels/{}/typing", bot.api_base, reply_channel), bot.token,
                               shared->timing.typing_every),
                   asio::detached);
    // Created right after the spawn, so the early returns below end the typing as well.
    TypingGuard typing_guard(typing);

    // A thread just opened is not visible in the message, which still names the parent channel, so
    // its session id is built from the new thread's id.
    const std::string session_id = thread_id ? discord_session_id(*thread_id, true) : message_session_id(message);
    // The intake recorded the message under the session it was written in; a thread made for it
    // now answers in another, which must find the same record of a computer-use session begun.
    std::shared_ptr<void> origin_bound;
    // origin_bound is declared outside these ifs so that what bind returned is held through the
    // reply turn, until the handler returns.
    if (thread_id)
        if (auto origin = core::computer_use::update_origins().find(message_session_id(message)))
            origin_bound = core::computer_use::update_origins().bind(session_id, std::move(*origin));

    auto progress = std::make_shared<ProgressState>();
    // Called during the turn, so it only checks the time and spawns the request. Everything is
    // captured by value because a call may come from another thread.
    auto on_progress = [progress, shared, ex, http = bot.http, api_base = bot.api_base, token = bot.token,
                        reply_channel](model::ProgressEvent event) {
        {
            std::lock_guard lock(progress->mu);
            const auto now = shared->clock();
            // Events that come too soon are dropped, not put off: with an interval of 3 s, events
            // at 0, 1 and 4 s show the first and the last. The time is noted under the lock, so
            // two events at once cannot both pass.
            if (progress->last_shown && now - *progress->last_shown < shared->timing.progress_every) return;
            progress->last_shown = now;
        }
        asio::co_spawn(ex, progress_task(progress, http, api_base, token, reply_channel, event.to_display()), asio::detached);
    };
    auto progress_cb = std::make_shared<const std::function<void(model::ProgressEvent)>>(std::move(on_progress));

    std::optional<std::string> display_name;
    std::optional<std::string> agent = bot.agent_name;
    // Holding the registry by shared_ptr keeps it alive while the raw agent pointers below are
    // used. agents_now may supply a newer one; when it gives null, the shared one stays.
    auto agents = shared->registry;
    if (shared->agents_now)
        if (auto now = co_await shared->agents_now()) agents = std::move(now);
    if (agents) {
        if (const auto* main = agents->main_agent()) display_name = main->config.agent.display_name;
    }
    // The guild's /agent choice answers for the global bot while that agent is loaded.
    if (!agent && guild) {
        if (auto chosen = co_await settings.get("discord", guild_id, core::SETTING_AGENT_OVERRIDE); chosen && agents && agents->get(*chosen) != nullptr)
            agent = std::move(chosen);
    }

    // A word goes to word_answer only when that is bound; otherwise the message takes the ordinary
    // turn, which alone gets the progress callback.
    std::string reply = word && shared->word_answer ? co_await shared->word_answer(*word, text, session_id, author_id, agent)
                                                    : co_await shared->reply(text, session_id, author_id, agent, progress_cb);
    // Stopped before the send, so no new typing request starts while the reply goes out.
    typing_guard.stop();

    // A stopped turn, or one whose gates had nothing to say: the chat was told what it needs.
    if (trim(reply).empty()) {
        log::emit(log::Level::Debug, DISCORD_MESSAGE_TARGET, "Discord: reply is empty — skipping send", {{"channel_id", channel_id}});
        co_return;
    }

    nlohmann::json out =
        channels::to_discord_message(reply, display_name ? std::optional<std::string_view>(*display_name) : std::nullopt, false);
    // A reply reference is added only when answering in the message's own channel; in a new thread
    // the referenced message would be in another channel.
    if (!thread_id && out.is_object()) out["message_reference"] = reply_reference(message_id, channel_id);

    std::optional<std::string> progress_id;
    {
        std::lock_guard lock(progress->mu);
        // Takes the id out under the lock, since a progress task may be storing one at the same
        // moment. The progress message is then deleted in the background.
        progress_id = std::exchange(progress->message_id, std::nullopt);
    }
    if (progress_id)
        asio::co_spawn(ex,
                       delete_task(bot.http, fmt::format("{}/channels/{}/messages/{}", bot.api_base, reply_channel, *progress_id),
                                   bot.token),
                       asio::detached);

    // The claim may be empty. It completes before the send is tried, and a failed send does not
    // undo it here.
    if (claim) co_await claim();
    auto sent = co_await send_discord_message(*bot.http, bot.api_base, bot.token, reply_channel, out);
    // A failed delivery is logged and published to the gateway's listeners, not tried again here.
    if (!sent) {
        const auto& err = sent.error();
        log::emit(log::Level::Warn, DISCORD_MESSAGE_TARGET, fmt::format("Discord reply delivery failed: {}", err.to_string()),
                  {{"channel_id", err.channel_id}, {"status", err.status ? std::to_string(*err.status) : std::string("none")}});
        publish_send_failed(*shared, err);
    }
    // The answer went to the new thread, so the original channel gets a short-lived notice under
    // the user's message.
    if (thread_id)
        asio::co_spawn(ex,
                       thread_notice_task(bot.http, bot.api_base, bot.token, channel_id, message_id,
                                          shared->timing.notice_lifetime),
                       asio::detached);
}

}  // namespace vellomar::gateway::bots::discord
