#include "gateway/bots/telegram/send.hpp"

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "gateway/bots/telegram/messages.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/channels/telegram_markup.hpp"
#include "gateway/channels/telegram_retry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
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
// With an outbox each chat's list is also a file there, rewritten whole at every change and
// removed once it is empty, so a restart in between loses nothing.
constexpr std::size_t KEPT_PIECES_PER_CHAT = 64;
// Far above 64 pieces of 4096 bytes with their JSON quoting.
constexpr std::size_t OUTBOX_FILE_LIMIT = std::size_t{4} << 20;

}  // namespace

class KeptReplies {
public:
    struct Chat {
        std::deque<SendMessage> pieces;
        // A send has taken the first `taken` pieces and is sending them. They stay listed, and in
        // the outbox, until it settles: a crash meanwhile sends them again rather than losing them.
        bool busy = false;
        std::size_t taken = 0;
    };
    using Key = std::pair<std::string, std::int64_t>;  // (bot base, chat)

    std::mutex mu;
    std::map<Key, Chat> by_chat;
    std::set<std::string, std::less<>> loaded;  // bot bases whose outbox has been read
    std::atomic<bool> said_refused{false};      // a refused outbox was logged
};

std::shared_ptr<KeptReplies> make_kept_replies() { return std::make_shared<KeptReplies>(); }

namespace {

// The bot's files are named by a digest of its address, which holds the token.
std::string outbox_prefix(const BotApi& api) { return core::sha256_hex(api.base()).substr(0, 16) + "."; }

std::filesystem::path outbox_file(const BotApi& api, std::int64_t chat) {
    return api.outbox / fmt::format("{}{}.json", outbox_prefix(api), chat);
}

nlohmann::json piece_json(const SendMessage& m) {
    nlohmann::json out = {{"chat_id", m.chat_id}, {"text", m.text}};
    if (m.parse_mode) out["parse_mode"] = *m.parse_mode;
    if (m.message_thread_id) out["message_thread_id"] = *m.message_thread_id;
    if (m.reply_parameters) out["reply_parameters"] = *m.reply_parameters;
    if (m.reply_markup) out["reply_markup"] = *m.reply_markup;
    if (m.plain_text) out["plain_text"] = *m.plain_text;
    return out;
}

std::optional<SendMessage> piece_of(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("chat_id") || !j["chat_id"].is_number_integer() || !j.contains("text") || !j["text"].is_string())
        return std::nullopt;
    SendMessage m;
    m.chat_id = j["chat_id"].get<std::int64_t>();
    m.text = j["text"].get<std::string>();
    auto text = [&](const char* key, std::optional<std::string>& into) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) into = it->get<std::string>();
    };
    text("parse_mode", m.parse_mode);
    text("reply_parameters", m.reply_parameters);
    text("reply_markup", m.reply_markup);
    text("plain_text", m.plain_text);
    if (auto it = j.find("message_thread_id"); it != j.end() && it->is_number_integer()) m.message_thread_id = it->get<std::int64_t>();
    return m;
}

