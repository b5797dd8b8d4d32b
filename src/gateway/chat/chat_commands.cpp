/*
 * Recognises chat commands and safety words in a text and answers them with a reply string.
 * parse_command turns a text into a kind with its argument; run_command finds that kind's row in
 * the one table, checks that the row is offered in the calling chat and awaits its handler. Help
 * and word lookup read the same table, so a row describes a command for all of them. Handlers get
 * the stores, the agent registry, the failsafe and the breakers through the context, and a missing
 * one mostly becomes a reply. Session and audit log reads run on the blocking pool.
 */
#include "gateway/chat/chat_commands.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/computer_use_registry.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/chat/screenshot_audit.hpp"
#include "gateway/chat/session.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "security/safety_word.hpp"
#include "stores/channel_settings.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace vellomar::gateway::chat {

namespace {

constexpr std::string_view CHAT_COMMANDS_TARGET = "vellomar_gateway::chat_commands";

using Kind = ChatCommand::Kind;

constexpr std::string_view PERMISSION_DENIED = security::RESUME_DENIED_REPLY;
constexpr std::string_view FAILSAFE_MISSING = "⚠️ Failsafe system not initialized.";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A single leading plus is accepted, since from_chars takes none itself: "+5" gives 5. Anything
// that is not wholly a 32-bit unsigned number, such as "5x", "-1", "" or "5000000000", falls back
// to the default count. "0" is a valid number and stays 0.
std::uint32_t replay_count(const std::optional<std::string>& arg) {
    if (!arg) return DEFAULT_REPLAY_COUNT;
    std::string_view digits = *arg;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return DEFAULT_REPLAY_COUNT;
    return n;
}

struct AgentFacts {
    std::string display_name = "Unknown";
    std::string role = "N/A";
    std::string status = "N/A";
    std::string model = "N/A";
};

// An unknown agent id falls back to the main agent, so a caller cannot tell from the result that
// the name was not found. Null means there is no registry or no main agent. The registry keeps
// ownership of the agent.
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
        // The lambda borrows the ids and the context by reference. That holds because this
        // coroutine stays suspended, with its parameters alive, until the pool has finished the
        // call.
        auto session = co_await core::on_blocking_pool([&] { return ctx.sessions->get_or_create(session_id, agent_id); });
        if (session) session_line = fmt::format("Tokens: {}\nLast active: {}", session->total_tokens, session->last_active);
    }
    std::string channels;
    // Without a status callback the loop runs over an empty list, and the reply then says "none".
    for (const auto& link : ctx.channel_status ? ctx.channel_status() : std::vector<ChannelLink>{}) {
        if (!channels.empty()) channels += ", ";
        channels += fmt::format("{} {}", link.connected ? "🟢" : "🔴", link.name);
    }
    if (channels.empty()) channels = "none";
    co_return fmt::format("📊 *Status*\nAgent: {}\nRole: {}\nStatus: {}\nModel: `{}`\n{}\nChannels: {}\nVersion: v{}",
                          facts.display_name, facts.role, facts.status, facts.model, session_line, channels, ctx.version);
}

// Both forms only read: the current model is shown, and a requested name is echoed back beside it
// without being checked or stored.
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
    // The result starts out as an error, so a missing store and a failed delete leave by the same
    // path below, with a log line and a warning to the user.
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
    // As in handle_new, the result begins as the error for a missing store and is overwritten only
    // when there is a store to ask.
    Result<std::uint32_t> saved(std::unexpect, core::Error::gateway("session store not available"));
    if (ctx.sessions) saved = co_await core::on_blocking_pool([&] { return ctx.sessions->force_compress(session_id); });
    if (!saved) {
        auto error = saved.error().to_string();
        log::warn(CHAT_COMMANDS_TARGET, "Failed to compress session: {}", error);
        co_return fmt::format("⚠️ Compression failed: {}", error);
    }
    co_return fmt::format("🗜️ Session compressed. Saved ~{} tokens.", *saved);
}

