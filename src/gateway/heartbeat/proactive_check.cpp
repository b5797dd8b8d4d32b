// The proactive check: a one-off, non-interactive `claude` on the agent's PROACTIVE.md, whose
// report becomes a notification line on the bus file for the dispatcher to deliver.
#include "agent/claude_command.hpp"
#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/rotation.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/running_turns.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::heartbeat {

namespace {

// A failure's text (its diagnostics and the program's words), and the start of standard error.
constexpr std::size_t ERROR_LOG_CHARS = 800;
constexpr std::size_t STDERR_LOG_CHARS = 200;

// The agent's `[proactive]` settings and the model its turns run on.
struct AgentCheckConfig {
    core::ProactiveConfig proactive;
    std::string model;
};

std::optional<AgentCheckConfig> read_proactive_config(const std::filesystem::path& agent_dir) {
    auto text = core::read_bytes(agent_dir / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return std::nullopt;
    auto config = core::AgentConfig::parse(*text);
    if (!config) return std::nullopt;
    return AgentCheckConfig{std::move(config->proactive), std::move(config->model.preferred)};
}

struct CheckOutcome {
    bool answered = false;  // `claude` ran and finished its run
    std::optional<std::string> notification;
};

// The system prompt's file of one check, made on the blocking pool, and what every attempt's
// command is made from. The file is removed when it goes out of scope, on every path.
struct PreparedRun {
    model::PromptFile file;
    agent::ClaudeCommandRequest request;
};

std::optional<PreparedRun> prepare_run_blocking(const std::filesystem::path& home, const std::filesystem::path& agent_dir,
                                                const std::string& agent_id, const std::string& prompt, std::uint32_t max_turns,
                                                const std::string& model, const HeartbeatEnv& env) {
    std::string error;
    auto failed_at = model::PromptFile::Step::Create;
    auto file = model::PromptFile::create(env.temp_dir, prompt, error, &failed_at);
    if (!file) {
        auto text = failed_at == model::PromptFile::Step::Create ? fmt::format("Proactive temp-file create failed: {}", error)
                                                                         : fmt::format("Proactive temp-file write failed: {}", error);
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, std::move(text), {{"agent", agent_id}});
        return std::nullopt;
    }
    // The agent's own model, as its turns run on: not the program's default.
    agent::ClaudeArgsRequest args{.model = model,
                                  .max_turns = max_turns,
                                  .system_prompt_file = file->path(),
                                  .message = std::string("Execute the proactive checks now.")};
    const auto mcp = agent_dir / ".mcp.json";
    std::error_code ec;
    if (std::filesystem::exists(mcp, ec)) args.mcp_config = mcp;
    // The agent's folder is the run's; whether it has the file guard is the proactive row's.
    agent::ClaudeCommandRequest request{.route = agent::ClaudeRoute::Proactive,
                                        .args = std::move(args),
                                        .agent_dir = agent_dir,
                                        .installation_key = [home] { return model::api_key_if_any_blocking(home); },
                                        .locate = env.locate_claude,
                                        .temp_dir = env.temp_dir};
    return PreparedRun{std::move(*file), std::move(request)};
}

// One attempt of the check under one account: its variables, or without one the installation's
// key.
boost::asio::awaitable<model::AttemptResult> run_under_account(const PreparedRun& prepared, const std::string& agent_id,
                                                               const model::CallOptions& options, const agent::AccountEnv& account,
                                                               std::string& stderr_text) {
    auto request = prepared.request;
    request.account_env = account.env;
    auto made = co_await core::on_blocking_pool([&request] { return agent::make_claude_command(request); });
    if (!made) {
        if (made.error().outcome == agent::CallOutcome::BinaryMissing)
            log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive check: claude CLI not found", {{"agent", agent_id}});
        co_return std::unexpected(std::move(made.error()));
    }
    co_return co_await model::run_print_child(model::PrintChild{.command = made->print_command(),
                                                                .options = options,
                                                                .reading = agent::run_reading(agent::ClaudeRoute::Proactive),
                                                                .log_target = HEARTBEAT_TARGET,
                                                                .stderr_out = &stderr_text});
}

// Starts `claude` through the one print child over the user's accounts, waits for it within the
// limit and reads its reply. The gateway's stop ends the child, and so does a halt (`halt`).
boost::asio::awaitable<CheckOutcome> run_claude(const std::filesystem::path& home, const std::filesystem::path& agent_dir,
                                                const std::string& agent_id, const std::string& prompt, std::uint32_t max_turns,
                                                const std::string& model, const HeartbeatEnv& env, std::stop_token halt) {
    auto prepared =
        co_await core::on_blocking_pool([&] { return prepare_run_blocking(home, agent_dir, agent_id, prompt, max_turns, model, env); });
    if (!prepared) co_return CheckOutcome{};
    std::stop_source either;
    std::stop_callback on_gateway_stop(env.stop, [&either] { either.request_stop(); });
    std::stop_callback on_halt(halt, [&either] { either.request_stop(); });
    model::CallOptions options;
    options.hard_timeout = env.claude_limit;
    options.stop = either.get_token();
    options.runner = env.models.get();
    options.agent_id = agent_id;
    model::RotationNotices notices;
    notices.unavailable = [&agent_id](const std::string& error) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive check: accounts unavailable — running on the local login",
                  {{"agent", agent_id}, {"error", error}});
        return true;
    };
    std::string stderr_text;
    auto attempt = [&](const agent::AccountEnv& account, std::size_t) {
        return run_under_account(*prepared, agent_id, options, account, stderr_text);
    };
    model::Booking booking{.agent_id = agent_id,
                           .model = model,
                           .type = stores::RequestType::Cron,
                           .route = agent::ClaudeRoute::Proactive,
                           .booked_as = "proactive",
                           .prompt_bytes = prompt.size()};
    auto reply = co_await model::call_over_accounts(options.runner, home, std::move(booking), attempt, std::move(notices));
    if (!reply) {
        const auto& error = reply.error();
        // Not found is told where the program was looked for.
        if (error.outcome == agent::CallOutcome::BinaryMissing) co_return CheckOutcome{};
        // The program could not be started or its command not made here.
        if (error.local) {
            log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("Proactive exec error: {}", error.text), {{"agent", agent_id}});
            co_return CheckOutcome{};
        }
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive Claude failed",
                  {{"agent", agent_id},
                   {"stderr", std::string(core::utf8::first_chars(core::utf8_lossy(stderr_text), STDERR_LOG_CHARS))},
                   {"outcome", std::string(agent::debug_name(error.outcome))},
                   {"error", std::string(core::utf8::first_chars(error.text, ERROR_LOG_CHARS))}});
        co_return CheckOutcome{};
    }
    co_return CheckOutcome{true, parse_proactive_result(reply->text)};
}