// The outbox is a folder of our own, never a link: anyone who can plant a link there could
// otherwise have our replies written into, and their folder made owner-only, wherever it points.
// Made when missing; its mode set through a descriptor opened without following a link. Said once
// per owner of the kept replies for a folder that is refused. Blocking.
bool outbox_usable(const std::filesystem::path& outbox, bool create, std::atomic<bool>& said) {
    std::error_code ec;
    if (create) std::filesystem::create_directory(outbox, ec);
    core::UniqueFd dir(::open(outbox.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return false;
        if (!said.exchange(true))
            log::warn(SEND_TARGET, "Telegram: the outbox {} is not a folder of its own (a link?); unsent replies are kept in memory only. "
                                   "Remove it and the gateway makes a new one.",
                      outbox.string());
        return false;
    }
    (void)::fchmod(dir.get(), S_IRWXU);
    return true;
}

// Blocking; under the lock, so the file always holds the chat's latest list. Unsynced where the
// pieces are only on their way out: that is for a death of the process, which leaves the file to
// the page cache; what the service never answered waits for a while and is synced.
void write_outbox(const BotApi& api, std::int64_t chat, const std::deque<SendMessage>& pieces, bool sync) {
    if (api.outbox.empty()) return;
    const auto path = outbox_file(api, chat);
    std::error_code ec;
    if (pieces.empty()) {
        if (std::filesystem::symlink_status(api.outbox, ec).type() != std::filesystem::file_type::directory) return;
        if (std::filesystem::remove(path, ec); ec)
            log::warn(SEND_TARGET, "Telegram: could not remove the sent replies' outbox file {}: {}", path.string(), ec.message());
        return;
    }
    if (!outbox_usable(api.outbox, true, api.kept->said_refused)) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& piece : pieces) list.push_back(piece_json(piece));
    if (auto written = core::atomic_write(path, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {.fsync = sync});
        !written)
        log::emit(log::Level::Error, SEND_TARGET, "Telegram: the unsent reply pieces could not be kept on disk; a restart loses them",
                  {{"chat_id", std::to_string(chat)}, {"error", written.error().to_string()}});
}

// The chat's entry after pieces were added or sent: bounded, written out, gone when empty.
void store_locked(KeptReplies& kept, const BotApi& api, std::map<KeptReplies::Key, KeptReplies::Chat>::iterator it, bool sync) {
    auto& chat = it->second;
    // Pieces a send holds are not dropped under it.
    const std::size_t held = chat.busy ? chat.taken : 0;
    while (chat.pieces.size() > KEPT_PIECES_PER_CHAT && chat.pieces.size() > held) {
        log::emit(log::Level::Error, SEND_TARGET, "Telegram: too many unsent pieces kept for a chat; the oldest is dropped",
                  {{"chat_id", std::to_string(it->first.second)}});
        chat.pieces.erase(chat.pieces.begin() + static_cast<std::ptrdiff_t>(held));
    }
    write_outbox(api, it->first.second, chat.pieces, sync);
    if (chat.pieces.empty() && !chat.busy) kept.by_chat.erase(it);
}

// The pieces a send holds: it sends them and settles them; none when another send holds the chat.
struct Taken {
    std::vector<SendMessage> pieces;
};

