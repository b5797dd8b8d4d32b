#include "gateway/chat/chat_commands.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/computer_use_registry.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/chat/screenshot_audit.hpp"
#include "gateway/chat/session.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "security/safety_word.hpp"

#include <charconv>
#include <chrono>

namespace vellomar::gateway::chat_commands {

namespace {

constexpr std::string_view CHAT_COMMANDS_TARGET = "vellomar_gateway::chat_commands";

using Kind = ChatCommand::Kind;

constexpr std::string_view HELP_TEXT =
    "📖 *Available Commands*\n\n"
    "`/status` — Agent status and session info\n"
    "`/new` — Clear session, start fresh\n"
    "`/usage` — Token usage and cost summary\n"
    "`/help` — Show this help message\n"
    "`/compact` — Force session compression\n"
    "`/model [name]` — Show or switch model\n"
    "`/pair <code>` — Verify pairing code\n"
    "`/voice` — Toggle voice reply\n\n"
    "*Safety Words*\n"
    "`!STOP` / `!停止` — Stop current agent\n"
    "`!STOP ALL` / `!全部停止` — Emergency stop all\n"
    "`!RESUME` / `!恢復` — Resume agent\n"
    "`!STATUS` / `!狀態` — Check safety status";

constexpr std::string_view PERMISSION_DENIED = security::safety_word::RESUME_DENIED_REPLY;
constexpr std::string_view FAILSAFE_MISSING = "⚠️ Failsafe system not initialized.";

struct CommandWord {
    std::string_view word;
    Kind kind;
};

constexpr CommandWord COMMAND_WORDS[] = {
    {"status", Kind::Status},   {"s", Kind::Status},         {"new", Kind::New},         {"reset", Kind::New},
    {"usage", Kind::Usage},     {"cost", Kind::Usage},       {"help", Kind::Help},       {"h", Kind::Help},
    {"compact", Kind::Compact}, {"model", Kind::Model},      {"m", Kind::Model},         {"pair", Kind::Pair},
    {"voice", Kind::Voice},     {"v", Kind::Voice},          {"screenshot", Kind::Screenshot},
    {"ss", Kind::Screenshot},   {"computer", Kind::Screenshot}, {"pause", Kind::Pause}, {"resume", Kind::Resume},
    {"stop", Kind::Stop},       {"replay", Kind::Replay},
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint32_t replay_count(const std::optional<std::string>& arg) {
    if (!arg) return DEFAULT_REPLAY_COUNT;
    std::string_view digits = *arg;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return DEFAULT_REPLAY_COUNT;
    return n;
}

ChatCommand with_argument(Kind kind, std::optional<std::string> arg) {
    switch (kind) {
        case Kind::Model:
            if (arg && arg->empty()) arg.reset();
            return {Kind::Model, std::move(arg)};
        case Kind::Pair:
            if (!arg || arg->empty()) return {};
            return {Kind::Pair, std::move(arg)};
        case Kind::Replay: return {Kind::Replay, std::nullopt, replay_count(arg)};
        case Kind::Screenshot:
            if (arg && core::utf8::iequals_ascii(*arg, "on")) return {Kind::ComputerOn};
            if (arg && core::utf8::iequals_ascii(*arg, "off")) return {Kind::ComputerOff};
            return {Kind::Screenshot};
        default: return {kind};
    }
}

struct AgentFacts {
    std::string display_name = "Unknown";
    std::string role = "N/A";
    std::string status = "N/A";
    std::string model = "N/A";
};

const agent::LoadedAgent* pick_agent(const CommandContext& ctx, std::string_view agent_id) {
    if (!ctx.registry) return nullptr;
    if (auto* named = ctx.registry->get(agent_id)) return named;
    return ctx.registry->main_agent();
}

boost::asio::awaitable<std::string> handle_status(const std::string& session_id, const std::string& agent_id,
                                                  const CommandContext& ctx) {
    AgentFacts facts;
    if (auto* agent = pick_agent(ctx, agent_id)) {
        const auto& info = agent->config.agent;
        facts = {info.display_name, std::string(core::debug_name(info.role)), std::string(core::debug_name(info.status)),
                 agent->config.model.preferred};
    }
    std::string session_line = "Session: N/A";
    if (ctx.sessions) {
        auto session = co_await core::on_blocking_pool([&] { return ctx.sessions->get_or_create(session_id, agent_id); });
        if (session) session_line = fmt::format("Tokens: {}\nLast active: {}", session->total_tokens, session->last_active);
    }
    std::string channels;
    for (const auto& link : ctx.channel_status ? ctx.channel_status() : std::vector<ChannelLink>{}) {
        if (!channels.empty()) channels += ", ";
        channels += fmt::format("{} {}", link.connected ? "🟢" : "🔴", link.name);
    }
    if (channels.empty()) channels = "none";
    co_return fmt::format("📊 *Status*\nAgent: {}\nRole: {}\nStatus: {}\nModel: `{}`\n{}\nChannels: {}\nVersion: v{}",
                          facts.display_name, facts.role, facts.status, facts.model, session_line, channels, ctx.version);
}

std::string handle_model(const std::optional<std::string>& requested, const std::string& agent_id,
                         const CommandContext& ctx) {
    auto* agent = pick_agent(ctx, agent_id);
    if (!agent) return "⚠️ No agent found.";
    const auto& current = agent->config.model.preferred;
    if (!requested) return fmt::format("🤖 Current model: `{}`", current);
    return fmt::format(
        "🔄 Current model: `{}`\nRequested: `{}`\n⚠️ Model switching via chat is read-only. Update `agent.toml [model] "
        "preferred` to change.",
        current, *requested);
}

boost::asio::awaitable<std::string> handle_new(const std::string& session_id, const CommandContext& ctx) {
    Result<void> deleted(std::unexpect, core::Error::gateway("session store not available"));
    if (ctx.sessions) deleted = co_await core::on_blocking_pool([&] { return ctx.sessions->delete_session(session_id); });
    if (!deleted) {
        auto error = deleted.error().to_string();
        log::emit(log::Level::Warn, CHAT_COMMANDS_TARGET, "Failed to clear session", {{"session_id", session_id}, {"error", error}});
        co_return fmt::format("⚠️ Failed to clear session: {}", error);
    }
    co_return "✅ Session cleared. Starting fresh!";
}

boost::asio::awaitable<std::string> handle_compact(const std::string& session_id, const CommandContext& ctx) {
    Result<std::uint32_t> saved(std::unexpect, core::Error::gateway("session store not available"));
    if (ctx.sessions) saved = co_await core::on_blocking_pool([&] { return ctx.sessions->force_compress(session_id); });
    if (!saved) {
        auto error = saved.error().to_string();
        log::warn(CHAT_COMMANDS_TARGET, "Failed to compress session: {}", error);
        co_return fmt::format("⚠️ Compression failed: {}", error);
    }
    co_return fmt::format("🗜️ Session compressed. Saved ~{} tokens.", *saved);
}

std::string replay_line(const screenshot_audit::AuditEntry& e) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(e.timestamp);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::hh_mm_ss hms(secs - day);
    std::string shot = e.screenshot_path ? fmt::format(" [截圖: {}]", e.screenshot_path->string()) : std::string();
    return fmt::format("• {:02}:{:02}:{:02} [{}] {}{}", hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       e.tier, e.action, shot);
}

boost::asio::awaitable<std::string> handle_replay(std::uint32_t n, const std::string& agent_id, const CommandContext& ctx) {
    auto read = [&] { return screenshot_audit::BrowserAuditLog(ctx.home).entries_for_agent(agent_id, n); };
    auto entries = co_await core::on_blocking_pool(read);
    if (!entries) {
        auto error = entries.error().to_string();
        log::emit(log::Level::Warn, CHAT_COMMANDS_TARGET, "Failed to read audit log", {{"error", error}});
        co_return fmt::format("⚠️ 讀取審計記錄失敗：{}", error);
    }
    if (entries->empty()) co_return "📭 沒有找到截圖記錄";
    std::string out = fmt::format("📸 最近 {} 筆操作記錄：", entries->size());
    for (const auto& e : *entries) out += "\n" + replay_line(e);
    co_return out;
}

std::string handle_safety_stop(const std::string& scope, const CommandContext& ctx) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    ctx.failsafe->force_halt(scope, security::safety_word::CHAT_COMMAND_STOP_REASON);
    if (ctx.breakers) ctx.breakers->reset(scope);
    return "🛑 Agent stopped. Use `!RESUME` to restart.";
}

// Stopping is always safe, but halting every agent is not everyone's to decide: from someone
// without the right it stops only this chat.
std::string handle_safety_stop_all(const std::string& scope, const CommandContext& ctx, bool privileged) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    if (!privileged) {
        log::warn(CHAT_COMMANDS_TARGET, "Stop-all word without administrator rights — halting this chat only");
        ctx.failsafe->force_halt(scope, security::safety_word::CHAT_STOP_ALL_SCOPE_REASON);
        if (ctx.breakers) ctx.breakers->reset(scope);
        return std::string(security::safety_word::STOP_ALL_SCOPE_ONLY_REPLY);
    }
    constexpr std::string_view reason = "safety word: !STOP ALL";
    ctx.failsafe->force_halt(security::GLOBAL_SCOPE, reason);
    for (const auto& [scope, state] : ctx.failsafe->all_states())
        if (state.level != security::FailsafeLevel::L0) ctx.failsafe->force_halt(scope, reason);
    return "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.";
}

