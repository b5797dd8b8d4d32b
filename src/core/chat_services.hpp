// What a chat service is, one row per service, as plain facts every room may read: the gateway's
// senders and dashboard, the stores, the identity layer and the MCP tools. The makers of its
// sender and bot are keyed by the row's type in gateway/channels (channel_kinds.cpp); adding a
// service is its sender, its bot if it has one, and one row here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::core {

// Who may name a service besides the sender's own callers, as a set of bits.
inline constexpr unsigned FOR_REMINDERS = 1U << 0;        // a reminder's channel
inline constexpr unsigned FOR_NOTIFY = 1U << 1;           // an autopilot rule's notify
inline constexpr unsigned FOR_MESSAGING_TOOLS = 1U << 2;  // the MCP send_message, send_photo, send_sticker
inline constexpr unsigned FOR_DASHBOARD = 1U << 3;        // the dashboard lists and tests its global bot
inline constexpr unsigned FOR_CHANNEL_SETTINGS = 1U << 4; // channel_config's per-service settings
inline constexpr unsigned FOR_CALLBACKS = 1U << 5;        // a delegation's callback target
inline constexpr unsigned FOR_AGENT_BOTS = 1U << 6;       // an agent may hold a bot token of its own

// How the sessions of a chat's thread are named, for finding the session a reply belongs to.
enum class ThreadSessions {
    ThreadThenChat,  // "<type>:<chat>:<thread>", and the chat's own "<type>:<chat>" when that is not there
    ThreadOnly,      // "<type>:<chat>:<thread>" alone: a thread never shares its chat's session
    OwnChannel,      // a thread is a channel of its own: "<type>:thread:<chat>", then "<type>:<chat>"
};

// A thread that is a channel of its own is named in its session as "<type>:" THREAD_CHANNEL ":<id>".
inline constexpr std::string_view THREAD_CHANNEL = "thread";

// The on/off settings a chat keeps in channel_settings.db, under its service's type and its scope
// (a Discord server, a Telegram chat, a LINE group), and the agent a Discord server switched to.
inline constexpr std::string_view SETTING_MENTION_ONLY = "mention_only";  // answer only when addressed
inline constexpr std::string_view SETTING_AUTO_THREAD = "auto_thread";    // answer in a thread made for the message
inline constexpr std::string_view SETTING_AGENT_OVERRIDE = "agent_override";

// The form a service's chat ids take, checked before an id is put into a request's address.
enum class ChatIdForm {
    Any,        // only the characters an address may hold, which every sender checks
    Integer,    // a signed 64-bit decimal number (Telegram: groups are negative)
    Snowflake,  // decimal digits only (Discord)
};

struct ChatServiceFacts {
    std::string_view type;   // "telegram": targets', sessions' and config tables' channel type
    std::string_view label;  // "Telegram": as texts name the service
    // The global bot token in config.toml [channels]: the plain key and its sealed twin; empty
    // for a service without one there.
    std::string_view plain_key;
    std::string_view sealed_key;
    // The variable that overrides its API's address (for a fake on 127.0.0.1), and the real
    // address; both empty for the web chat, which posts in-process.
    std::string_view base_variable;
    std::string_view default_base;
    // The most bytes of one message an answer forwarded to it is cut into; 0: answers are not
    // forwarded to it.
    std::size_t text_limit = 0;
    unsigned offered_to = 0;
    // A question's buttons are answered by the user who asked (the sender's `extra` is that
    // user), not by anyone in the chat.
    bool asker_confirms = false;
    // The gateway answers it through a bot of its own (src/gateway/bots/<type>/).
    bool has_bot = false;
    // Its sender posts a picture by its address and a sticker (the MCP send_photo, send_sticker).
    bool media_references = false;
    // What the dashboard's channel editor writes in [channels] (sealed, as "<key>_enc"): the
    // token and a second credential; empty for none.
    std::string_view token_key;
    std::string_view secret_key;
    // An agent's own settings in its agent.toml [channels.<type>], offered to the agent editor as
    // "<type>_<key>".
    std::span<const std::string_view> agent_keys;
    // The second credential the channel editor seals beside an agent's bot token (one of
    // `agent_keys`); empty for none.
    std::string_view agent_secret_key;
    // Where the dashboard's channel list puts its global bot, lower first.
    unsigned listed_at = 0;
    ThreadSessions thread_sessions = ThreadSessions::ThreadThenChat;
    ChatIdForm chat_id_form = ChatIdForm::Any;
    // The switches (SETTING_ keys) its chats keep and its bot reads and /config changes.
    std::span<const std::string_view> chat_switches;
    // The gateway posts to it in-process (the web chat's sockets), knowing a chat by the whole
    // session id, rather than through a sender over its API.
    bool in_process = false;
};

