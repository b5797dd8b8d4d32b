// The commands a user types into the web chat instead of a message for the agent (`/status`,
// `/new`, `/compact`, "!STOP", ...): recognised, parsed into a ChatCommand and carried out,
// each giving the reply text. The reply context hands handle_command a CommandContext with what
// the commands act on. The Telegram bot's own commands live elsewhere.
#pragma once

#include "security/killswitch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

namespace vellomar::gateway::session {
class SessionManager;
}

namespace vellomar::gateway::chat_commands {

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
    std::shared_ptr<session::SessionManager> sessions;
    // The channel-status map in its iteration order, read under its lock.
    std::function<std::vector<ChannelLink>()> channel_status;
    std::shared_ptr<VoiceReplyChats> voice_reply_chats;
    std::shared_ptr<security::FailsafeManager> failsafe;             // optional
    std::shared_ptr<security::CircuitBreakerRegistry> breakers;      // optional
    // The safety words the caller hands parse_command; none: the defaults.
    std::optional<security::SafetyWordsConfig> safety_words;
    // The running version, without a leading "v".
    std::string version;
};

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

std::string_view handle_help();

}  // namespace vellomar::gateway::chat_commands