std::string replay_line(const chat::AuditEntry& e) {
    // The timestamp is cut to whole seconds, and the start of its day is then subtracted, which
    // leaves the time of day. For example, 3661.9 seconds past midnight prints as 01:01:01. Floor
    // rounds towards the past, so the difference is never negative. No time zone is applied, and
    // the date is not shown.
    const auto secs = std::chrono::floor<std::chrono::seconds>(e.timestamp);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::hh_mm_ss hms(secs - day);
    std::string shot = e.screenshot_path ? fmt::format(" [截圖: {}]", e.screenshot_path->string()) : std::string();
    return fmt::format("• {:02}:{:02}:{:02} [{}] {}{}", hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       e.tier, e.action, shot);
}

boost::asio::awaitable<std::string> handle_replay(std::uint32_t n, const std::string& agent_id, const CommandContext& ctx) {
    // The log is opened and read inside the lambda, so the file work happens on the pool's thread
    // and not on the one that serves the chats.
    auto read = [&] { return chat::BrowserAuditLog(ctx.home).entries_for_agent(agent_id, n); };
    auto entries = co_await core::on_blocking_pool(read);
    if (!entries) {
        auto error = entries.error().to_string();
        log::emit(log::Level::Warn, CHAT_COMMANDS_TARGET, "Failed to read audit log", {{"error", error}});
        co_return fmt::format("⚠️ 讀取審計記錄失敗：{}", error);
    }
    if (entries->empty()) co_return "📭 沒有找到截圖記錄";
    // The heading counts the entries found, not those asked for: a request for 20 that finds 3
    // says 3.
    std::string out = fmt::format("📸 最近 {} 筆操作記錄：", entries->size());
    for (const auto& e : *entries) out += "\n" + replay_line(e);
    co_return out;
}

// The halt is stored with its reason, and that reason matters later: handle_safety_resume looks at
// it to decide whether someone without administrator rights may lift the halt. The scope's breaker
// is reset along with the halt.
std::string handle_safety_stop(const std::string& scope, const CommandContext& ctx) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    ctx.failsafe->force_halt(scope, security::CHAT_COMMAND_STOP_REASON);
    if (ctx.breakers) ctx.breakers->reset(scope);
    return "🛑 Agent stopped. Use `!RESUME` to restart.";
}

// Stopping is always safe, but halting every agent is not everyone's to decide: from someone
// without the right it stops only this chat.
std::string handle_safety_stop_all(const std::string& scope, const CommandContext& ctx, bool privileged) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    if (!privileged) {
        log::warn(CHAT_COMMANDS_TARGET, "Stop-all word without administrator rights — halting this chat only");
        ctx.failsafe->force_halt(scope, security::CHAT_STOP_ALL_SCOPE_REASON);
        if (ctx.breakers) ctx.breakers->reset(scope);
        return std::string(security::STOP_ALL_SCOPE_ONLY_REPLY);
    }
    constexpr std::string_view reason = "safety word: !STOP ALL";
    // The global scope is halted first, so the stop is in force before the single scopes are gone
    // through.
    ctx.failsafe->force_halt(security::GLOBAL_SCOPE, reason);
    // Scopes at L0 get no halt of their own and depend on the global one. A scope already at
    // another level is halted under this reason too. The global scope is passed over because it
    // was halted just above.
    for (const auto& [scope, state] : ctx.failsafe->all_states())
        if (scope != security::GLOBAL_SCOPE && state.level != security::FailsafeLevel::L0) ctx.failsafe->force_halt(scope, reason);
    return "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.";
}