namespace detail {
inline constexpr unsigned EVERYWHERE = FOR_REMINDERS | FOR_NOTIFY | FOR_MESSAGING_TOOLS | FOR_DASHBOARD;
inline constexpr unsigned NAMED = FOR_CHANNEL_SETTINGS | FOR_CALLBACKS;

inline constexpr std::string_view DISCORD_AGENT_KEYS[] = {"bot_token"};
inline constexpr std::string_view TELEGRAM_AGENT_KEYS[] = {"bot_token"};
inline constexpr std::string_view LINE_AGENT_KEYS[] = {"channel_token", "channel_secret"};
inline constexpr std::string_view SLACK_AGENT_KEYS[] = {"app_token", "bot_token"};
inline constexpr std::string_view WHATSAPP_AGENT_KEYS[] = {"access_token", "verify_token", "phone_number_id", "app_secret"};
inline constexpr std::string_view FEISHU_AGENT_KEYS[] = {"app_id", "app_secret", "verification_token"};

inline constexpr std::string_view MENTION_ONLY[] = {SETTING_MENTION_ONLY};
inline constexpr std::string_view DISCORD_SWITCHES[] = {SETTING_MENTION_ONLY, SETTING_AUTO_THREAD};
}  // namespace detail

// Every row, in the order the agent editor and the per-agent bots take them.
inline constexpr ChatServiceFacts CHAT_SERVICES[] = {
    {.type = "discord", .label = "Discord", .plain_key = "discord_bot_token", .sealed_key = "discord_bot_token_enc",
     .base_variable = "VELLOMAR_DISCORD_API_BASE", .default_base = "https://discord.com", .text_limit = 1900,
     .offered_to = detail::EVERYWHERE | detail::NAMED | FOR_AGENT_BOTS, .asker_confirms = true, .has_bot = true,
     .media_references = true, .token_key = "discord_bot_token", .agent_keys = detail::DISCORD_AGENT_KEYS, .listed_at = 2,
     .thread_sessions = ThreadSessions::OwnChannel, .chat_id_form = ChatIdForm::Snowflake,
     .chat_switches = detail::DISCORD_SWITCHES},
    {.type = "telegram", .label = "Telegram", .plain_key = "telegram_bot_token", .sealed_key = "telegram_bot_token_enc",
     .base_variable = "VELLOMAR_TELEGRAM_API_BASE", .default_base = "https://api.telegram.org", .text_limit = 4000,
     .offered_to = detail::EVERYWHERE | detail::NAMED | FOR_AGENT_BOTS, .asker_confirms = true, .has_bot = true,
     .media_references = true, .token_key = "telegram_bot_token", .agent_keys = detail::TELEGRAM_AGENT_KEYS, .listed_at = 1,
     .thread_sessions = ThreadSessions::ThreadOnly, .chat_id_form = ChatIdForm::Integer, .chat_switches = detail::MENTION_ONLY},
    {.type = "line", .label = "LINE", .plain_key = "line_channel_token", .sealed_key = "line_channel_token_enc",
     .base_variable = "VELLOMAR_LINE_API_BASE", .default_base = "https://api.line.me", .text_limit = 4900,
     .offered_to = detail::EVERYWHERE | detail::NAMED, .has_bot = true, .token_key = "line_channel_token",
     .secret_key = "line_channel_secret", .agent_keys = detail::LINE_AGENT_KEYS, .chat_switches = detail::MENTION_ONLY},
    {.type = "slack", .label = "Slack", .plain_key = "slack_bot_token", .sealed_key = "slack_bot_token_enc",
     .base_variable = "VELLOMAR_SLACK_API_BASE", .default_base = "https://slack.com", .text_limit = 3900,
     .offered_to = detail::NAMED | FOR_AGENT_BOTS, .asker_confirms = true, .token_key = "slack_bot_token",
     .secret_key = "slack_app_token", .agent_keys = detail::SLACK_AGENT_KEYS, .agent_secret_key = "app_token",
     .thread_sessions = ThreadSessions::ThreadOnly},
    {.type = "whatsapp", .label = "WhatsApp", .base_variable = "VELLOMAR_GRAPH_API_BASE",
     .default_base = "https://graph.facebook.com", .text_limit = 0, .offered_to = detail::NAMED,
     .token_key = "whatsapp_access_token", .secret_key = "whatsapp_phone_number_id", .agent_keys = detail::WHATSAPP_AGENT_KEYS},
    {.type = "feishu", .label = "Feishu", .base_variable = "VELLOMAR_FEISHU_API_BASE", .default_base = "https://open.feishu.cn",
     .text_limit = 0, .offered_to = detail::NAMED, .token_key = "feishu_app_id", .secret_key = "feishu_app_secret",
     .agent_keys = detail::FEISHU_AGENT_KEYS},
    {.type = "webchat", .label = "WebChat", .text_limit = 0, .offered_to = 0, .has_bot = true, .in_process = true},
};