std::string handle_safety_resume(const std::string& scope, const CommandContext& ctx, bool privileged) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    const auto global = ctx.failsafe->get_level(security::GLOBAL_SCOPE);
    if (!privileged) {
        // Only a stop made by a chat's own stop word; a global halt, an administrator's halt or
        // an escalation needs an administrator.
        const auto state = ctx.failsafe->get_state(scope);
        if (global != security::FailsafeLevel::L0 || (state && !security::safety_word::stopped_from_chat(state->reason)))
            return std::string(PERMISSION_DENIED);
        ctx.failsafe->resume(scope);
        return "✅ Agent resumed. Normal operation restored.";
    }
    ctx.failsafe->resume(scope);
    if (global != security::FailsafeLevel::L0) {
        ctx.failsafe->resume(security::GLOBAL_SCOPE);
        return "✅ Agent resumed. Global halt also cleared.";
    }
    return "✅ Agent resumed. Normal operation restored.";
}

std::string handle_safety_status(const std::string& scope, const CommandContext& ctx) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    auto scope_text = security::format_status(scope, ctx.failsafe->get_state(scope), ctx.failsafe->now());
    std::string global_text = ctx.failsafe->get_state(security::GLOBAL_SCOPE) ? "\n\n⚠️ GLOBAL HALT is active." : "";
    std::string breaker_text;
    if (ctx.breakers) {
        auto reason = ctx.breakers->get_trip_reason(scope);
        breaker_text = fmt::format("\n\nCircuit Breaker: {}{}", security::to_string(ctx.breakers->get_state(scope)),
                                   reason ? fmt::format(" ({})", security::to_string(*reason)) : std::string());
    }
    return fmt::format("🔒 *Safety Status*\n\n{}{}{}", scope_text, global_text, breaker_text);
}

}  // namespace