std::string handle_safety_resume(const std::string& scope, const CommandContext& ctx, bool privileged) {
    if (!ctx.failsafe) return std::string(FAILSAFE_MISSING);
    // The global level is read before anything is resumed, since it decides both whether an
    // unprivileged caller is refused and which reply an administrator gets.
    const auto global = ctx.failsafe->get_level(security::GLOBAL_SCOPE);
    if (!privileged) {
        // Only a stop made by a chat's own stop word; a global halt, an administrator's halt or
        // an escalation needs an administrator.
        const auto state = ctx.failsafe->get_state(scope);
        // Two things refuse the caller: a global level other than L0, or a recorded state whose
        // reason did not come from a chat. A scope with no recorded state passes, so !RESUME in a
        // chat that was never stopped is answered as resumed.
        if (global != security::FailsafeLevel::L0 || (state && !security::stopped_from_chat(state->reason)))
            return std::string(PERMISSION_DENIED);
        ctx.failsafe->resume(scope);
        return "✅ Agent resumed. Normal operation restored.";
    }
    // An administrator's resume lifts this chat's scope whatever the reason for its halt, and then
    // the global scope if that was raised.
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
    // The breaker line appears only when there are breakers, and a trip reason is added in
    // brackets only when one is recorded.
    if (ctx.breakers) {
        auto reason = ctx.breakers->get_trip_reason(scope);
        breaker_text = fmt::format("\n\nCircuit Breaker: {}{}", security::to_string(ctx.breakers->get_state(scope)),
                                   reason ? fmt::format(" ({})", security::to_string(*reason)) : std::string());
    }
    return fmt::format("🔒 *Safety Status*\n\n{}{}{}", scope_text, global_text, breaker_text);
}


// ---- The rows' handlers: one signature for every chat ------------------------------------------

using Reply = boost::asio::awaitable<std::string>;

// The chat service a command's chat is, whose type keys its settings.
constexpr std::string_view service_type(ChatKind chat) {
    switch (chat) {
        case ChatKind::WebChat: return "webchat";
        case ChatKind::Telegram: return "telegram";
        case ChatKind::Discord: return "discord";
    }
    return {};
}
// This fails the build, instead of a command at run time, when a chat's type string no longer
// names a service with a bot or a switch shown by the commands is gone. The kinds are listed by
// hand, so a new ChatKind is checked only after it is added to the loop.
static_assert(
    [] {
        for (const auto chat : {ChatKind::WebChat, ChatKind::Telegram, ChatKind::Discord}) {
            const auto* service = core::chat_service(service_type(chat));
            if (!service || !service->has_bot) return false;
        }
        // What /status shows of a bot's chat and /config switches.
        return core::has_chat_switch(*core::chat_service(service_type(ChatKind::Telegram)), core::SETTING_MENTION_ONLY) &&
               core::has_chat_switch(*core::chat_service(service_type(ChatKind::Discord)), core::SETTING_MENTION_ONLY) &&
               core::has_chat_switch(*core::chat_service(service_type(ChatKind::Discord)), core::SETTING_AUTO_THREAD);
    }(),
    "a chat of the commands is no chat service with a bot, or lacks a switch its commands show");

const agent::LoadedAgent* main_agent_of(const CommandContext& ctx) { return ctx.registry ? ctx.registry->main_agent() : nullptr; }

// A missing settings store reads as off, the same as the default passed for a setting that was
// never written.
boost::asio::awaitable<bool> setting_on(const CommandContext& ctx, std::string_view chat, const std::string& scope,
                                        std::string_view key) {
    if (!ctx.settings) co_return false;
    co_return co_await ctx.settings->get_bool(chat, scope, key, false);
}

std::string_view tick(bool on) { return on ? "✅" : "❌"; }

