// The gateway's side of the terminal-session runtime: the one session pool of the process, the
// per-agent choice between a fresh `claude` per turn and the pool, the spawner that starts a
// pooled `claude` for a key, and the pooled invoke with its one retry, which goes to the
// managed worker instead once one is installed.
#pragma once

#include "cli_runtime/pool.hpp"
#include "cli_runtime/worker_client.hpp"
#include "core/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::cli_runtime {

enum class RuntimeMode { FreshSpawn, PtyPool };
std::string_view runtime_mode_name(RuntimeMode mode);

bool is_pty_pool_disabled_globally();
bool is_pty_retry_disabled();
// Read afresh on every call, so an edit of agent.toml applies to the next turn.
RuntimeMode runtime_mode_for_agent(const std::filesystem::path& agent_dir);

struct AcquireOptions {
    std::optional<std::string_view> account_id;
    std::optional<std::string_view> model;
    std::string_view agent_id;
    CliKind cli_kind = CliKind::Claude;
    bool bare_mode = false;

    AgentKey into_key() const;
};

// Extra environment for a key's child, where a model account's credentials come from. Empty by
// default: the program then uses the login it stored itself. The key's chat variables
// (chat_session_env) are added either way.
using AccountEnv = std::function<std::map<std::string, std::string>(const AgentKey&)>;

struct SpawnerSettings {
    Duration boot_timeout = std::chrono::seconds(45);
    Duration invoke_timeout = std::chrono::seconds(180);
    // Found as the print routes find it (core::which_claude) when not given.
    std::optional<std::string> program;
    AccountEnv account_env;
};

SessionResult<std::shared_ptr<PtySession>> spawn_session_for_key(const std::filesystem::path& home, const AgentKey& key,
                                                                 const SpawnerSettings& settings = {});
// The same, the session's boot awaited on the event loop.
boost::asio::awaitable<SessionResult<std::shared_ptr<PtySession>>> async_spawn_session_for_key(std::filesystem::path home, AgentKey key,
                                                                                              SpawnerSettings settings);
// What a session's command line names besides the key: the agent's MCP servers and its system
// prompt's file; none of either when absent.
struct PooledSessionFiles {
    std::optional<std::filesystem::path> mcp_config;
    std::optional<std::filesystem::path> system_prompt_file;
};
// The interactive command line of a key on the pooled session's row of the argument table
// (agent/claude_args), before the session's own id: the model, bare mode, the key's disallowed
// tools and the files.
std::vector<std::string> pooled_session_args(const AgentKey& key, const PooledSessionFiles& files = {});

// An agent whose `.claude/settings.local.json` lists "vellomar" in disabledMcpjsonServers (an
// answer once given to the program's project-server dialog) gets its tools back: that entry is
// removed, the rest of the file kept, with a warning. True when the file was changed.
bool repair_disabled_vellomar_server(const std::filesystem::path& agent_dir);

std::string build_retry_reminder(std::string_view prompt);
// The retry of a `claude` session, whose answers come from its transcript: no markers to ask for.
std::string build_empty_answer_reminder(std::string_view prompt);
bool looks_like_oauth_expiry(std::string_view text);

// Why a pooled turn gave no answer, as the session saw it; the callers map it to their outcomes.
struct PooledFailure {
    // Api: the program's error record for a failed request (`api` says what it recorded);
    // Dialog: a permission prompt nobody can answer; FirstRun: the program's set-up is not done;
    // NoProgram: no program to start; EmptyAnswer: empty again after the retry; Transport: the
    // session could not be started, read or kept (its child ended, its transcript unreadable).
    enum class Kind { Api, Dialog, FirstRun, TimedOut, Stopped, Transport, EmptyAnswer, NoProgram };
    Kind kind = Kind::Transport;
    std::string text;
    std::optional<TranscriptError> api;

    static PooledFailure of(const SessionError& error);
};

struct PooledInvoke {
    // Not an aggregate: built inline inside a co_await expression.
    PooledInvoke(std::string agent_id_, std::string prompt_, Duration timeout_)
        : agent_id(std::move(agent_id_)), prompt(std::move(prompt_)), timeout(timeout_) {}

    std::string agent_id;
    std::string prompt;
    // The prompt with the conversation so far, for a session that does not hold it yet (a new
    // one); a live session is sent `prompt` alone.
    std::optional<std::string> with_history;
    Duration timeout;
    CliKind cli_kind = CliKind::Claude;
    bool bare_mode = false;
    std::optional<std::string> account_id;
    std::optional<std::string> model;
    // Which chat the answer is for, and what its session starts with (see AgentKey).
    std::optional<std::string> chat_session;
    std::optional<std::string> reply_channel;
    std::map<std::string, std::string> turn_env;
    std::vector<std::string> disallowed_tools;
    // The agent's system prompt and the account's variables, for a session this call starts.
    std::string system_prompt;
    std::map<std::string, std::string> account_env;
    // The chat's stop: ends the turn (its interrupt key, else its session); the call then fails
    // as Stopped and nothing of the turn is returned.
    std::stop_token stop;
};

struct PooledAnswer {
    std::string text;
    // What the turn's requests to the model used, each as the session's transcript recorded it
    // (a retry's too); empty from the managed worker, which reports none.
    std::vector<core::TokenUsage> usage;
};

using PooledResult = std::expected<PooledAnswer, PooledFailure>;

class PtyRuntime {
public:
    // A runtime of its own counts into a registry of its own; the gateway's counts into the
    // registry it renders.
    PtyRuntime();
    explicit PtyRuntime(core::MetricsRegistry& metrics);
    ~PtyRuntime();
    PtyRuntime(const PtyRuntime&) = delete;
    PtyRuntime& operator=(const PtyRuntime&) = delete;

    // Set once: later calls are ignored with a debug line.
    void init(std::filesystem::path home, SpawnerSettings settings = {});
    void init_with_spawner(std::filesystem::path home, Spawner spawner, PoolConfig config = {}, AsyncSpawner async_spawner = {});
    void set_managed_worker(WorkerClient client);

    std::size_t session_count() const;
    bool has_managed_worker() const;
    std::shared_ptr<PtyPool> pool() const;
    std::optional<std::string> resolve_managed_worker_work_dir(std::string_view agent_id) const;
    core::MetricsRegistry& metrics() { return *metrics_; }

    boost::asio::awaitable<PooledResult> acquire_and_invoke_for_account_with_model(PooledInvoke request);

private:
    boost::asio::awaitable<PooledResult> invoke_via_pool(PooledInvoke request);
    boost::asio::awaitable<PooledResult> invoke_via_managed_worker(WorkerClient client, PooledInvoke request);
    // outcome 0 ok, 1 empty payload, 2 error, 3 timeout
    void record_invoke(std::uint8_t outcome, Duration elapsed);

    mutable std::mutex mu_;
    std::shared_ptr<PtyPool> pool_;
    std::optional<std::filesystem::path> home_;
    std::optional<WorkerClient> worker_;
    std::unique_ptr<core::MetricsRegistry> own_metrics_;
    core::MetricsRegistry* metrics_;
};

}  // namespace vellomar::cli_runtime
