#include "gateway/bots/telegram/commands.hpp"

#include "core/chat_services.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/bots/telegram/send.hpp"
#include "gateway/chat/chat_commands.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::bots::telegram {

namespace {

namespace cc = chat;

struct Parsed {
    std::string word;  // without the slash, cut before an "@bot"
    std::string arguments;
    std::string addressee;  // the name after the "@", if any
};

// The first word, exactly as typed (Telegram's commands are case-sensitive), and the rest.
Parsed parse_command(std::string_view text) {
    const auto words = core::utf8::split_white_space(text);
    if (words.empty()) return {};
    auto word = words.front();
    const auto rest = text.substr(static_cast<std::size_t>(word.data() - text.data()) + word.size());
    std::string addressee;
    if (auto at = word.find('@'); at != std::string_view::npos) {
        addressee = std::string(word.substr(at + 1));
        word = word.substr(0, at);
    }
    if (word.starts_with('/')) word.remove_prefix(1);
    return {std::string(word), std::string(core::utf8::trim(rest)), std::move(addressee)};
}

cc::CommandContext command_context(const BotShared& shared) {
    cc::CommandContext ctx;
    ctx.home = shared.home;
    ctx.registry = shared.registry;
    ctx.sessions = shared.sessions;
    ctx.settings = shared.settings;
    ctx.voice_reply_chats = shared.voice_chats;
    ctx.version = shared.version;
    return ctx;
}

}  // namespace

std::string telegram_session_id(std::int64_t chat_id, std::optional<std::int64_t> thread_id) {
    static constexpr const core::ChatServiceFacts* TELEGRAM = core::chat_service("telegram");
    static_assert(TELEGRAM && TELEGRAM->thread_sessions != core::ThreadSessions::OwnChannel);
    const auto chat = std::to_string(chat_id);
    return thread_id ? core::thread_session_id(*TELEGRAM, chat, std::to_string(*thread_id)) : fmt::format("{}:{}", TELEGRAM->type, chat);
}

std::string telegram_voice_key(std::int64_t chat_id) { return fmt::format("telegram:{}", chat_id); }

boost::asio::awaitable<void> handle_command(const net::HttpClient& client, const BotApi& api, const BotShared& shared,
                                            CommandCall call) {
    const auto [word, arguments, addressee] = parse_command(call.text);
    const auto session_id = telegram_session_id(call.chat_id, call.thread_id);
    const auto* row = cc::find_chat_command(word, cc::ChatKind::Telegram);
    if (row == nullptr) {
        if (!addressee.empty() && !core::utf8::iequals_ascii(addressee, call.bot_username)) co_return;
        co_await send_reply(client, api, call.chat_id, fmt::format("Unknown command: /{}. Send /help for the list.", word),
                            std::nullopt, call.thread_id, std::nullopt);
        co_return;
    }
    std::optional<std::string> argument;
    if (!arguments.empty()) argument = arguments;
    cc::CommandCall c;
    c.chat = cc::ChatKind::Telegram;
    c.command = cc::with_argument(row->kind, argument);
    c.session_id = session_id;
    c.agent_id = call.agent_id.value_or("");
    c.argument = argument;
    c.settings_scope = call.chat_id_text;
    c.voice_key = telegram_voice_key(call.chat_id);
    // The question is the sender's own: the pipeline gets the sender's id, not the chat's.
    c.ask = [&shared, session_id, sender = call.sender_id_text, agent = call.agent_id](std::string text) {
        return shared.reply(std::move(text), session_id, sender, agent, nullptr);
    };
    auto ctx = command_context(shared);
    // An agent made or removed since the start counts at once.
    if (shared.agents_now)
        if (auto now = co_await shared.agents_now()) ctx.registry = std::move(now);
    std::string answer;
    std::optional<std::string> markup;
    if (c.command.kind == cc::ChatCommand::Kind::Unknown) {
        answer = fmt::format("Usage: {}", row->usage);
    } else if (row->kind == cc::ChatCommand::Kind::Ask && argument) {
        TypingIndicator typing(co_await boost::asio::this_coro::executor, client, api, call.chat_id, call.thread_id,
                               shared.timing.typing_every);
        answer = co_await cc::run_command(std::move(c), ctx);
        markup = channels::telegram_conversation_buttons().dump();
    } else {
        answer = co_await cc::run_command(std::move(c), ctx);
    }
    co_await send_reply(client, api, call.chat_id, std::move(answer), std::nullopt, call.thread_id, std::move(markup));
}

}  // namespace vellomar::gateway::bots::telegram
