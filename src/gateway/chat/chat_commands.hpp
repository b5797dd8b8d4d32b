// The commands a user types into a chat instead of a message for the agent (`/status`, `/new`,
// `/compact`, "!STOP", ...): one table of rows (name, aliases, who may use it fully, handler)
// for every chat. The web chat parses its text into a ChatCommand; the Telegram and Discord bots
// map their own syntax (a "/word@bot" text, a slash interaction) to a row and run it. Each gives
// the reply text. The caller hands a CommandContext with what the commands act on.
#pragma once

#include "security/killswitch.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {
class AgentRegistry;
}

namespace vellomar::security {
class FailsafeManager;
class CircuitBreakerRegistry;
}  // namespace vellomar::security

namespace vellomar::gateway::chat {
class SessionManager;
}
namespace vellomar::gateway::runner {
class RunningTurns;
}
namespace vellomar::stores {
class ChannelSettingsManager;
}

namespace vellomar::gateway::chat {

struct ChatCommand {
    enum class Kind {
        Status,
        New,
        Usage,
        Help,
        Compact,
        Model,
        Pair,
        Voice,
        Screenshot,
        ComputerOn,
        ComputerOff,
        Pause,
        Resume,
        Stop,
        Replay,
        SafetyStop,
        SafetyStopAll,
        SafetyResume,
        SafetyStatus,
        // Offered by the chat bots only: a question typed after /ask, the greeting Telegram
        // clients send first, and Discord's session and server settings.
        Ask,
        Start,
        SessionInfo,
        Config,
        SwitchAgent,
        Unknown,
    };
    Kind kind = Kind::Unknown;
    // Model: the requested model, if any; Pair: the code.
    std::optional<std::string> text;
    // Replay: how many entries.
    std::uint32_t count = 0;

    bool operator==(const ChatCommand&) const = default;
};

inline constexpr std::uint32_t DEFAULT_REPLAY_COUNT = 5;

// The chats whose replies are spoken: "telegram:<chat id>" keys and web chat session ids. In
// memory only, shared by the Telegram bots and the web chat.
class VoiceReplyChats {
public:
    // Adds the key when missing, else removes it; true when the key is now in the set.
    bool toggle(std::string_view key);
    bool contains(std::string_view key) const;

private:
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> chats_;
};

struct ChannelLink {
    std::string name;
    bool connected = false;
};

// What the commands act on, filled by the reply context.
struct CommandContext {
    std::filesystem::path home;
    std::shared_ptr<const agent::AgentRegistry> registry;
    std::shared_ptr<chat::SessionManager> sessions;
    // The channel-status map in its iteration order, read under its lock.
    std::function<std::vector<ChannelLink>()> channel_status;
    std::shared_ptr<VoiceReplyChats> voice_reply_chats;
    std::shared_ptr<security::FailsafeManager> failsafe;             // optional
    std::shared_ptr<security::CircuitBreakerRegistry> breakers;      // optional
    // The safety words the caller hands parse_command; none: the defaults.
    std::optional<security::SafetyWordsConfig> safety_words;
    // The running version, without a leading "v".
    std::string version;
    // The per-chat settings the bots' /status shows and Discord's /config changes; optional.
    std::shared_ptr<stores::ChannelSettingsManager> settings;
    // Where the chats' turns are held, which the halts end (the reply context's); the web chat
    // watches its turn there. Optional.
    std::shared_ptr<runner::RunningTurns> running_turns;
};

// The chat a command was typed in: a few answers keep the wording that chat has always had.
enum class ChatKind { WebChat, Telegram, Discord };

// One use of a command, as the chat's own syntax gave it.
struct CommandCall {
    ChatKind chat = ChatKind::WebChat;
    ChatCommand command;
    std::string session_id;
    // The agent the chat talks to; empty: the main agent.
    std::string agent_id;
    // The text after the command word, trimmed; none when there was nothing.
    std::optional<std::string> argument;
    // An administrator (the web chat's loopback or admin peer; Discord: Manage Server).
    bool privileged = false;
    // Whose settings apply: the Telegram chat id, the Discord server id ("dm" outside one).
    std::string settings_scope;
    // What voice mode is held under; empty: the session id.
    std::string voice_key;
    // Runs one turn of the chat's agent on a text and gives its answer (/ask).
    std::function<boost::asio::awaitable<std::string>(std::string text)> ask;
};

using CommandHandler = boost::asio::awaitable<std::string> (*)(const CommandCall&, const CommandContext&);

// Where a row is offered, as a set of bits.
inline constexpr unsigned IN_WEB_CHAT = 1U << 0;
inline constexpr unsigned IN_TELEGRAM = 1U << 1;
inline constexpr unsigned IN_DISCORD = 1U << 2;
inline constexpr unsigned IN_EVERY_CHAT = IN_WEB_CHAT | IN_TELEGRAM | IN_DISCORD;

struct ChatCommandDef {
    ChatCommand::Kind kind;
    // As typed after the slash (or the first safety word); the aliases likewise.
    std::string_view name;
    std::array<std::string_view, 2> aliases;
    // The help line: how it is typed and what it does; no usage: not in the help.
    std::string_view usage;
    std::string_view summary;
    // Its full effect needs an administrator; others are refused or get the lesser effect the
    // handler names.
    bool privileged;
    unsigned offered_in;
    CommandHandler handler;
};

// Every command, in the help's order.
std::span<const ChatCommandDef> chat_command_table();

// The row whose name or alias is exactly `word` (no slash) and that `chat` offers.
const ChatCommandDef* find_chat_command(std::string_view word, ChatKind chat);

// The help text of a chat: the rows it offers with a usage, then the safety words. The web chat
// and the Telegram bot offer the same list.
std::string help_text(ChatKind chat);

// Carries the call out through its kind's row and gives the reply; a row the call's chat does not
// offer gives nothing.
boost::asio::awaitable<std::string> run_command(CommandCall call, const CommandContext& ctx);

// The command's payload from its argument, as parse_command reads it: Unknown when the row
// needs an argument it did not get (/pair without a code).
ChatCommand with_argument(ChatCommand::Kind kind, std::optional<std::string> argument);

// A slash and an ASCII letter, or "!" and anything but a blank, after trimming.
bool is_command(std::string_view text);

// Never fails: anything that is not a command is Kind::Unknown. Without a configuration the
// default safety words apply.
ChatCommand parse_command(std::string_view text, const security::SafetyWordsConfig* safety_words = nullptr);

// Carries the command out for the session and agent and gives the reply; every failure becomes
// a reply text. Anyone who may speak in the chat may stop it; without `privileged` (a loopback
// peer or an administrator) the stop-all word stops only this chat and the resume word lifts
// only a stop made by a chat's stop word. Unknown has no reply (callers send it to the agent
// instead).
boost::asio::awaitable<std::string> handle_command(ChatCommand command, std::string session_id, std::string agent_id,
                                                   const CommandContext& ctx, bool privileged);

}  // namespace vellomar::gateway::chat
