#include "gateway/channels/telegram/commands.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/channels/telegram/send.hpp"
#include "gateway/chat/channel_settings.hpp"
#include "gateway/chat/session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels::telegram {

namespace {

constexpr std::string_view HELP_TEXT =
    "/ask <prompt> \xE2\x80\x94 Ask AI a question\n"
    "/status \xE2\x80\x94 Show bot status\n"
    "/voice \xE2\x80\x94 Toggle voice reply mode\n"
    "/reset \xE2\x80\x94 Clear conversation session\n"
    "/help \xE2\x80\x94 Show this help";

struct Parsed {
    std::string command;
    std::string arguments;
};

Parsed parse_command(std::string_view text) {
    const auto words = core::utf8::split_white_space(text);
    if (words.empty()) return {};
    auto word = words.front();
    const auto rest = text.substr(static_cast<std::size_t>(word.data() - text.data()) + word.size());
    if (auto at = word.find('@'); at != std::string_view::npos) word = word.substr(0, at);
    return {std::string(word), std::string(core::utf8::trim(rest))};
}

std::string status_text(const agent::AgentRegistry* registry) {
    const auto* main = registry ? registry->main_agent() : nullptr;
    if (main == nullptr) return "No agent configured";
    return fmt::format("*Agent*: {} ({})\n*Model*: {}", main->config.agent.display_name, main->name(),
                       main->config.model.preferred);
}

}  // namespace

std::string telegram_session_id(std::int64_t chat_id, std::optional<std::int64_t> thread_id) {
    return thread_id ? fmt::format("telegram:{}:{}", chat_id, *thread_id) : fmt::format("telegram:{}", chat_id);
}

std::string telegram_voice_key(std::int64_t chat_id) { return fmt::format("telegram:{}", chat_id); }

boost::asio::awaitable<void> handle_command(const net::HttpClient& client, const BotApi& api, const BotShared& shared,
                                            CommandCall call) {
    const auto [command, arguments] = parse_command(call.text);
    const auto session_id = telegram_session_id(call.chat_id, call.thread_id);
    std::optional<std::string> answer;
    std::optional<std::string> markup;
    if (command == "/ask") {
        if (arguments.empty()) {
            answer = "Usage: /ask <your question>";
        } else {
            // The question is the sender's own: the pipeline gets the sender's id, not the chat's.
            answer = co_await shared.reply(arguments, session_id, call.sender_id_text, call.agent_id, nullptr);
            markup = telegram_conversation_buttons().dump();
        }
    } else if (command == "/help") {
        answer = std::string(HELP_TEXT);
    } else if (command == "/voice") {
        answer = shared.voice_chats->toggle(telegram_voice_key(call.chat_id))
                     ? "\xF0\x9F\x8E\xA4 Voice reply mode enabled"
                     : "\xF0\x9F\x94\x87 Voice reply mode disabled";
    } else if (command == "/reset") {
        Result<void> deleted = fail(Error::gateway("the session store is not open"));
        if (shared.sessions) {
            auto work = [&] { return shared.sessions->delete_session(session_id); };
            deleted = co_await core::on_blocking_pool(work);
        }
        answer = deleted ? fmt::format("\xE2\x9C\x85 Session `{}` cleared.", session_id)
                         : fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F Failed to clear session: {}", deleted.error().to_string());
    } else if (command == "/status") {
        const auto agent_line = status_text(shared.registry.get());
        bool mention_only = false;
        if (shared.settings) mention_only = co_await shared.settings->get_bool("telegram", call.chat_id_text, "mention_only", false);
        answer = fmt::format("{}\n\nMention Only: {}", agent_line, mention_only ? "\xE2\x9C\x85" : "\xE2\x9D\x8C");
    }
    if (!answer) co_return;
    co_await send_reply(client, api, call.chat_id, std::move(*answer), std::nullopt, call.thread_id, std::move(markup));
}

}  // namespace vellomar::gateway::channels::telegram
