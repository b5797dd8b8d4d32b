/*
 * Receives LINE's webhook calls and answers the messages in them. line_webhook_handler checks the
 * signature, parses the body, turns the events worth answering into intake updates and returns 200
 * once the intake has taken them. An update's job runs handle_event, which builds the prompt from
 * text and attachment, gets the answer from the agent or from the safety-word handler, and sends
 * it with the event's reply token, or as a push when that fails. Jobs, progress callbacks and
 * spawned pushes share ownership of one const LineState, so work under way keeps the state it
 * began with.
 */
#include "gateway/bots/line/line_webhook.hpp"

#include "agent/agent_registry.hpp"
#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/bots/line/line_attachments.hpp"
#include "stores/channel_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::bots::line {

namespace {

constexpr std::string_view LINE_TARGET = "vellomar_gateway::line";
constexpr std::size_t LOGGED_BODY_BYTES = 200;

using nlohmann::json;

// An empty value passes here; verify_signature then turns it down by its length.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

// Empty text counts as blank. Only ASCII whitespace is considered, so a text of Unicode spaces
// such as U+3000 is not blank.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

net::ClientHeaders bearer(const LineState& state) { return {{"Authorization", "Bearer " + state.channel_token}}; }

// A message id names a path segment of the content URL: anything but unreserved characters is
// escaped, so no id reaches another path.
std::string path_segment(std::string_view text) {
    std::string out;
    // The unsigned type matters: std::isalnum is undefined for negative values, and the format
    // must see one byte as two hex digits. "a/b" becomes "a%2Fb", and "%" itself becomes "%25".
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Other types, stickers for example, make answerable false, so the webhook drops them before the
// intake.
bool handled_message_type(std::string_view type) {
    return type == "text" || type == "image" || type == "video" || type == "audio" || type == "file";
}

// sent says only that an answer came back, not that LINE accepted the request; callers must also
// check status for 2xx. Until an answer arrives status stays 0.
struct PostOutcome {
    bool sent = false;        // the request reached LINE
    int status = 0;
    std::string error;        // when not sent
    std::string body_start;   // the answer cut to LOGGED_BODY_BYTES
};

// state and body are references used by a coroutine, so the caller has to keep both alive until it
// finishes. Unlike write_event, dump() here throws on invalid UTF-8, so the strings in body must
// be valid.
boost::asio::awaitable<PostOutcome> post_json(const LineState& state, std::string path, const json& body) {
    auto response = co_await state.client.post(state.api_base + path, body.dump(), "application/json", bearer(state));
    PostOutcome out;
    if (!response) {
        out.error = response.error().detail();
        co_return out;
    }
    out.sent = true;
    out.status = response->status;
    out.body_start = std::string(core::truncate_bytes(response->body, LOGGED_BODY_BYTES));
    co_return out;
}

// A code for which reason_phrase has nothing prints as the bare number.
std::string status_text(int status) {
    const auto reason = net::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

struct EventPlace {
    bool group_chat = false;
    std::string scope;      // groupId, else roomId, else "global"
    std::string sender_id;  // userId, else "unknown"
    std::string session_id;
    std::optional<std::string> chat_id;  // groupId, else roomId, else userId: where a push lands
};

// Decides who is speaking and where the answer goes. With groupId G and userId U the scope and
// chat are G and the session is "line:G", so a group's members share one conversation. With only
// userId U the scope is "global" and the session "line:U". With no source at all the session is
// "line:unknown" and chat_id stays empty, which leaves deliver nowhere to push.
EventPlace place_of(const LineEvent& event) {
    EventPlace p;
    const auto* source = event.source ? &*event.source : nullptr;
    const std::string type = source && source->type ? *source->type : "user";
    // Decided by the type alone: a source that carries a groupId but no type counts as a
    // one-to-one chat here.
    p.group_chat = type == "group" || type == "room";
    if (source && source->group_id) p.scope = *source->group_id;
    else if (source && source->room_id) p.scope = *source->room_id;
    else p.scope = "global";
    p.sender_id = source && source->user_id ? *source->user_id : "unknown";
    if (source && source->group_id) p.chat_id = *source->group_id;
    else if (source && source->room_id) p.chat_id = *source->room_id;
    else if (source && source->user_id) p.chat_id = *source->user_id;
    p.session_id = fmt::format("line:{}", p.chat_id ? *p.chat_id : p.sender_id);
    return p;
}

// The message's content as stored attachment reference, or none (nothing logged on a failed
// download: the user sees no answer rather than an error).
boost::asio::awaitable<std::optional<std::string>> attach_media(const LineState& state, const LineMessage& message,
                                                                const std::string& sender_id) {
    log::info(LINE_TARGET, "📩 LINE [{}]: {} message", sender_id, message.type);
    // A placeholder, as std::expected<std::string, ...> would otherwise start out as a successful
    // empty download; both branches below overwrite it or leave.
    std::expected<std::string, std::string> content = std::unexpected(std::string());
    const auto& provider = message.content_provider;
    if (provider && provider->type == "external" && provider->original_content_url) {
        const auto& url = *provider->original_content_url;
        // The sender names this address: only https, and only to a host on the public internet.
        if (!url.starts_with("https://")) co_return std::nullopt;
        // A check supplied in the state replaces is_public_address altogether; it is not applied
        // on top of it.
        auto allowed = state.content_address_allowed ? state.content_address_allowed : is_public_address;
        // No header is passed: the channel token must not go to a host that the message names.
        content = co_await download_url(state.client, url, std::nullopt, CONTENT_CAP_BYTES, std::move(allowed));
    } else {
        // message.id is dereferenced unchecked, so the caller must have tested it, as handle_event
        // does. An "external" provider without a URL also ends up here.
        const auto url = fmt::format("{}/v2/bot/message/{}/content", state.data_base, path_segment(*message.id));
        auto header = std::make_pair(std::string("Authorization"), "Bearer " + state.channel_token);
        content = co_await download_url(state.client, url, std::move(header), CONTENT_CAP_BYTES);
    }
    if (!content) {
        log::debug(LINE_TARGET, "LINE {} download failed: {}", message.type, content.error());
        co_return std::nullopt;
    }
    // Kind and extension follow the downloaded bytes, not LINE's message type. This has to happen
    // before the content is moved into save_attachment_to_disk.
    const auto mime = detect_mime(*content);
    const auto kind = media_type_from_mime(mime);
    const auto file_name = message.file_name ? *message.file_name : fmt::format("{}.{}", message.type, extension_from_mime(mime));
    auto stored = co_await save_attachment_to_disk(state.home, std::move(*content), file_name);
    if (!stored) {
        log::warn(LINE_TARGET, "Failed to save LINE {}: {}", message.type, stored.error());
        co_return std::nullopt;
    }
    co_return format_attachment_ref(kind, file_name, *stored);
}

// None when there is no registry or no main agent; the flex message is then built without a name.
std::optional<std::string> main_agent_name(const LineState& state) {
    if (!state.registry) return std::nullopt;
    const auto* main = state.registry->main_agent();
    if (main == nullptr) return std::nullopt;
    return main->config.agent.display_name;
}

// Relies on answerable for the reply token, which is dereferenced unchecked. The message is built
// once and used for both attempts; if both fail, the answer is lost and only the log tells.
boost::asio::awaitable<void> deliver(const LineState& state, const LineEvent& event, const EventPlace& place,
                                     const std::string& reply) {
    const auto name = main_agent_name(state);
    const auto message = channels::to_line_flex_message(reply, name ? std::optional<std::string_view>(*name) : std::nullopt);
    // LINE accepts a reply token once and for a limited time, so a long turn can outlast it. The
    // push needs only the chat's id.
    if (co_await send_reply_rich(state, *event.reply_token, message)) co_return;
    if (!place.chat_id) {
        log::warn(LINE_TARGET, "LINE: reply API failed and the event names no chat to push to — answer for {} lost",
                  place.sender_id);
        co_return;
    }
    // The push goes where the message came from: a group's answer stays in the group.
    log::warn(LINE_TARGET, "LINE: reply API failed — falling back to push API for {}", *place.chat_id);
    if (co_await push_message_rich(state, *place.chat_id, message))
        log::info(LINE_TARGET, "LINE: push fallback succeeded for {}", *place.chat_id);
}

// handle_event and deliver dereference message and reply_token on the strength of this check, so
// loosening it means adding checks there.
bool answerable(const LineEvent& event) {
    return event.type == "message" && event.message && event.reply_token && handled_message_type(event.message->type);
}

// Old and not a redelivery: a captured request sent again. The age of an event without a
// timestamp cannot be judged; its id rule still holds.
std::optional<std::chrono::seconds> stale_age(const LineState& state, const LineEvent& event) {
    if (!event.timestamp) return std::nullopt;
    if (event.delivery_context && event.delivery_context->is_redelivery.value_or(false)) return std::nullopt;
    const auto sent = std::chrono::system_clock::time_point(std::chrono::milliseconds(*event.timestamp));
    // Cut to whole seconds, so 1.9 s counts as 1 s. An event exactly at the limit is still
    // accepted.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.utc_now() - sent);
    if (age <= STALE_EVENT_AGE) return std::nullopt;
    return age;
}

// Whether the bot answers the event at all.
boost::asio::awaitable<bool> answers(const LineState& state, const LineEvent& event) {
    if (!answerable(event)) co_return false;
    // One-to-one chats obey the allow-list too: a bot owner who lists chats means only those.
    if (state.settings) {
        const auto place = place_of(event);
        // Groups and rooms are listed by their own id, one-to-one chats by the user's. Without
        // settings this whole block is skipped and each answerable event gets an answer.
        const auto chat = place.group_chat ? place.scope : place.sender_id;
        if (!co_await state.settings->is_channel_allowed("line", "global", chat)) co_return false;
        // Looked up per group, with false as the fallback. Turned on, it leaves the group's
        // messages unanswered.
        if (place.group_chat && co_await state.settings->get_bool("line", place.scope, core::SETTING_MENTION_ONLY, false)) co_return false;
    }
    co_return true;
}

// The safety word an event is, when the bot answers it: those go beside the chat's queue.
boost::asio::awaitable<std::optional<security::SafetyAction>> event_word(const LineState& state, const LineEvent& event) {
    // The word is looked up first, so the settings are consulted only for texts that are one. A
    // word from a chat that is not allowed gives none; it then goes in as an ordinary update, and
    // handle_event drops it.
    if (!state.word_of || !event.message || !event.message->text) co_return std::nullopt;
    const auto word = state.word_of(*event.message->text);
    if (!word || !co_await answers(state, event)) co_return std::nullopt;
    co_return word;
}

}  // namespace

// Runs as the intake's job, possibly well after the webhook call was answered. The parameters are
// taken by value so that the coroutine owns them across its suspensions.
boost::asio::awaitable<void> handle_event(std::shared_ptr<const LineState> state, LineEvent event, bots::Claim claim,
                                          std::optional<security::SafetyAction> word) {
    // Asked again for safety words, which event_word has already checked, and for the first time
    // for other events. Settings therefore apply as they stand when the job runs.
    if (!co_await answers(*state, event)) co_return;
    const auto& message = *event.message;
    const auto place = place_of(event);

    const std::string text = message.text ? *message.text : std::string();
    std::vector<std::string> refs;
    // A media message without an id cannot be fetched; with no text either, it ends at the blank
    // check below.
    if (message.type != "text" && message.id) {
        if (auto ref = co_await attach_media(*state, message, place.sender_id)) refs.push_back(std::move(*ref));
    }
    std::string composed = text;
    if (!refs.empty()) {
        std::string joined;
        for (const auto& r : refs) joined += (joined.empty() ? "" : "\n") + r;
        // Text "hi" with one reference R gives "hi", an empty line, then R; without text the
        // prompt is R alone.
        composed = is_blank(text) ? joined : text + "\n\n" + joined;
    }
    if (is_blank(composed)) co_return;
    log::info(LINE_TARGET, "📩 LINE [{}]: {}", place.sender_id, core::truncate_bytes(composed, 80));

    model::ProgressCallback progress;
    // Progress goes to the sender's own id even when the message came from a group, so the group
    // sees only the answer. Without a userId there is no progress callback.
    if (event.source && event.source->user_id) progress = progress_pusher(state, *event.source->user_id);
    // The safety-word branch fills only text, leaving agent_id at its default for restore. A word
    // without a word_answer handler is treated as an ordinary turn.
    LineTurn turn;
    if (word && state->word_answer)
        turn.text = co_await state->word_answer(*word, std::move(composed), place.session_id, place.sender_id, std::nullopt);
    else
        turn = co_await state->reply(std::move(composed), place.session_id, place.sender_id, std::move(progress));
    auto reply = state->restore ? state->restore(std::move(turn.text), turn.agent_id, place.session_id) : std::move(turn.text);
    // A stopped turn, or one whose gates had nothing to say: the chat was told what it needs.
    if (is_blank(reply)) {
        log::debug(LINE_TARGET, "LINE: reply is empty — skipping send for {}", place.sender_id);
        co_return;
    }
    // Awaited only once there is something to send, and before the send starts; the returns above
    // leave the claim uncalled.
    if (claim) co_await claim();
    co_await deliver(*state, event, place, reply);
}

// True only for a 2xx answer. On false, deliver falls back to a push, so a failure must not be
// reported as sent.
boost::asio::awaitable<bool> send_reply_rich(const LineState& state, std::string reply_token, const json& message) {
    // json::array is spelled out so that messages stays an array even with a single element.
    const json body{{"replyToken", std::move(reply_token)}, {"messages", json::array({message})}};
    const auto out = co_await post_json(state, "/message/reply", body);
    if (!out.sent) {
        log::error(LINE_TARGET, "LINE reply error: {}", out.error);
        co_return false;
    }
    if (out.status < 200 || out.status > 299) {
        log::error(LINE_TARGET, "LINE reply failed ({}): {}", status_text(out.status), out.body_start);
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<bool> push_message_rich(const LineState& state, std::string to, const json& message) {
    const json body{{"to", std::move(to)}, {"messages", json::array({message})}};
    const auto out = co_await post_json(state, "/message/push", body);
    if (!out.sent) {
        log::error(LINE_TARGET, "LINE push (rich) error: {}", out.error);
        co_return false;
    }
    if (out.status < 200 || out.status > 299) {
        log::error(LINE_TARGET, "LINE push (rich) failed ({}): {}", status_text(out.status), out.body_start);
        co_return false;
    }
    co_return true;
}

// Used for progress lines and notices, which have no fallback: a failure is logged as a warning
// and not returned. Whoever awaits it must keep the state alive until it ends.
boost::asio::awaitable<void> push_message(const LineState& state, std::string to, std::string text) {
    const json body{{"to", std::move(to)}, {"messages", json::array({json{{"text", std::move(text)}, {"type", "text"}}})}};
    const auto out = co_await post_json(state, "/message/push", body);
    if (!out.sent) log::warn(LINE_TARGET, "LINE push error: {}", out.error);
    else if (out.status < 200 || out.status > 299)
        log::warn(LINE_TARGET, "LINE push failed ({}): {}", status_text(out.status), out.body_start);
}

// Returns a callback that pushes at most one progress line per PROGRESS_INTERVAL. Events in
// between are dropped, not queued; the first one goes out at once because last is still empty.
model::ProgressCallback progress_pusher(std::shared_ptr<const LineState> state, std::string user_id) {
    struct Throttle {
        std::mutex mu;
        std::optional<core::MonoTime> last;  // none: nothing pushed yet
    };
    // Held by shared pointer because std::function needs a copyable callable and a mutex cannot be
    // copied; copies of the callback thus share one throttle.
    auto throttle = std::make_shared<Throttle>();
    auto fn = [state = std::move(state), user_id = std::move(user_id), throttle](model::ProgressEvent event) {
        const auto now = state->clock();
        {
            std::lock_guard lock(throttle->mu);
            if (throttle->last && std::chrono::duration_cast<std::chrono::seconds>(now - *throttle->last) < PROGRESS_INTERVAL)
                return;
            // Set before the push is made, so a failed push uses up the interval too. The lock
            // ends here and does not cover formatting or spawning.
            throttle->last = now;
        }
        auto line = event.to_display();
        // This lambda is itself a coroutine and reads its captures from the closure, so the
        // closure, not a started awaitable, is handed to spawn. The turn does not wait for the
        // push.
        auto push = [state, user_id, line = std::move(line)]() -> boost::asio::awaitable<void> {
            co_await push_message(*state, user_id, line);
        };
        state->spawn(std::move(push));
    };
    return std::make_shared<const std::function<void(model::ProgressEvent)>>(std::move(fn));
}

boost::asio::awaitable<net::HttpResponse> line_webhook_handler(std::shared_ptr<const LineState> state,
                                                                const net::HttpRequest& request) {
    const auto signature = request.header("x-line-signature");
    if (!signature || !visible_ascii(*signature)) {
        log::warn(LINE_TARGET, "LINE webhook: missing X-Line-Signature");
        co_return net::HttpResponse::empty(400);
    }
    // Must run on the body exactly as received: JSON parsed and written again may differ in bytes
    // and would no longer match.
    if (!verify_signature(state->channel_secret, request.body, *signature)) {
        log::warn(LINE_TARGET, "LINE webhook: invalid signature");
        co_return net::HttpResponse::empty(401);
    }
    auto body = read_webhook_body(request.body);
    if (!body) {
        log::warn(LINE_TARGET, "LINE webhook: parse error: {}", body.error());
        co_return net::HttpResponse::empty(400);
    }
    // Reached only with a valid signature and a readable body, so a rejected call does not report
    // the channel as working.
    if (state->status) state->status(true, std::nullopt);
    std::vector<bots::ChatIntake::Update> taken;
    for (auto& event : body->events) {
        if (!answerable(event)) continue;
        // LINE names every event; one without a name cannot be told from a copy and is taken as new.
        std::string key = event.webhook_event_id ? *event.webhook_event_id : "unnamed:" + core::uuid_v4();
        if (const auto age = stale_age(*state, event)) {
            log::warn(LINE_TARGET, "LINE webhook: event {} is {}s old and not a redelivery — dropped", key, age->count());
            continue;
        }
        const auto place = place_of(event);
        auto chat = place.chat_id.value_or(place.sender_id);
        // Has to stay the same as place_of's session_id, which handle_event uses for the turn.
        auto session = fmt::format("line:{}", chat);
        // The payload and the word are both read from event, so they must be made before it is
        // moved into the job.
        auto payload = write_event(event);
        const auto word = co_await event_word(*state, event);
        if (!word) {
            auto job = [state, event = std::move(event)](bots::Claim claim) { return handle_event(state, event, std::move(claim)); };
            taken.push_back({std::move(key), std::move(chat), std::move(payload), std::move(job), std::move(session)});
            continue;
        }
        // A safety word's answer, then the one notice for what a stop dropped, pushed to where it
        // came from.
        auto job = [state, event = std::move(event), word](bots::Claim claim) { return handle_event(state, event, std::move(claim), word); };
        // Copies chat, which the next statement moves from.
        auto notify = [state, to = chat](std::string notice) { return push_message(*state, to, std::move(notice)); };
        taken.push_back(bots::word_update(std::move(key), std::move(chat), std::move(payload), std::move(job), std::move(session),
                                          bots::word_kind(word), std::move(notify)));
    }
    // Copied out first, because taken is moved into the intake and the log below still needs the
    // keys.
    std::vector<std::string> keys;
    for (const auto& u : taken) keys.push_back(u.key);
    // The flags are matched to keys by index, so both must keep the order of taken.
    const auto fresh = co_await state->intake->take(std::move(taken));
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!fresh[i]) log::warn(LINE_TARGET, "LINE webhook: event {} was received before — dropped", keys[i]);
    // Skipped, stale and repeated events end in 200 as well; only a bad header, signature or body
    // gets an error status.
    co_return net::HttpResponse::empty(200);
}

}  // namespace vellomar::gateway::bots::line
