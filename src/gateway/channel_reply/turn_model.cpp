// The middle of a reply turn: an emergency stop or a computer-use request may take the turn;
// otherwise the model is called over the rotated accounts (fresh child or PTY pool), and a
// failure falls back to the local model, then the Python SDK, then a notice chosen by the kind
// of failure, with one channel_failures.jsonl record when every provider failed.
#include "agent/agent_registry.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/computer_use_registry.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/channel_reply/failure.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/channels/sender_factory.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "security/config_crypto.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/model/route_chain.hpp"
#include "gateway/model/rotation.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>

namespace vellomar::gateway::channel_reply {

namespace {

using detail::TURN_TARGET;

constexpr std::array<std::string_view, 41> COMPUTER_USE_PHRASES = {
    "打開", "開啟", "點擊", "截圖", "螢幕", "桌面", "滑鼠", "鍵盤", "操作電腦", "幫我開", "幫我點", "幫我按", "幫我打", "幫我填",
    "幫我輸入", "幫我關", "視窗", "列印", "下載", "安裝",
    "open app", "click on", "take screenshot", "on my screen", "on my desktop", "mouse", "keyboard", "type into",
    "fill the form", "close the window", "print the", "download the", "install the", "open the browser",
    "control my computer", "on my computer",
    "画面", "クリック", "開いて", "入力して", "スクリーンショット"};


// The answer to a message whose computer-use session the gateway's restart cut short.
constexpr std::string_view DESKTOP_CUT_SHORT =
    "⚠️ 這則訊息的電腦操作在閘道重新啟動時中斷了。為免重複操作，已做過的步驟不會自動重來；請先查看桌面現況，需要時再傳一次指令。";

constexpr std::size_t RECORD_ERROR_CHARS = 300;
constexpr std::size_t LOG_ERROR_CHARS = 200;

// The session's own channel when its sender can be reached again by the tools of a reply (a
// delegation's answer goes back there).
std::optional<std::string> reply_channel_of(std::string_view session_id) {
    const auto colon = session_id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (core::chat_service(session_id.substr(0, colon), core::FOR_CALLBACKS) == nullptr) return std::nullopt;
    return std::string(session_id);
}

const core::tree::Node* child(const core::tree::Node& table, std::string_view key) {
    if (table.kind != core::tree::Node::Kind::Table) return nullptr;
    for (const auto& entry : table.entries)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

// `[model.local] model` of the agent's agent.toml; none on any read or parse problem.
std::optional<std::string> local_model_name(const std::filesystem::path& agent_dir) {
    auto text = core::read_file(agent_dir / "agent.toml");
    if (!text) return std::nullopt;
    auto doc = core::toml::parse(*text);
    if (!doc) return std::nullopt;
    const auto* model = child(*doc, "model");
    const auto* local = model ? child(*model, "local") : nullptr;
    const auto* name = local ? child(*local, "model") : nullptr;
    if (!name || name->kind != core::tree::Node::Kind::String) return std::nullopt;
    return name->text;
}

// The name notices sign with: the answering agent's, else the main agent's.
std::string notice_name(const detail::TurnState& t) {
    if (t.registry == nullptr) return "Vellomar";
    const auto* agent = t.registry->get(t.agent_id);
    if (agent == nullptr) agent = t.registry->main_agent();
    return agent ? agent->config.agent.display_name : std::string("Vellomar");
}

// "2026-12-17 23:55:01.123456789 UTC"
std::string debug_log_time() {
    auto text = core::to_rfc3339(core::now_utc(), core::SecondsFormat::Nanos, true);
    if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text + " UTC";
}

// One line per failure: line feeds inside the error are written as "\n".
void append_debug_line(const std::filesystem::path& home, std::string_view what, std::string_view error) {
    std::string escaped;
    escaped.reserve(error.size());
    for (char c : error) {
        if (c == '\n') escaped += "\\n";
        else if (c == '\r') escaped += "\\r";
        else escaped += c;
    }
    detail::append_log_line(home / "debug.log", fmt::format("[{}] {}: {}", debug_log_time(), what, escaped));
}

}  // namespace

bool looks_like_computer_use_request(std::string_view text) {
    const auto lower = core::unicode::to_lower(text);
    for (auto phrase : COMPUTER_USE_PHRASES)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

namespace detail {

namespace {

namespace cu = computer_use;

// The sender the loop reports to: the originating chat, a web chat session's socket, or nothing
// when the session id names no chat.
boost::asio::awaitable<std::unique_ptr<channels::ChannelSender>> computer_use_sender(const TurnState& t) {
    const auto [channel, chat] = parse_session_id_parts(t.session_id);
    if (channel.empty() || chat.empty()) co_return std::make_unique<channels::NullSender>();
    if (const auto* service = core::chat_service(channel); service && service->in_process) {
        // The web chat's sockets and its confirmation answers know a session by its whole id.
        auto sink = t.ctx->webchat_frames ? t.ctx->webchat_frames(t.session_id) : nullptr;
        co_return channels::create_webchat_sender(t.session_id, std::move(sink), t.ctx->confirmations);
    }
    // The service's facts (its token's key, who answers a question) are its row's.
    const auto* kind = channels::channel_kind(channel);
    std::optional<std::string> token;
    if (kind && !kind->plain_key.empty()) {
        auto read = [home = t.ctx->home_dir, key = kind->plain_key] { return security::read_encrypted_config_field(home, "channels", key); };
        token = co_await core::on_blocking_pool(std::move(read));
    }
    channels::ChannelTarget target;
    target.channel_type = std::string(channel);
    target.target_id = std::string(chat);
    target.token = token.value_or(std::string());
    // The user who asked is the one whose button press answers a confirmation.
    if (kind && kind->asker_confirms) target.extra = t.user_id;
    co_return channels::create_sender(target, net::HttpClient{}, t.ctx->confirmations);
}

// A computer-use session for this message: its summary, or none to answer with text instead.
boost::asio::awaitable<std::optional<std::string>> run_computer_use(const TurnState& t) {
    const auto& home = t.ctx->home_dir;
    auto build = [&] { return cu::build_config(*t.caps, t.agent_dir); };
    auto config = co_await core::on_blocking_pool(build);
    if (!config) {
        log::emit(log::Level::Warn, TURN_TARGET, "Computer use refused: the agent's contract cannot be read", {{"error", config.error()}});
        co_return std::nullopt;
    }
    // The steps sign with a key: with the gateway's model context, whatever its account walk
    // offers (an API-key account's, then the installation's); without one, the installation's.
    // A login cannot sign them, so with no key at all no desktop is started for nothing.
    auto* models = t.ctx->run_options.runner;
    std::optional<std::string> api_key;
    bool can_sign = false;
    if (models != nullptr) {
        can_sign = co_await model::has_key_to_offer(models, home);
    } else {
        api_key = co_await get_api_key(home);
        can_sign = api_key.has_value();
    }
    if (!can_sign) {
        log::emit(log::Level::Warn, TURN_TARGET,
                  "Computer use refused: no API key to sign its steps (add an API-key account, or set ANTHROPIC_API_KEY or "
                  "[api] anthropic_api_key); answering with text",
                  {{"agent_id", t.agent_id}});
        co_return std::nullopt;
    }
    // A session for this very update that a restart cut short is not run again from its first
    // step: its clicks and typing may have done their work already.
    const auto origin = core::computer_use::update_origins().find(t.session_id);
    if (origin && origin->desktop_began_before) {
        log::emit(log::Level::Warn, TURN_TARGET, "Computer use session cut short by a restart; not run again",
                  {{"session_id", t.session_id}});
        co_return std::string(DESKTOP_CUT_SHORT);
    }
    if (origin && origin->mark_desktop_began) {
        auto mark = origin->mark_desktop_began;
        if (auto marked = co_await core::on_blocking_pool([mark] { return mark(); }); !marked) {
            // Unrecorded, a crash would run the session again after the restart.
            log::emit(log::Level::Warn, TURN_TARGET, "Computer use refused: the session's start could not be recorded",
                      {{"error", marked.error()}});
            co_return std::nullopt;
        }
    }
    // Its steps go through the accounts as the other keyed routes do, booked under the agent.
    auto orchestrator = std::make_unique<cu::ComputerUseOrchestrator>(t.agent_id, home, std::move(*config), cu::Seams{.models = models});
    auto sender = co_await computer_use_sender(t);
    const auto key = "cu-" + core::uuid_v4();
    auto started = co_await orchestrator->start_session(std::move(api_key).value_or(std::string()), t.model);
    if (!started) {
        log::emit(log::Level::Warn, TURN_TARGET, "Failed to start computer use container, falling back to text",
                  {{"error", started.error().to_string()}});
        co_return std::nullopt;
    }
    auto& registry = core::computer_use::session_registry();
    if (auto registered = registry.register_session(key, orchestrator->control(), t.session_id); !registered) {
        log::emit(log::Level::Warn, TURN_TARGET, "Failed to register computer use session", {{"error", registered.error()}});
        co_await orchestrator->stop_session();
        co_return std::nullopt;
    }
    auto result = co_await orchestrator->run_loop(t.text, *sender);
    registry.unregister_session(key);
    if (!result) {
        log::emit(log::Level::Warn, TURN_TARGET, "Computer use session failed, falling back to text", {{"error", result.error().to_string()}});
        co_return std::nullopt;
    }
    co_return std::move(*result);
}

// A pooled session keeps the prompt it started with: who writes, and what is known of this
// conversation (the sections its load appended: key facts, the prior summary, pinned
// instructions), go with every message to it instead. None for a turn without its prompt's parts.
std::optional<model::PooledPrompt> pooled_prompt_of(const TurnState& t) {
    if (t.lasting_prompt.empty() || t.conversation_sections_at > t.system_prompt.size()) return std::nullopt;
    std::string turn = t.sender_block;
    const auto sections = core::utf8::trim(std::string_view(t.system_prompt).substr(t.conversation_sections_at));
    if (!sections.empty()) turn += fmt::format("{}{}", turn.empty() ? "" : "\n\n", sections);
    return model::PooledPrompt{t.lasting_prompt, std::move(turn)};
}

// Built outside the coroutine: g++ 12 mishandles aggregate temporaries in its co_return.
ModelOutcome final_text(std::string text) {
    ModelOutcome out;
    out.text = std::move(text);
    out.final = true;
    return out;
}

ModelOutcome reply_candidate(std::string text) {
    ModelOutcome out;
    out.text = std::move(text);
    return out;
}

}  // namespace

boost::asio::awaitable<ModelOutcome> call_model(TurnState& t) {
    const auto& ctx = *t.ctx;
    const auto& home = ctx.home_dir;

    // An emergency stop ends every computer-use session of the process, whoever started it.
    if (is_emergency_stop(t.text)) {
        log::emit(log::Level::Info, TURN_TARGET, "Emergency stop detected for computer use", {{"session_id", t.session_id}});
        auto& registry = core::computer_use::session_registry();
        const auto keys = registry.list_sessions();
        for (const auto& key : keys) {
            if (auto control = registry.get_session_control(key)) control->stopped.store(true);
            registry.unregister_session(key);
        }
        co_return final_text(keys.empty() ? std::string("🛑 已停止電腦操作") : fmt::format("🛑 已停止 {} 個電腦操作 session", keys.size()));
    }
    if (t.caps && t.caps->computer_use && looks_like_computer_use_request(t.text)) {
        if (auto summary = co_await run_computer_use(t)) co_return final_text(std::move(*summary));
    }

    const std::string prompt_text = !t.pinned.empty() && t.history_flag
                                        ? fmt::format("<task_recap>\n{}\n</task_recap>\n\n{}", t.pinned, t.stored_user_content)
                                        : t.stored_user_content;
    auto history = co_await compress_history(t, prompt_text);

    auto route = cli_runtime::RuntimeMode::FreshSpawn;
    if (t.agent_dir) {
        auto mode = [dir = *t.agent_dir] { return cli_runtime::runtime_mode_for_agent(dir); };
        route = co_await core::on_blocking_pool(std::move(mode));
    }
    if (route == cli_runtime::RuntimeMode::PtyPool)
        log::emit(log::Level::Info, TURN_TARGET, "channel_reply: routing through PTY pool (OAuth → interactive, API-key → -p)",
                  {{"agent_id", t.agent_id}, {"mode", "pty_pool"}});

    model::TurnContext turn;
    turn.session_id = t.session_id;
    turn.turn_id = t.turn_id;
    turn.agent_id = t.agent_id;
    turn.reply_channel = reply_channel_of(t.session_id);
    // The chat's stop word ends this call's child; the turn then gives up without a fallback.
    auto options = ctx.run_options;
    if (t.stop.stop_possible()) options.stop = t.stop;
    // The route table of a reply: `claude` (pooled or fresh, over the rotated accounts), the
    // local model, the Python SDK, and the notice that names the failure.
    using model::ChainRoute;
    std::optional<model::ModelError> last_error;
    bool chat_stopped = false;
    auto cli = [&](const std::optional<model::ModelError>&) -> boost::asio::awaitable<model::ModelResult> {
        model::ModelRequest request{.agent_dir = t.agent_dir,
                                    .prompt = prompt_text,
                                    .model = t.model,
                                    .system_prompt = t.system_prompt,
                                    .home = home,
                                    .caps = t.caps,
                                    .ctx = std::move(turn),
                                    .options = std::move(options),
                                    .route = agent::ClaudeRoute::ChatReply,
                                    .progress = t.progress,
                                    .history = std::move(history),
                                    .pooled_prompt = route == cli_runtime::RuntimeMode::PtyPool ? pooled_prompt_of(t) : std::nullopt};
        auto called = route == cli_runtime::RuntimeMode::PtyPool ? co_await model::call_claude_cli_pty_rotated(std::move(request))
                                                                 : co_await model::call_claude_cli_rotated(std::move(request));
        if (t.stop.stop_requested()) {
            chat_stopped = true;
            co_return std::unexpected(model::ModelError{"stopped", model::CallOutcome::Stopped});
        }
        if (called) {
            log::info(TURN_TARGET, "Claude replied via Claude Code SDK ({} chars)", core::utf8::count_chars(called->text));
        } else if (called.error().outcome != model::CallOutcome::RefusedAsRoot) {
            co_await core::on_blocking_pool([&] { append_debug_line(home, "claude CLI error", called.error().text); });
            log::warn(TURN_TARGET, "claude CLI unavailable: {}", called.error().text);
            last_error = called.error();
        }
        co_return called;
    };
    // The chat's stop word, or a refusal for running as root that every other route would hide,
    // ends the chain. So does a turn that was no fault of the model service: one refused before
    // it ran (its command could not be made here, a dialog, the program's set-up), or one cut at
    // its turn limit, whose work is in its transcript; a tool-less answer written without it
    // would hide what happened.
    auto not_the_service = [](const model::ModelError& error) {
        return error.local || error.outcome == model::CallOutcome::Dialog || error.outcome == model::CallOutcome::SetupNeeded ||
               error.outcome == model::CallOutcome::MaxTurns;
    };
    auto cli_goes_on = [&](const model::ModelError& error) {
        return !chat_stopped && error.outcome != model::CallOutcome::RefusedAsRoot && !not_the_service(error);
    };
    auto local = [&](const std::optional<model::ModelError>&) -> boost::asio::awaitable<model::ModelResult> {
        std::optional<std::string> local_model;
        if (t.agent_dir) local_model = co_await core::on_blocking_pool([&] { return local_model_name(*t.agent_dir); });
        model::ModelResult answered = std::unexpected(model::ModelError{"local inference unavailable: no runner in this process", model::CallOutcome::Transport});
        if (ctx.run_options.runner != nullptr)
            answered = co_await ctx.run_options.runner->local.call(home, t.stored_user_content, t.system_prompt, std::move(local_model));
        if (answered) {
            log::info(TURN_TARGET, "Replied via local model ({} chars)", core::utf8::count_chars(answered->text));
            answered->text = fmt::format("⚠️ Claude CLI 暫時不可用（{}），本次由本地模型代為回應。\n系統會在背景自動偵測恢復。\n\n{}",
                                         classify_cli_error_hint(last_error.value_or(model::ModelError())), answered->text);
            co_return answered;
        }
        if (answered.error().outcome != model::CallOutcome::Escalated) log::debug(TURN_TARGET, "Local inference unavailable: {}", answered.error().text);
        co_return std::unexpected(std::move(answered.error()));
    };
    auto sdk = [&](const std::optional<model::ModelError>&) -> boost::asio::awaitable<model::ModelResult> {
        // Over the API-key accounts, as every route goes; a login cannot sign its request.
        const model::Booking booking{.agent_id = t.agent_id, .model = t.model, .type = model::RequestType::Chat};
        auto answered = co_await model::call_sdk_over_accounts(ctx.run_options.runner, t.stored_user_content, t.model, t.system_prompt,
                                                               home, booking, ctx.sdk_options);
        if (answered) {
            log::info(TURN_TARGET, "Claude replied via Python SDK ({} chars)", core::utf8::count_chars(answered->text));
            co_return answered;
        }
        if (answered.error().text == model::SDK_NO_KEY) {
            log::info(TURN_TARGET, "Skipping Python SDK fallback — no API key available (OAuth-only setup)");
            co_return std::unexpected(std::move(answered.error()));
        }
        co_await core::on_blocking_pool([&] { append_debug_line(home, "python SDK error", answered.error().text); });
        log::warn(TURN_TARGET, "Python SDK unavailable: {}", answered.error().text);
        if (!last_error) last_error = std::move(answered.error());
        co_return std::unexpected(*last_error);
    };
    // Every route failed: the notice names the first failure, and the failure is recorded.
    auto notice = [&](const std::optional<model::ModelError>&) -> boost::asio::awaitable<model::ModelResult> {
        const model::ModelError error = last_error.value_or(model::ModelError());
        const std::string name = notice_name(t);
        const auto reason = classify_cli_failure(error);
        log::emit(log::Level::Warn, TURN_TARGET, "Channel reply fallback — all providers failed",
                  {{"agent", name}, {"reason", std::string(debug_name(reason))}, {"last_error", std::string(core::utf8::first_chars(error.text, LOG_ERROR_CHARS))}});
        nlohmann::json record = {{"agent", name},
                                 {"error", core::utf8::first_chars(error.text, RECORD_ERROR_CHARS)},
                                 {"event", "channel_reply_fallback"},
                                 {"reason", debug_name(reason)},
                                 {"session_id", t.session_id},
                                 {"timestamp", core::to_rfc3339(core::now_utc())}};
        auto line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        co_await core::on_blocking_pool([&] { append_log_line(home / "channel_failures.jsonl", line); });
        co_return model::ClaudeReply{.text = format_fallback_message(name, error)};
    };
    auto end = co_await model::run_route_chain(
        {{ChainRoute::Cli, cli, cli_goes_on}, {ChainRoute::Local, local}, {ChainRoute::Sdk, sdk}, {ChainRoute::Notice, notice}});
    if (end.result) {
        auto out = end.route == ChainRoute::Notice ? final_text(std::move(end.result->text)) : reply_candidate(std::move(end.result->text));
        out.usage = end.result->usage;
        out.cost_usd = end.result->cost_usd;
        co_return out;
    }
    if (chat_stopped) {
        log::emit(log::Level::Info, TURN_TARGET, "Turn stopped by the chat's stop word", {{"session_id", t.session_id}});
        co_return final_text(std::string());
    }
    // The turn's own failure, told as what it was.
    if (not_the_service(end.result.error())) {
        auto told = co_await notice(end.result.error());
        co_return final_text(told ? std::move(told->text) : std::string());
    }
    // Only `claude` ends the chain without an answer: stopped, or refused for running as root.
    // Every message would meet the same refusal, and a degraded answer would hide it: the chat is
    // told what to change, and the log says it once.
    if (first_root_refusal())
        log::emit(log::Level::Warn, TURN_TARGET,
                  "claude refuses --dangerously-skip-permissions as root: run Vellomar as a normal user, or set IS_SANDBOX=1 "
                  "where the machine is itself a sandbox",
                  {{"error", std::string(core::utf8::first_chars(end.result.error().text, LOG_ERROR_CHARS))}});
    else
        log::debug(TURN_TARGET, "claude refused as root again");
    co_return final_text(format_fallback_message(notice_name(t), FailureReason::RefusedAsRoot));
}

}  // namespace detail

}  // namespace vellomar::gateway::channel_reply