// What the readers rely on: a global token has its sealed twin beside it, the sender's callers
// find it, and a per-agent bot is restarted on its agent's "bot_token".
static_assert(
    [] {
        for (const auto& service : CHAT_SERVICES) {
            if (service.plain_key.empty() != service.sealed_key.empty()) return false;
            if (!service.sealed_key.empty() &&
                (!service.sealed_key.starts_with(service.plain_key) || service.sealed_key.substr(service.plain_key.size()) != "_enc"))
                return false;
            if ((service.offered_to & (FOR_REMINDERS | FOR_NOTIFY | FOR_MESSAGING_TOOLS | FOR_DASHBOARD)) && service.plain_key.empty())
                return false;
            if (!service.agent_secret_key.empty()) {
                bool listed = false;
                for (const auto key : service.agent_keys) listed = listed || key == service.agent_secret_key;
                if (!listed || !(service.offered_to & FOR_AGENT_BOTS)) return false;
            }
            if (service.has_bot && (service.offered_to & FOR_AGENT_BOTS)) {
                bool bot_token = false;
                for (const auto key : service.agent_keys) bot_token = bot_token || key == "bot_token";
                if (!bot_token) return false;
            }
        }
        return true;
    }(),
    "a chat service row contradicts what its readers rely on");

// The row of a channel type, compared exactly; null for a type no row has.
constexpr const ChatServiceFacts* chat_service(std::string_view type) {
    for (const auto& service : CHAT_SERVICES)
        if (service.type == type) return &service;
    return nullptr;
}

// Whether the service's chats keep the switch `key`.
constexpr bool has_chat_switch(const ChatServiceFacts& service, std::string_view key) {
    for (const auto switch_key : service.chat_switches)
        if (switch_key == key) return true;
    return false;
}

// The reply session of a message in thread `thread` of chat `chat`: "<type>:<chat>:<thread>", or
// where a thread is a channel of its own (then `thread` is that channel's id) "<type>:thread:<thread>".
inline std::string thread_session_id(const ChatServiceFacts& service, std::string_view chat, std::string_view thread) {
    std::string id(service.type);
    id += ':';
    if (service.thread_sessions == ThreadSessions::OwnChannel) id += THREAD_CHANNEL;
    else id += chat;
    id += ':';
    id += thread;
    return id;
}

// True when `id` has the form of `form`.
constexpr bool has_chat_id_form(ChatIdForm form, std::string_view id) {
    if (form == ChatIdForm::Any) return true;
    const bool negative = form == ChatIdForm::Integer && id.starts_with('-');
    const auto digits = negative ? id.substr(1) : id;
    if (digits.empty()) return false;
    unsigned long long value = 0;
    // 2^63 - 1, and one more for a negative number.
    const unsigned long long limit = 9'223'372'036'854'775'807ULL + (negative ? 1 : 0);
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        if (form == ChatIdForm::Snowflake) continue;
        const auto digit = static_cast<unsigned long long>(c - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}
static_assert(has_chat_id_form(ChatIdForm::Integer, "-1001234567890") && has_chat_id_form(ChatIdForm::Integer, "-9223372036854775808") &&
              !has_chat_id_form(ChatIdForm::Integer, "9223372036854775808") && !has_chat_id_form(ChatIdForm::Integer, "+1") &&
              !has_chat_id_form(ChatIdForm::Integer, "-") && has_chat_id_form(ChatIdForm::Snowflake, "123456789012345678901234") &&
              !has_chat_id_form(ChatIdForm::Snowflake, "-1"));

// The same row when it is offered to `use` (one of the FOR_ bits); null otherwise.
constexpr const ChatServiceFacts* chat_service(std::string_view type, unsigned use) {
    const auto* service = chat_service(type);
    return service && (service->offered_to & use) ? service : nullptr;
}

}  // namespace vellomar::core