// The bots' /status shows the agent that answers there (an agent's own bot: that agent; the
// gateway's bot: the main agent) and its chat's settings.
Reply status_row(const CommandCall& c, const CommandContext& ctx) {
    // The web chat gets the fuller status with session, tokens and channels; the bots get the
    // agent and the switches of their chat.
    if (c.chat == ChatKind::WebChat) co_return co_await handle_status(c.session_id, c.agent_id, ctx);
    // The id is looked up only when it is not empty. An id the registry does not know gives null
    // and leads to the main agent on the next line.
    const auto* own = !c.agent_id.empty() && ctx.registry ? ctx.registry->get(c.agent_id) : nullptr;
    const auto* main = own ? own : main_agent_of(ctx);
    const bool discord = c.chat == ChatKind::Discord;
    std::string agent_text = "No agent configured";
    // The format string is picked at run time because Discord marks bold with two asterisks and
    // Telegram with one. fmt::runtime gives up the compile-time check, so both strings must keep
    // the same three placeholders in the same order; too many would throw when the command runs.
    if (main)
        agent_text = fmt::format(fmt::runtime(discord ? "**Agent**: {} ({})\n**Model**: {}" : "*Agent*: {} ({})\n*Model*: {}"),
                                 main->config.agent.display_name, main->name(), main->config.model.preferred);
    const auto service = service_type(c.chat);
    const bool mention_only = co_await setting_on(ctx, service, c.settings_scope, core::SETTING_MENTION_ONLY);
    if (!discord) co_return fmt::format("{}\n\nMention Only: {}", agent_text, tick(mention_only));
    const bool auto_thread = co_await setting_on(ctx, service, c.settings_scope, core::SETTING_AUTO_THREAD);
    co_return fmt::format("{}\n\n**Guild Settings**:\nMention Only: {}\nAuto Thread: {}", agent_text, tick(mention_only),
                          tick(auto_thread));
}

// The web chat's reply comes from handle_new; the bots' reply names the cleared session instead.
// Both delete by session id and report a missing store as a failed clear.
Reply new_row(const CommandCall& c, const CommandContext& ctx) {
    if (c.chat == ChatKind::WebChat) co_return co_await handle_new(c.session_id, ctx);
    Result<void> deleted(std::unexpect, core::Error::gateway("the session store is not open"));
    if (ctx.sessions) deleted = co_await core::on_blocking_pool([&] { return ctx.sessions->delete_session(c.session_id); });
    if (!deleted) co_return fmt::format("⚠️ Failed to clear session: {}", deleted.error().to_string());
    co_return fmt::format("✅ Session `{}` cleared.", c.session_id);
}

Reply usage_row(const CommandCall&, const CommandContext&) {
    // The sentence as fixed, with the page the dashboard really has.
    co_return "💰 Usage tracking is available in the Dashboard → Usage page.";
}

Reply help_row(const CommandCall& c, const CommandContext&) { co_return help_text(c.chat); }

Reply compact_row(const CommandCall& c, const CommandContext& ctx) { co_return co_await handle_compact(c.session_id, ctx); }

Reply model_row(const CommandCall& c, const CommandContext& ctx) { co_return handle_model(c.command.text, c.agent_id, ctx); }

Reply pair_row(const CommandCall&, const CommandContext&) {
    co_return "ℹ️ Pairing verification is managed via the Dashboard → Security page.";
}

Reply voice_row(const CommandCall& c, const CommandContext& ctx) {
    // A caller that gives no voice key switches the mode for the session id, so whoever later asks
    // whether the chat wants audio has to use the same choice of key.
    const auto& key = c.voice_key.empty() ? c.session_id : c.voice_key;
    // toggle returns the new state. Without a set of chats nothing is switched, and the reply says
    // that voice is off.
    const bool on = ctx.voice_reply_chats && ctx.voice_reply_chats->toggle(key);
    if (c.chat == ChatKind::Telegram) co_return on ? "🎤 Voice reply mode enabled" : "🔇 Voice reply mode disabled";
    co_return on ? "🔊 Voice mode ON — next replies will be sent as audio." : "🔇 Voice mode OFF — replies will be sent as text.";
}

Reply ask_row(const CommandCall& c, const CommandContext&) {
    // A missing and an empty question both get the usage line. When the caller supplied no ask
    // function, the reply is an empty string.
    if (!c.argument || c.argument->empty()) co_return "Usage: /ask <your question>";
    if (!c.ask) co_return std::string();
    co_return co_await c.ask(*c.argument);
}

// What a Telegram client sends first: who answers here, and where the commands are.
Reply start_row(const CommandCall& c, const CommandContext& ctx) {
    // An unknown agent id greets in the name of the main agent, as pick_agent falls back to it.
    const auto* agent = pick_agent(ctx, c.agent_id);
    if (!agent) co_return "👋 Hello! No agent is set up here yet. Send /help for the list of commands.";
    co_return fmt::format("👋 Hello, I'm {}. Send me a message and I'll answer. Send /help for the list of commands.",
                          agent->config.agent.display_name);
}