// Adds `fresh` to the chat's kept pieces (on disk, where there is an outbox) before any of them
// is sent, so that a reply is kept before its message counts as answered; gives every kept piece,
// in order, when no other send holds the chat; one that does sends them after its own. Blocking.
Taken keep_and_take(const BotApi& api, std::int64_t chat_id, std::vector<SendMessage> fresh) {
    auto& kept = *api.kept;
    std::lock_guard lock(kept.mu);
    auto it = kept.by_chat.try_emplace({api.base(), chat_id}).first;
    auto& chat = it->second;
    if (!fresh.empty()) {
        chat.pieces.insert(chat.pieces.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        store_locked(kept, api, it, false);
    }
    if (chat.busy || chat.pieces.empty()) {
        if (chat.pieces.empty() && !chat.busy) kept.by_chat.erase(it);
        return {};
    }
    chat.busy = true;
    chat.taken = chat.pieces.size();
    return {{chat.pieces.begin(), chat.pieces.end()}};
}

// After a send of the pieces it held, `unsent` of them (the last) not sent: the sent ones are done
// with; the unsent wait, synced, for the service; with none unsent, what other sends added
// meanwhile is taken next. Blocking.
Taken settle_and_take(const BotApi& api, std::int64_t chat_id, std::size_t unsent) {
    auto& kept = *api.kept;
    std::lock_guard lock(kept.mu);
    auto it = kept.by_chat.try_emplace({api.base(), chat_id}).first;
    auto& chat = it->second;
    const auto sent = std::min(chat.taken - std::min(unsent, chat.taken), chat.pieces.size());
    chat.pieces.erase(chat.pieces.begin(), chat.pieces.begin() + static_cast<std::ptrdiff_t>(sent));
    Taken next;
    if (unsent == 0 && !chat.pieces.empty()) {
        chat.taken = chat.pieces.size();
        next.pieces.assign(chat.pieces.begin(), chat.pieces.end());
    } else {
        chat.busy = false;
        chat.taken = 0;
    }
    store_locked(kept, api, it, unsent > 0);
    return next;
}

std::vector<std::int64_t> chats_with_kept(const BotApi& api) {
    auto& kept = *api.kept;
    std::lock_guard lock(kept.mu);
    std::vector<std::int64_t> chats;
    for (const auto& [key, chat] : kept.by_chat)
        if (key.first == api.base() && !chat.busy && !chat.pieces.empty()) chats.push_back(key.second);
    return chats;
}

// Sends the pieces in order. A piece the service never answered is not sent, nor is any piece
// after it (their order matters): they are given back to keep.
boost::asio::awaitable<std::vector<SendMessage>> send_pieces(const net::HttpClient& client, const BotApi& api,
                                                             std::vector<SendMessage> pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto& body = pieces[i];
        auto first = co_await post_until_answered(client, api, body);
        if (!first.answered) {
            // The outbox's fields say where the reply waits.
            log::emit(log::Level::Error, SEND_TARGET, fmt::format("Telegram send error: {}", first.error),
                      {{"chat_id", std::to_string(body.chat_id)}, {"pieces_kept", std::to_string(pieces.size() - i)}});
            co_return std::vector<SendMessage>(std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(i)),
                                               std::make_move_iterator(pieces.end()));
        }
        if (!first.status || first.status->ok) continue;
        const auto description = first.status->description.value_or("");
        log::error(SEND_TARGET, "Telegram send failed: {}", description);
        const auto retry = channels::telegram_resend({description, body.parse_mode.has_value(), body.reply_parameters.has_value()});
        if (retry == channels::TelegramResend::None) continue;
        if (retry == channels::TelegramResend::WithoutParseMode) {
            log::warn(SEND_TARGET, "Telegram: retrying without parse_mode");
            body.parse_mode.reset();
            if (body.plain_text) body.text = std::move(*std::exchange(body.plain_text, std::nullopt));
        } else {
            log::warn(SEND_TARGET, "Telegram: retrying without reply_parameters");
            body.reply_parameters.reset();
        }
        auto again = co_await post_until_answered(client, api, body);
        if (!again.answered) log::error(SEND_TARGET, "Telegram retry error: {}", again.error);
        else if (again.status && !again.status->ok)
            log::error(SEND_TARGET, "Telegram retry also failed: {}", again.status->description.value_or(""));
    }
    co_return std::vector<SendMessage>{};
}

// The chat's kept pieces, then `fresh`, in order, each kept until it went out; `once_kept` runs
// once `fresh` is kept, before anything is sent.
boost::asio::awaitable<void> send_with_kept(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                            std::vector<SendMessage> fresh, const KeptHook& once_kept) {
    auto keep = [&api, chat_id, fresh = std::move(fresh)]() mutable { return keep_and_take(api, chat_id, std::move(fresh)); };
    auto taken = co_await core::on_blocking_pool(std::move(keep));
    if (once_kept) co_await once_kept();
    while (!taken.pieces.empty()) {
        const auto unsent = (co_await send_pieces(client, api, std::move(taken.pieces))).size();
        auto settle = [&api, chat_id, unsent] { return settle_and_take(api, chat_id, unsent); };
        taken = co_await core::on_blocking_pool(std::move(settle));
    }
}

}  // namespace

bool has_kept_replies(const BotApi& api) { return !chats_with_kept(api).empty(); }

