// The proactive check: a one-off, non-interactive `claude` on the agent's PROACTIVE.md, whose
// report becomes a notification line on the bus file for the dispatcher to deliver.
#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway/runner/claude_runner.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::heartbeat {

namespace {

constexpr std::size_t STDERR_LOG_CHARS = 200;

std::optional<core::ProactiveConfig> read_proactive_config(const std::filesystem::path& agent_dir) {
    auto text = core::read_bytes(agent_dir / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return std::nullopt;
    auto config = core::AgentConfig::parse(*text);
    if (!config) return std::nullopt;
    return std::move(config->proactive);
}

struct CheckOutcome {
    bool answered = false;  // `claude` ran and exited successfully
    std::optional<std::string> notification;
};

// Starts `claude`, waits for it within the limit and reads its reply. The prompt file is removed
// when it goes out of scope, on every path.
CheckOutcome run_claude(const std::filesystem::path& agent_dir, const std::string& agent_id,
                                                std::string prompt, std::uint32_t max_turns, const HeartbeatEnv& env) {
    auto claude = env.locate_claude ? env.locate_claude() : core::which_claude();
    if (!claude) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive check: claude CLI not found", {{"agent", agent_id}});
        return CheckOutcome{};
    }
    std::string error;
    auto failed_at = runner::PromptFile::Step::Create;
    auto file = runner::PromptFile::create(env.temp_dir, prompt, error, &failed_at);
    if (!file) {
        auto text = failed_at == runner::PromptFile::Step::Create ? fmt::format("Proactive temp-file create failed: {}", error)
                                                                         : fmt::format("Proactive temp-file write failed: {}", error);
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, std::move(text), {{"agent", agent_id}});
        return CheckOutcome{};
    }
    auto cmd = core::command_for(*claude);
    cmd.arg("--print")
        .arg("--system-prompt-file")
        .arg(core::utf8_lossy(file->path().string()))
        .arg("--max-turns")
        .arg(std::to_string(max_turns))
        .arg("-p")
        .arg("Execute the proactive checks now.");
    const auto mcp = agent_dir / ".mcp.json";
    std::error_code ec;
    if (std::filesystem::exists(mcp, ec)) cmd.arg("--mcp-config").arg(core::utf8_lossy(mcp.string())).arg("--strict-mcp-config");
    cmd.cwd = agent_dir;
    // The gateway's own standard input is not the child's to read, and a `claude` started from
    // inside a `claude` session would refuse to run.
    cmd.stdin_mode = core::Command::Input::Null;
    cmd.remove_env("CLAUDECODE");
    cmd.time_limit(env.claude_limit);
    cmd.stop = env.stop;
    auto ran = core::run_process(cmd);
    if (!ran) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("Proactive exec error: {}", ran.error().to_string()),
                  {{"agent", agent_id}});
        return CheckOutcome{};
    }
    if (!ran->status.success()) {
        const auto stderr_text = core::utf8_lossy(ran->stderr_text);
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive Claude failed",
                  {{"agent", agent_id},
                   {"stderr", std::string(core::utf8::first_chars(stderr_text, STDERR_LOG_CHARS))},
                   {"status", ran->status.describe()}});
        return CheckOutcome{};
    }
    return CheckOutcome{true, parse_proactive_result(core::utf8_lossy(ran->stdout_text))};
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

// The whole check after the id test, on one thread of the blocking pool: the files, the child
// and the bus append all block, and one hand-over costs less than one per step.
void check_blocking(const std::filesystem::path& home, const std::string& agent_id, ProactiveStates& states,
                    const HeartbeatEnv& env) {
    const auto agent_dir = home / "agents" / agent_id;
    const auto config = read_proactive_config(agent_dir);
    if (!config || !config->enabled) return;
    if (is_quiet_hour(*config, env.wall())) {
        log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Proactive check skipped: quiet hours", {{"agent", agent_id}});
        return;
    }
    auto instructions = load_proactive_md(agent_dir);
    if (!instructions) return;
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Proactive check: executing", {{"agent", agent_id}});
    const auto outcome = run_claude(agent_dir, agent_id, build_proactive_prompt(*instructions, agent_id), config->max_turns, env);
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
        if (!state.can_send(config->max_messages_per_hour, now)) {
            log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Proactive notification skipped: rate limit exceeded",
                      {{"agent", agent_id}});
            return;
        }
        state.record_sent(now);
    }
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Proactive check: notification to send",
              {{"agent", agent_id}, {"msg_len", std::to_string(message.size())}});
    if (config->notify_channel.empty() || config->notify_chat_id.empty()) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Proactive notification has no target channel configured",
                  {{"agent", agent_id}});
        return;
    }
    // The bus routine takes the file's lock and reopens after the dispatcher's rename, so the
    // line is neither lost nor interleaved; the dispatcher's pass then sends it to the chat.
    auto appended = core::bus_file::append(core::bus_file::path_under(home), notification_line(agent_id, *config, message, env.wall()));
    if (!appended) {
        const auto why = appended.error().kind == core::bus_file::AppendError::Kind::TooLarge
                             ? fmt::format("bus_queue.jsonl holds {} bytes and is not being drained", appended.error().size)
                             : appended.error().message;
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("Proactive notification dropped: {}", why),
                  {{"agent", agent_id}});
        return;
    }
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Proactive notification queued",
              {{"agent", agent_id}, {"channel", config->notify_channel}});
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
    auto check = [&] { check_blocking(home, agent_id, *states, *env); };
    co_await core::on_blocking_pool(check);
}

}  // namespace vellomar::gateway::heartbeat