// Sets a flag on each session this conversation started and returns at once, without waiting for a
// session to act on it. Pause and resume write the same flag, while stop has its own and leaves
// the paused flag as it is. Any kind other than Pause or Resume is treated as a stop, so callers
// must pass one of the three.
std::string control_computer_use(Kind kind, std::string_view session_id) {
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

Reply screenshot_row(const CommandCall&, const CommandContext&) { co_return "📸 截圖指令已接收（需要 active computer use session）"; }
Reply computer_on_row(const CommandCall&, const CommandContext&) { co_return "🖥️ Computer Use 已啟用（本次 session）"; }
Reply computer_off_row(const CommandCall&, const CommandContext&) { co_return "🖥️ Computer Use 已關閉"; }
Reply pause_row(const CommandCall& c, const CommandContext&) { co_return control_computer_use(Kind::Pause, c.session_id); }
Reply resume_row(const CommandCall& c, const CommandContext&) { co_return control_computer_use(Kind::Resume, c.session_id); }
Reply stop_row(const CommandCall& c, const CommandContext&) { co_return control_computer_use(Kind::Stop, c.session_id); }

Reply replay_row(const CommandCall& c, const CommandContext& ctx) { co_return co_await handle_replay(c.command.count, c.agent_id, ctx); }

Reply session_info_row(const CommandCall& c, const CommandContext& ctx) {
    Result<chat::Session> found(std::unexpect, core::Error::gateway("no session store"));
    // The agent is given as "main" here, not taken from the call. A missing store and a failed
    // read both end in the same short reply.
    if (ctx.sessions) found = co_await core::on_blocking_pool([&] { return ctx.sessions->get_or_create(c.session_id, "main"); });
    if (!found) co_return "No active session.";
    co_return fmt::format("**Session**: `{}`\n**Tokens**: {}\n**Last Active**: {}", found->id, found->total_tokens, found->last_active);
}

std::string_view enabled_text(bool on) { return on ? "Enabled ✅" : "Disabled ❌"; }

// "show", or a switch and "true"/"false": Discord's /config sub-commands as one argument.
Reply config_row(const CommandCall& c, const CommandContext& ctx) {
    const std::string argument = c.argument.value_or("");
    // The words are used beside the argument they were split from, so that string is kept in a
    // local for as long as they are needed.
    const auto words = core::utf8::split_white_space(argument);
    const std::string sub = words.empty() ? std::string() : std::string(words[0]);
    if (!ctx.settings) co_return "⚠️ Failed to save setting: the settings store is not open";
    if (sub == "show") {
        const auto rows = co_await ctx.settings->get_all(service_type(c.chat), c.settings_scope);
        if (rows.empty()) co_return "No custom settings configured. Using defaults.";
        std::string lines;
        for (const auto& [key, value] : rows) lines += fmt::format("{}`{}`: {}", lines.empty() ? "" : "\n", key, value);
        co_return lines;
    }
    const auto* service = core::chat_service(service_type(c.chat));
    // Only a switch that the chat's service declares gets past this line, so a typed word cannot
    // create an arbitrary key in the settings.
    if (!service || !core::has_chat_switch(*service, sub)) co_return "Unknown subcommand";
    // Only the exact second word "true" turns a switch on. "TRUE", "on" or no second word at all
    // writes "false".
    const bool on = words.size() > 1 && words[1] == "true";
    auto written = co_await ctx.settings->set(service->type, c.settings_scope, sub, on ? "true" : "false");
    if (!written) co_return fmt::format("⚠️ Failed to save setting: {}", written.error());
    co_return fmt::format("{}: **{}**", sub == core::SETTING_MENTION_ONLY ? "Mention-only mode" : "Auto-thread mode", enabled_text(on));
}

Reply switch_agent_row(const CommandCall& c, const CommandContext& ctx) {
    const auto name = c.argument.value_or("");
    // The name is looked up before it is stored, so an override is written only for an agent the
    // registry knows at that moment. A name that is not found, or a missing registry, leads to the
    // list of available agents below, which is empty without a registry.
    if (ctx.registry && ctx.registry->get(name) != nullptr) {
        if (!ctx.settings) co_return "⚠️ Failed to save setting: the settings store is not open";
        auto written = co_await ctx.settings->set(service_type(c.chat), c.settings_scope, core::SETTING_AGENT_OVERRIDE, name);
        if (!written) co_return fmt::format("⚠️ Failed to save setting: {}", written.error());
        co_return fmt::format("Switched to agent: **{}**", name);
    }
    std::string available;
    if (ctx.registry)
        for (const auto* a : ctx.registry->list()) available += (available.empty() ? "" : ", ") + a->name();
    co_return fmt::format("Agent `{}` not found.\nAvailable: {}", name, available);
}

Reply safety_stop_row(const CommandCall& c, const CommandContext& ctx) {
    // The chat's stop word ends its computer-use sessions too (the web chat's Stop button).
    for (const auto& control : core::computer_use::session_registry().sessions_of_chat(c.session_id)) control->stopped.store(true);
    // The sessions were flagged before this call, so they are told to stop even when there is no
    // failsafe and the reply only says that it is missing.
    co_return handle_safety_stop(c.session_id, ctx);
}
// The caller's rights go along with the call, since a stop without them is narrowed to this chat
// and not refused.
Reply safety_stop_all_row(const CommandCall& c, const CommandContext& ctx) {
    co_return handle_safety_stop_all(c.session_id, ctx, c.privileged);
}
Reply safety_resume_row(const CommandCall& c, const CommandContext& ctx) {
    co_return handle_safety_resume(c.session_id, ctx, c.privileged);
}
Reply safety_status_row(const CommandCall& c, const CommandContext& ctx) { co_return handle_safety_status(c.session_id, ctx); }

constexpr unsigned IN_BOTS = IN_TELEGRAM | IN_DISCORD;

// The one table. The help lists the rows with a usage in this order, then the safety words,
// which are matched by the configured words rather than by name.
constexpr ChatCommandDef TABLE[] = {
    {Kind::Status, "status", {"s"}, "/status", "Agent status and session info", false, IN_EVERY_CHAT, status_row},
    {Kind::New, "new", {"reset"}, "/new", "Clear session, start fresh", false, IN_EVERY_CHAT, new_row},
    {Kind::Usage, "usage", {"cost"}, "/usage", "Token usage and cost summary", false, IN_EVERY_CHAT, usage_row},
    {Kind::Help, "help", {"h"}, "/help", "Show this help message", false, IN_EVERY_CHAT, help_row},
    {Kind::Compact, "compact", {}, "/compact", "Force session compression", false, IN_EVERY_CHAT, compact_row},
    {Kind::Model, "model", {"m"}, "/model [name]", "Show or switch model", false, IN_EVERY_CHAT, model_row},
    {Kind::Pair, "pair", {}, "/pair <code>", "Verify pairing code", false, IN_EVERY_CHAT, pair_row},
    {Kind::Voice, "voice", {"v"}, "/voice", "Toggle voice reply", false, IN_WEB_CHAT | IN_TELEGRAM, voice_row},
    {Kind::Ask, "ask", {}, "", "Ask AI a question", false, IN_BOTS, ask_row},
    {Kind::Start, "start", {}, "", "Greeting", false, IN_WEB_CHAT | IN_TELEGRAM, start_row},
    {Kind::Screenshot, "screenshot", {"ss", "computer"}, "", "", false, IN_WEB_CHAT, screenshot_row},
    {Kind::ComputerOn, "", {}, "", "", false, IN_WEB_CHAT, computer_on_row},
    {Kind::ComputerOff, "", {}, "", "", false, IN_WEB_CHAT, computer_off_row},
    {Kind::Pause, "pause", {}, "", "", false, IN_EVERY_CHAT, pause_row},
    {Kind::Resume, "resume", {}, "", "", false, IN_EVERY_CHAT, resume_row},
    {Kind::Stop, "stop", {}, "", "", false, IN_EVERY_CHAT, stop_row},
    {Kind::Replay, "replay", {}, "", "", false, IN_WEB_CHAT, replay_row},
    {Kind::SessionInfo, "session", {}, "", "Show current session info", false, IN_DISCORD, session_info_row},
    {Kind::Config, "config", {}, "", "Configure settings for this server", true, IN_DISCORD, config_row},
    {Kind::SwitchAgent, "agent", {}, "", "Switch active agent", true, IN_DISCORD, switch_agent_row},
    {Kind::SafetyStop, "!STOP", {}, "!STOP` / `!停止", "Stop current agent", false, IN_WEB_CHAT, safety_stop_row},
    {Kind::SafetyStopAll, "!STOP ALL", {}, "!STOP ALL` / `!全部停止", "Emergency stop all", true, IN_WEB_CHAT, safety_stop_all_row},
    {Kind::SafetyResume, "!RESUME", {}, "!RESUME` / `!恢復", "Resume agent", true, IN_WEB_CHAT, safety_resume_row},
    {Kind::SafetyStatus, "!STATUS", {}, "!STATUS` / `!狀態", "Check safety status", false, IN_WEB_CHAT, safety_status_row},
};

// A leading exclamation mark in the row's name is what makes it a safety word. Word lookup passes
// such rows over and the help lists them in a section of their own, so an ordinary command must
// not have a name that begins with one.
bool is_safety(const ChatCommandDef& row) { return row.name.starts_with('!'); }

// A value outside the known kinds gives 0, which shares no bit with a row, so nothing is offered
// to it.
unsigned bit_of(ChatKind chat) {
    switch (chat) {
        case ChatKind::WebChat: return IN_WEB_CHAT;
        case ChatKind::Telegram: return IN_TELEGRAM;
        case ChatKind::Discord: return IN_DISCORD;
    }
    return 0;
}

// Each kind should have a single row, since the first match wins. A kind with no row gives null,
// which run_command answers with an empty string.
const ChatCommandDef* row_of(Kind kind) {
    for (const auto& row : TABLE)
        if (row.kind == kind) return &row;
    return nullptr;
}

}  // namespace