bool VoiceReplyChats::toggle(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = chats_.find(key); it != chats_.end()) {
        chats_.erase(it);
        return false;
    }
    chats_.emplace(key);
    return true;
}

bool VoiceReplyChats::contains(std::string_view key) const {
    std::lock_guard lock(mu_);
    return chats_.contains(key);
}

bool is_command(std::string_view text) {
    auto t = core::utf8::trim(text);
    if (t.size() < 2) return false;
    if (t[0] == '/') return is_ascii_letter(t[1]);
    return t[0] == '!' && t[1] != ' ';
}

ChatCommand parse_command(std::string_view text, const security::SafetyWordsConfig* safety_words) {
    const auto trimmed = core::utf8::trim(text);
    static const security::SafetyWordsConfig defaults;
    if (auto action = security::safety_word::check(trimmed, safety_words ? *safety_words : defaults)) {
        switch (*action) {
            case security::safety_word::SafetyAction::Stop: return {Kind::SafetyStop};
            case security::safety_word::SafetyAction::StopAll: return {Kind::SafetyStopAll};
            case security::safety_word::SafetyAction::Resume: return {Kind::SafetyResume};
            case security::safety_word::SafetyAction::Status: return {Kind::SafetyStatus};
        }
    }
    if (trimmed.size() <= 1 || trimmed[0] != '/') return {};
    const auto body = trimmed.substr(1);
    std::string_view word = body;
    std::optional<std::string> arg;
    for (std::size_t i = 0; i < body.size();) {
        const std::size_t start = i;
        if (core::utf8::is_white_space(core::utf8::next(body, i))) {
            word = body.substr(0, start);
            arg = std::string(core::utf8::trim(body.substr(i)));
            break;
        }
    }
    if (word.empty()) return {};
    const auto lower = core::utf8::ascii_lower(word);
    for (const auto& [name, kind] : COMMAND_WORDS)
        if (name == lower) return with_argument(kind, std::move(arg));
    return {};
}