std::string notification_line(std::string_view agent_id, const core::ProactiveConfig& config, std::string_view message,
                              core::Timestamp now) {
    nlohmann::ordered_json record;
    record["agent_id"] = agent_id;
    record["channel"] = config.notify_channel;
    record["chat_id"] = config.notify_chat_id;
    record["message"] = message;
    record["timestamp"] = core::to_rfc3339(now);
    record["type"] = "proactive_notification";
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace {

struct PreparedCheck {
    core::ProactiveConfig config;
    std::string model;
    std::string prompt;
};

// What the check reads before it runs: the agent's settings, its quiet hours and PROACTIVE.md.
std::optional<PreparedCheck> prepare_check_blocking(const std::filesystem::path& agent_dir, const std::string& agent_id,
                                                    const HeartbeatEnv& env) {
    auto read = read_proactive_config(agent_dir);
    if (!read || !read->proactive.enabled) return std::nullopt;
    auto& config = read->proactive;
    if (is_quiet_hour(config, env.wall())) {
        log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Proactive check skipped: quiet hours", {{"agent", agent_id}});
        return std::nullopt;
    }
    auto instructions = load_proactive_md(agent_dir);
    if (!instructions) return std::nullopt;
    return PreparedCheck{std::move(config), std::move(read->model), build_proactive_prompt(*instructions, agent_id)};
}

// The report of a finished check to the bus file, within the agent's hourly limit.
void deliver_blocking(const std::filesystem::path& home, const std::string& agent_id, ProactiveStates& states, const HeartbeatEnv& env,
                      const core::ProactiveConfig& proactive, const CheckOutcome& outcome) {
    if (!outcome.answered) return;
    if (!outcome.notification) {
        log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Proactive check: PROACTIVE_OK (silent)", {{"agent", agent_id}});
        return;
    }
    const auto& message = *outcome.notification;
    {
        std::lock_guard lock(states.mu);
        auto& state = states.by_agent[agent_id];
        const auto now = env.mono();
        if (!state.can_send(proactive.max_messages_per_hour, now)) {
            log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Proactive notification skipped: rate limit exceeded",
                      {{"agent", agent_id}});
            return;
        }
        state.record_sent(now);
    }
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Proactive check: notification to send",
              {{"agent", agent_id}, {"msg_len", std::to_string(message.size())}});
    if (proactive.notify_channel.empty() || proactive.notify_chat_id.empty()) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive notification has no target channel configured",
                  {{"agent", agent_id}});
        return;
    }
    // The bus routine takes the file's lock and reopens after the dispatcher's rename, so the
    // line is neither lost nor interleaved; the dispatcher's pass then sends it to the chat.
    auto appended = core::bus_file::append(core::bus_file::path_under(home), notification_line(agent_id, proactive, message, env.wall()));
    if (!appended && appended.error().kind == core::bus_file::AppendError::Kind::Lock) {
        // Written without the lock the line could be lost to the dispatcher's rewrite: not written.
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("flock LOCK_EX failed, notification not queued: {}", appended.error().message));
        return;
    }
    if (!appended) {
        const auto why = appended.error().kind == core::bus_file::AppendError::Kind::TooLarge
                             ? fmt::format("bus_queue.jsonl holds {} bytes and is not being drained", appended.error().size)
                             : appended.error().message;
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("Proactive notification dropped: {}", why),
                  {{"agent", agent_id}});
        return;
    }
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Proactive notification queued",
              {{"agent", agent_id}, {"channel", proactive.notify_channel}});
}

}  // namespace