// Returns the state after the call: the first call for a key gives true, the second false. Lookup
// and change happen under one lock, so two toggles at the same moment cannot both see the same old
// state.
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
    // Reading needs the lock as well, because a toggle on another thread may be changing the set.
    std::lock_guard lock(mu_);
    return chats_.contains(key);
}

// Tests the shape only, not whether the command exists: "/xyz" passes here, yet parse_command
// finds no row for it. "/1", "! stop" and a lone "!" do not pass. The length test comes first
// because the second character is read below.
bool is_command(std::string_view text) {
    auto t = core::utf8::trim(text);
    if (t.size() < 2) return false;
    if (t[0] == '/') return is_ascii_letter(t[1]);
    return t[0] == '!' && t[1] != ' ';
}

ChatCommand parse_command(std::string_view text, const security::SafetyWordsConfig* safety_words) {
    const auto trimmed = core::utf8::trim(text);
    static const security::SafetyWordsConfig defaults;
    // Safety words are tested before the slash, so a configured word works whatever character it
    // starts with and wins over a command of the same spelling. Without a configuration the
    // defaults apply; they are static and built once.
    if (auto action = security::check(trimmed, safety_words ? *safety_words : defaults)) {
        switch (*action) {
            case security::SafetyAction::Stop: return {Kind::SafetyStop};
            case security::SafetyAction::StopAll: return {Kind::SafetyStopAll};
            case security::SafetyAction::Resume: return {Kind::SafetyResume};
            case security::SafetyAction::Status: return {Kind::SafetyStatus};
        }
    }
    if (trimmed.size() <= 1 || trimmed[0] != '/') return {};
    const auto body = trimmed.substr(1);
    std::string_view word = body;
    std::optional<std::string> arg;
    // next moves i past one character, so start marks where that character began and i where the
    // rest begins. For "/replay 5" the body is "replay 5": the space starts at 6 and i becomes 7,
    // which gives the word "replay" and the argument "5". Stepping by whole characters also lets
    // white space of several bytes split the text.
    for (std::size_t i = 0; i < body.size();) {
        const std::size_t start = i;
        if (core::utf8::is_white_space(core::utf8::next(body, i))) {
            word = body.substr(0, start);
            arg = std::string(core::utf8::trim(body.substr(i)));
            break;
        }
    }
    if (word.empty()) return {};
    // The word is lowered here because the lookup compares exactly. It searches the web chat's
    // rows only, so "/ask" and "/session", which are offered to bots alone, come back as an empty
    // command.
    const auto* row = find_chat_command(core::utf8::ascii_lower(word), ChatKind::WebChat);
    return row ? with_argument(row->kind, std::move(arg)) : ChatCommand{};
}