std::string_view handle_help() { return HELP_TEXT; }

static std::string control_computer_use(Kind kind, std::string_view session_id) {
    // Only the sessions this conversation started answer to its commands.
    const auto sessions = core::computer_use::session_registry().sessions_of_chat(session_id);
    if (sessions.empty()) return "ℹ️ 此對話沒有進行中的電腦操作 session";
    for (const auto& control : sessions) {
        if (kind == Kind::Pause) control->paused.store(true);
        else if (kind == Kind::Resume) control->paused.store(false);
        else control->stopped.store(true);
    }
    if (kind == Kind::Pause) return "⏸ Computer Use session 已暫停。發送 /resume 繼續";
    if (kind == Kind::Resume) return "▶️ Computer Use session 已恢復";
    return "🛑 Computer Use session 已終止";
}

boost::asio::awaitable<std::string> handle_command(ChatCommand command, std::string session_id, std::string agent_id,
                                                   const CommandContext& ctx, bool privileged) {
    switch (command.kind) {
        case Kind::Status: co_return co_await handle_status(session_id, agent_id, ctx);
        case Kind::New: co_return co_await handle_new(session_id, ctx);
        case Kind::Usage: co_return "💰 Usage and costs are on the dashboard's Usage page (/usage).";
        case Kind::Help: co_return std::string(HELP_TEXT);
        case Kind::Compact: co_return co_await handle_compact(session_id, ctx);
        case Kind::Model: co_return handle_model(command.text, agent_id, ctx);
        case Kind::Pair: co_return "ℹ️ Pairing verification is managed via the Dashboard → Security page.";
        case Kind::Voice:
            if (ctx.voice_reply_chats && ctx.voice_reply_chats->toggle(session_id))
                co_return "🔊 Voice mode ON — next replies will be sent as audio.";
            co_return "🔇 Voice mode OFF — replies will be sent as text.";
        case Kind::Screenshot: co_return "📸 截圖指令已接收（需要 active computer use session）";
        case Kind::ComputerOn: co_return "🖥️ Computer Use 已啟用（本次 session）";
        case Kind::ComputerOff: co_return "🖥️ Computer Use 已關閉";
        case Kind::Pause:
        case Kind::Resume:
        case Kind::Stop: co_return control_computer_use(command.kind, session_id);
        case Kind::Replay: co_return co_await handle_replay(command.count, agent_id, ctx);
        case Kind::SafetyStop:
            // The chat's stop word ends its computer-use sessions too (the web chat's Stop button).
            for (const auto& control : core::computer_use::session_registry().sessions_of_chat(session_id)) control->stopped.store(true);
            co_return handle_safety_stop(session_id, ctx);
        case Kind::SafetyStopAll: co_return handle_safety_stop_all(session_id, ctx, privileged);
        case Kind::SafetyResume: co_return handle_safety_resume(session_id, ctx, privileged);
        case Kind::SafetyStatus: co_return handle_safety_status(session_id, ctx);
        case Kind::Unknown: break;
    }
    co_return std::string();
}

}  // namespace vellomar::gateway::chat_commands