void load_kept_replies(const BotApi& api) {
    if (api.outbox.empty()) return;
    auto& kept = *api.kept;
    std::lock_guard lock(kept.mu);
    // Once per bot and owner: a bot started again finds its pieces in memory.
    if (!kept.loaded.insert(api.base()).second) return;
    if (!outbox_usable(api.outbox, false, kept.said_refused)) return;
    std::error_code ec;
    const auto prefix = outbox_prefix(api);
    std::size_t loaded = 0;
    for (std::filesystem::directory_iterator it(api.outbox, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
        // A file speaks for the one chat its name gives, whatever its pieces say.
        const auto chat_text = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 5);
        std::int64_t chat = 0;
        if (auto [end_at, err] = std::from_chars(chat_text.data(), chat_text.data() + chat_text.size(), chat);
            err != std::errc() || end_at != chat_text.data() + chat_text.size())
            continue;
        auto text = core::read_bytes(it->path(), OUTBOX_FILE_LIMIT, core::LastLink::Refuse);
        const auto list = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
        if (!list.is_array()) {
            log::warn(SEND_TARGET, "Telegram: an outbox file of unsent replies does not read; it is left as it is: {}",
                      it->path().string());
            continue;
        }
        auto& pieces = kept.by_chat[{api.base(), chat}].pieces;
        std::size_t foreign = 0;
        for (const auto& entry : list) {
            auto piece = piece_of(entry);
            if (!piece) continue;
            if (piece->chat_id != chat) {
                ++foreign;
                continue;
            }
            pieces.push_back(std::move(*piece));
            // The newest are what the chat is missing; the bound holds on disk as in memory.
            if (pieces.size() > KEPT_PIECES_PER_CHAT) pieces.pop_front();
        }
        if (foreign > 0)
            log::warn(SEND_TARGET, "Telegram: an outbox file held pieces for another chat; they are not sent: {}", it->path().string());
        if (pieces.empty()) kept.by_chat.erase({api.base(), chat});
        else loaded += pieces.size();
    }
    if (loaded > 0)
        log::emit(log::Level::Info, SEND_TARGET, "Telegram: unsent reply pieces from before the restart are kept for sending",
                  {{"pieces", std::to_string(loaded)}});
}

boost::asio::awaitable<void> send_kept_replies(const net::HttpClient& client, const BotApi& api) {
    const auto chats = chats_with_kept(api);
    if (chats.empty()) co_return;
    log::emit(log::Level::Info, SEND_TARGET, "Telegram: sending the reply pieces kept from failed sends",
              {{"chats", std::to_string(chats.size())}});
    // Each chat's pieces in their order; a chat that fails again keeps the rest for later.
    for (const auto chat : chats) co_await send_with_kept(client, api, chat, {}, {});
}

boost::asio::awaitable<void> send_reply(const net::HttpClient& client, const BotApi& api, std::int64_t chat_id,
                                        std::string text, std::optional<std::int64_t> reply_to,
                                        std::optional<std::int64_t> thread_id, std::optional<std::string> reply_markup,
                                        KeptHook once_kept) {
    // What an earlier reply to this chat could not send goes first, so the chat reads in order.
    std::vector<SendMessage> pieces;
    const auto texts = channels::split_text(text, TELEGRAM_TEXT_LIMIT);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SendMessage body;
        body.chat_id = chat_id;
        // Cut before it is marked up: each piece's tags close within it, and what Telegram shows
        // of a piece is never longer than its Markdown.
        body.text = channels::telegram_html(texts[i]);
        body.parse_mode = "HTML";
        body.plain_text = texts[i];
        body.message_thread_id = thread_id;
        if (i == 0 && reply_to) body.reply_parameters = "{\"message_id\":" + std::to_string(*reply_to) + "}";
        if (i + 1 == texts.size()) body.reply_markup = reply_markup;
        pieces.push_back(std::move(body));
    }
    co_await send_with_kept(client, api, chat_id, std::move(pieces), once_kept);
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