// Shapes the argument for the few kinds that use one and drops it for the others. An empty model
// name counts as none, which makes the command show the current model, and a pairing without a
// code becomes an empty command. "/computer on" arrives as Screenshot through its alias and
// becomes ComputerOn here; the two computer rows have no name, so word lookup never reaches them.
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

std::span<const ChatCommandDef> chat_command_table() { return TABLE; }

// The word must already be in lower case. An empty word is turned away first so that it cannot
// match a blank entry, and rows without a name, safety rows and rows not offered in this chat are
// passed over. The pointer leads into the static table and stays valid.
const ChatCommandDef* find_chat_command(std::string_view word, ChatKind chat) {
    if (word.empty()) return nullptr;
    for (const auto& row : TABLE) {
        if (row.name.empty() || is_safety(row) || (row.offered_in & bit_of(chat)) == 0) continue;
        if (row.name == word || std::find(row.aliases.begin(), row.aliases.end(), word) != row.aliases.end()) return &row;
    }
    return nullptr;
}

std::string help_text(ChatKind chat) {
    std::string out = "📖 *Available Commands*\n\n";
    // A row with an empty usage still works but is not listed, as with "pause" or "replay".
    for (const auto& row : TABLE)
        if (!row.usage.empty() && !is_safety(row) && (row.offered_in & bit_of(chat)) != 0)
            out += fmt::format("`{}` — {}\n", row.usage, row.summary);
    // The words work in every chat: the bots' reply path answers them as the web chat does.
    out += "\n*Safety Words*";
    // A safety row's usage closes and reopens the code marks itself: "!STOP` / `!停止" inside the
    // outer pair shows as two separate code words with a slash between them.
    for (const auto& row : TABLE)
        if (is_safety(row)) out += fmt::format("\n`{}` — {}", row.usage, row.summary);
    return out;
}