boost::asio::awaitable<void> execute_proactive_check(std::filesystem::path home, std::string agent_id,
                                                     std::shared_ptr<ProactiveStates> states,
                                                     std::shared_ptr<const HeartbeatEnv> env) {
    // The id becomes a directory under <home>/agents: only the agent-id rule's characters.
    if (!core::is_valid_agent_id(agent_id)) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Invalid agent_id in proactive check, skipping", {{"agent", agent_id}});
        co_return;
    }
    const auto agent_dir = home / "agents" / agent_id;
    auto prepared = co_await core::on_blocking_pool([&] { return prepare_check_blocking(agent_dir, agent_id, *env); });
    if (!prepared) co_return;
    // Held under the chat it reports into, as a dispatched turn is under the chat it answers:
    // refused while a halt covers it, and ended by one, its report then never sent.
    std::unique_ptr<runner::RunningTurns::Turn> held;
    if (env->running_turns) {
        const auto& config = prepared->config;
        std::vector<std::string> scopes;
        if (!config.notify_channel.empty() && !config.notify_chat_id.empty())
            scopes.push_back(fmt::format("{}:{}", config.notify_channel, config.notify_chat_id));
        auto begun = env->running_turns->begin(std::move(scopes));
        if (!begun) {
            log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive check not run", {{"agent", agent_id}, {"reason", begun.error()}});
            co_return;
        }
        held = std::move(*begun);
    }
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Proactive check: executing", {{"agent", agent_id}});
    const auto outcome = co_await run_claude(home, agent_dir, agent_id, prepared->prompt, prepared->config.max_turns, prepared->model,
                                             *env, held ? held->token() : std::stop_token());
    if (const auto why = held ? held->stopped() : std::nullopt) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive check ended, nothing sent", {{"agent", agent_id}, {"reason", *why}});
        co_return;
    }
    co_await core::on_blocking_pool([&] { deliver_blocking(home, agent_id, *states, *env, prepared->config, outcome); });
}

}  // namespace vellomar::gateway::heartbeat