// The call is taken by value so that it lives in this coroutine's frame while the handler, which
// holds only a reference to it, is suspended. The context is borrowed and has to outlive the
// reply.
boost::asio::awaitable<std::string> run_command(CommandCall call, const CommandContext& ctx) {
    const auto* row = row_of(call.command.kind);
    // The chat is checked here as well as in the lookup, because a caller can build a command
    // without parsing a text: Replay from Telegram, for instance, gives an empty string and its
    // handler never runs.
    if (row == nullptr || (row->offered_in & bit_of(call.chat)) == 0) co_return std::string();
    co_return co_await row->handler(call, ctx);
}


// Wraps the separate values into a call for run_command. The chat, the argument, the voice key,
// the settings scope and the ask function are not set here and keep the defaults of CommandCall.
// The values are taken by copy or move because they must survive until the coroutine runs.
boost::asio::awaitable<std::string> handle_command(ChatCommand command, std::string session_id, std::string agent_id,
                                                   const CommandContext& ctx, bool privileged) {
    CommandCall call;
    call.command = std::move(command);
    call.session_id = std::move(session_id);
    call.agent_id = std::move(agent_id);
    call.privileged = privileged;
    co_return co_await run_command(std::move(call), ctx);
}

}  // namespace vellomar::gateway::chat

