// One agent turn outside the chat channels (delegated messages, cron tasks, reminders): the
// turn's system prompt and open-task section, the file-guard hook, the route (the session pool,
// the local model, `claude` in print mode under rotated accounts, the Messages API), one retry
// on the fallback model, and the cost records. Also the pieces the reply pipeline shares: the
// print-mode command, the single run, the rotation loop, the account rotator cache and
// its health probe, the API key, and local offload.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/agent_registry.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "core/subprocess.hpp"
#include "gateway/prompt/prompt_audit.hpp"
#include "gateway/runner/cost_telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::cli_runtime {
class PtyRuntime;
}

namespace vellomar::gateway::claude_runner {

// What the runner keeps between turns of one process (runner_context.hpp).
struct RunnerContext;

using cost_telemetry::RequestType;
using cost_telemetry::TokenUsage;
using TextResult = std::expected<std::string, std::string>;

// What the caller of a turn knows about it and the child must see. Coroutines have no
// task-local storage, so the values travel with the turn instead: the dispatcher and the
// schedulers fill it, the rotation loop sets the bare flag per attempt.
struct TurnContext {
    bool bare_mode = false;
    std::optional<std::map<std::string, std::string>> delegation_env;
    std::optional<std::string> reply_channel;
    std::optional<std::filesystem::path> worktree_path;
    std::optional<std::string> turn_id;
    std::optional<std::string> session_id;
    // The answering agent of a chat reply: the reply runs book their cost under it.
    std::optional<std::string> agent_id;
};

// ---- Print-mode command (one `claude -p` child) -----------------------------------------------

inline constexpr std::string_view ALLOWED_TOOLS = "mcp__vellomar__*,WebSearch,WebFetch,Read,Write,Edit,Glob,Grep,Bash,TodoWrite";
inline constexpr std::chrono::seconds HARD_TIMEOUT{1800};
// Once its output has ended the child has this long to exit; then its process group is killed.
inline constexpr std::chrono::seconds EXIT_WAIT_AFTER_OUTPUT{10};

// The system prompt in an owner-only file that lives as long as this owner.
class PromptFile {
public:
    enum class Step { Create, Write };
    // On failure `error` says why and `failed_at` (when given) whether the file could not be made
    // or could not be written; a file that was made is removed again.
    static std::optional<PromptFile> create(const std::filesystem::path& dir, std::string_view text, std::string& error,
                                            Step* failed_at = nullptr);
    PromptFile(PromptFile&& other) noexcept;
    PromptFile& operator=(PromptFile&&) = delete;
    ~PromptFile();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PromptFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

struct PreparedCommand {
    core::Command command;
    std::optional<PromptFile> prompt_file;  // keep until the child has exited
};

// The prompt goes to the child's standard input, never into the argument vector, so no prompt
// can be read as an option. `temp_dir` empty: the system's temporary directory. Fails when the
// system prompt's file cannot be made: the prompt is never put inline, where `ps` shows it.
std::expected<PreparedCommand, std::string> prepare_claude_cmd(
    const std::string& claude_path, std::string_view prompt, std::string_view model, std::string_view system_prompt,
    const std::optional<core::CapabilitiesConfig>& caps, const std::optional<std::filesystem::path>& work_dir,
    const TurnContext& ctx, const std::filesystem::path& temp_dir = {});

struct RunOptions {
    agent::ClaudeLocator locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds hard_timeout = HARD_TIMEOUT;
    std::chrono::milliseconds exit_wait_after_output = EXIT_WAIT_AFTER_OUTPUT;
    std::filesystem::path temp_dir;
};

struct ClaudeReply {
    std::string text;
    std::optional<TokenUsage> usage;
};

// An empty value removes that variable from the child's environment.
using EnvMap = std::map<std::string, std::string>;

// One print-mode run. Blocking; every wait on the child is bounded.
std::expected<ClaudeReply, std::string> call_claude_with_env(std::string_view prompt, std::string_view model,
                                                             std::string_view system_prompt,
                                                             const std::optional<core::CapabilitiesConfig>& caps,
                                                             const std::optional<std::filesystem::path>& work_dir,
                                                             const EnvMap& env, const TurnContext& ctx,
                                                             const RunOptions& options = {});

// ---- Accounts --------------------------------------------------------------------------------

inline constexpr std::chrono::seconds ROTATOR_TTL{300};

// One process's account rotator, rebuilt from config.toml at most every 300 s. A rebuild reloads
// the same rotator, so cooldowns, error counts, spend and health stay with each account id (a
// 24-hour billing cooldown must not end with the cache).
class RotatorCache {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RotatorCache(agent::RotatorHooks hooks = {}, SteadyClock steady = {});

    // Blocking on a miss (file reads, a bounded `claude auth status`).
    std::shared_ptr<agent::AccountRotator> get_blocking(const std::filesystem::path& home);
    boost::asio::awaitable<std::expected<std::shared_ptr<agent::AccountRotator>, std::string>> get(std::filesystem::path home);
    // Reloads now, however fresh the rotator is: after config.toml's accounts changed. Blocking.
    std::shared_ptr<agent::AccountRotator> reload_blocking(const std::filesystem::path& home);

    const agent::RotatorHooks& hooks() const { return hooks_; }

private:
    std::shared_ptr<agent::AccountRotator> fresh_hit();
    std::shared_ptr<agent::AccountRotator> rebuild(const std::filesystem::path& home);

    agent::RotatorHooks hooks_;
    SteadyClock steady_;
    std::mutex slot_mu_;
    std::shared_ptr<agent::AccountRotator> rotator_;
    std::chrono::steady_clock::time_point built_at_{};
    std::mutex init_mu_;
};

// ANTHROPIC_API_KEY when set and not empty, else `[api] anthropic_api_key_enc` opened with the
// key file, else `[api] anthropic_api_key`; empty when none. Never logged.
std::string get_api_key_blocking(const std::filesystem::path& home);
boost::asio::awaitable<std::string> get_api_key(std::filesystem::path home);

// `claude auth status` (bounded) reports a logged-in session.
bool claude_logged_in(const agent::ClaudeLocator& locate);

inline constexpr std::chrono::seconds HEALTH_PROBE_INITIAL_DELAY{15};
inline constexpr std::uint64_t HEALTH_PROBE_MIN_INTERVAL_SECS = 10;
inline constexpr std::uint64_t HEALTH_PROBE_DEFAULT_INTERVAL_SECS = 60;

// `[rotation] health_check_interval_seconds` of config.toml; 60 when missing, not a
// non-negative integer, or the file cannot be read.
std::uint64_t health_check_interval_secs(const std::filesystem::path& home);
std::uint64_t health_check_interval_secs(const core::tree::Node& config);

// One probe pass over the cached rotator; gives the number of restored accounts.
boost::asio::awaitable<std::size_t> health_probe_pass(std::filesystem::path home, RotatorCache& cache);
// The background probe: 15 s, then every max(interval, 10) s until `stop`.
boost::asio::awaitable<void> run_health_probe(std::filesystem::path home, std::uint64_t interval_secs, std::stop_token stop,
                                              RotatorCache& cache, std::chrono::milliseconds initial_delay = HEALTH_PROBE_INITIAL_DELAY);

// ---- Rotation loop ---------------------------------------------------------------------------

struct RotationRequest {
    std::filesystem::path home;
    std::string agent_id;
    std::string prompt;
    std::string model;
    std::string system_prompt;
    std::optional<core::CapabilitiesConfig> caps;
    std::optional<std::filesystem::path> work_dir;
    RequestType request_type = RequestType::Dispatch;
    bool bare_mode = false;
};

// What a successful run costs the account that made it: nothing for OAuth; else the reported
// usage's estimate in millicents, or (prompt + reply bytes) / 1000, at least 1, without one.
std::uint64_t account_charge(agent::AuthMethod method, const std::optional<TokenUsage>& usage, std::size_t prompt_bytes,
                             std::size_t reply_bytes);

// The runner's rotator chooses the accounts; successes are recorded in its cost store.
boost::asio::awaitable<TextResult> call_with_rotation(RotationRequest request, TurnContext ctx, RunnerContext& runner,
                                                      RunOptions options = {});

// ---- Direct Messages API with key lookup and cost record -------------------------------------

boost::asio::awaitable<TextResult> try_direct_api(RunnerContext& runner, std::optional<std::string> dynamic_text,
                                                  std::filesystem::path home, std::string agent_id, std::string prompt, std::string model,
                                                  std::string system_prompt, RequestType request_type);

// ---- Local inference -------------------------------------------------------------------------

inline constexpr std::string_view ROUTER_ESCALATE_TO_CLOUD = "ROUTER_ESCALATE_TO_CLOUD";
inline constexpr std::string_view LOCAL_ENGINE_NOT_AVAILABLE = "Local inference engine not available";

struct InferenceRequest {
    std::string system_prompt;
    std::string prompt;
    std::optional<std::string> model;
};

struct InferenceResponse {
    std::string text;
    std::string model;
    std::uint64_t tokens = 0;
    double tokens_per_second = 0.0;
    std::uint64_t elapsed_ms = 0;
};

// The local inference engine as the turn runner sees it (local_route.hpp adapts the inference
// component's engine to it). Generation can take minutes: every call is awaited, never run on a
// blocking-pool thread.
class LocalInferenceEngine {
public:
    virtual ~LocalInferenceEngine() = default;
    virtual boost::asio::awaitable<bool> has_available_backend() = 0;
    virtual bool router_enabled() const = 0;
    // No response: the router sends the query to the cloud.
    virtual boost::asio::awaitable<std::expected<std::optional<InferenceResponse>, std::string>> route_and_generate(
        InferenceRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<InferenceResponse, std::string>> generate(InferenceRequest request) = 0;
};

using EngineBuild = std::expected<std::shared_ptr<LocalInferenceEngine>, std::string>;
// Builds (and initialises) the engine from <home>/inference.toml; an error text when it cannot.
using EngineFactory = std::function<boost::asio::awaitable<EngineBuild>(std::filesystem::path home)>;

// Local offload of one process: the engine built on first use, switched off for the life of the
// process when it cannot be built or has no usable backend.
class LocalInference {
public:
    LocalInference();
    ~LocalInference();
    // Tests; none: the inference engine over <home>/inference.toml.
    void set_engine_factory(EngineFactory factory);
    // Forgets the engine and the unavailable mark.
    void reset();

    boost::asio::awaitable<TextResult> call(std::filesystem::path home, std::string prompt, std::string system_prompt,
                                            std::optional<std::string> model);

private:
    struct BuildGate;

    std::shared_ptr<LocalInferenceEngine> current_engine();
    boost::asio::awaitable<std::shared_ptr<LocalInferenceEngine>> engine_for(const std::filesystem::path& home);

    std::unique_ptr<BuildGate> gate_;  // one build at a time
    std::shared_mutex mu_;
    std::shared_ptr<LocalInferenceEngine> engine_;
    std::atomic<bool> unavailable_{false};
    std::mutex factory_mu_;
    EngineFactory factory_;
};

// ---- Turn system prompt ----------------------------------------------------------------------

struct PromptContext {
    std::string agent_id;
    std::string turn_id;
    std::optional<std::string> session_id;
};

inline constexpr std::size_t SKILL_BUDGET_BYTES = prompt_audit::LEGACY_SKILL_BUDGET_BYTES;
inline constexpr std::size_t WIKI_BUDGET_BYTES = 6'000;

// The wiki knowledge of <agent dir>/wiki within a budget; with a prompt context the pages it
// injects are cited for that turn. The wiki store is another component's; until it is installed
// an agent's wiki adds nothing.
using WikiInjection = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& wiki_dir, std::size_t budget, const std::optional<PromptContext>& context)>;

// The "## Skill: ..." blocks that fit the budget in order, and the note naming those left out.
using prompt_audit::budgeted_legacy_skills;

class TurnPromptHooks;

std::string build_system_prompt(const agent::LoadedAgent& agent, const std::optional<PromptContext>& context,
                                const TurnPromptHooks& hooks);

struct TaskRow {
    std::string title;
    std::string status;
    std::string priority;
    std::optional<std::string> blocked_reason;
};

// The shared task board as the turn prompt reads it: tasks of one status assigned to one agent,
// most recently updated first. The board itself is another component's.
class TaskLister {
public:
    virtual ~TaskLister() = default;
    virtual std::expected<std::vector<TaskRow>, std::string> list_tasks(std::string_view status, std::string_view assignee) = 0;
};
using TaskStoreOpener = std::function<std::expected<std::shared_ptr<TaskLister>, std::string>(const std::filesystem::path& home)>;

// What a turn's prompt takes from other components of its process: the wiki injection and the
// task board. Each runner context has its own, filled in by the services that own those parts.
class TurnPromptHooks {
public:
    void set_wiki_injection(WikiInjection wiki);
    WikiInjection wiki_injection() const;
    // Once set it stays; a second call is ignored.
    void set_shared_task_store(std::shared_ptr<TaskLister> store);
    // How a turn opens the board when no shared store is set; unset: no task section.
    void set_task_store_opener(TaskStoreOpener opener);
    std::pair<std::shared_ptr<TaskLister>, TaskStoreOpener> task_source() const;

private:
    mutable std::mutex mu_;
    WikiInjection wiki_;
    std::shared_ptr<TaskLister> shared_tasks_;
    TaskStoreOpener opener_;
};

std::optional<std::string> render_pending_tasks(std::vector<TaskRow> tasks);
std::optional<std::string> build_pending_tasks_section(const std::filesystem::path& home, std::string_view agent_id,
                                                       const TurnPromptHooks& hooks);

std::optional<std::filesystem::path> effective_work_dir(const std::filesystem::path& agent_dir, const TurnContext& ctx);

// ---- Agent turn ------------------------------------------------------------------------------

// The agent registry shared by the gateway's tasks; writers take the lock exclusively.
struct SharedAgentRegistry {
    explicit SharedAgentRegistry(agent::AgentRegistry r) : registry(std::move(r)) {}
    mutable std::shared_mutex mu;
    agent::AgentRegistry registry;
};

enum class RuntimeMode { FreshSpawn, PtyPool };

// The pooled-session route (the PTY runtime or the managed worker). Until one is installed no
// agent takes it: every agent runs FreshSpawn.
class PtyRoute {
public:
    virtual ~PtyRoute() = default;
    virtual RuntimeMode runtime_mode_for_agent(const std::filesystem::path& agent_dir) = 0;
    virtual boost::asio::awaitable<TextResult> acquire_and_invoke(std::chrono::seconds time_limit, std::string agent_id,
                                                                  std::string prompt, bool bare_mode) = 0;
};

// The route over a PTY runtime, for the gateway to install once it has initialised that runtime.
std::shared_ptr<PtyRoute> pty_runtime_route(std::shared_ptr<cli_runtime::PtyRuntime> runtime);

inline constexpr std::chrono::seconds PTY_INVOKE_TIME_LIMIT{180};
inline constexpr std::chrono::seconds INFERENCE_MODE_TTL{300};

// Everything a turn reaches outside itself; each has the real default (over the turn's runner),
// tests replace them.
struct TurnDeps {
    std::shared_ptr<PtyRoute> pty;  // none: the pooled route is absent
    std::function<boost::asio::awaitable<TextResult>(RotationRequest, TurnContext)> claude;
    std::function<boost::asio::awaitable<TextResult>(std::optional<std::string> dynamic_text, std::filesystem::path home,
                                                     std::string agent_id, std::string prompt, std::string model,
                                                     std::string system_prompt, RequestType request_type)>
        direct;
    std::function<boost::asio::awaitable<TextResult>(std::filesystem::path home, std::string prompt, std::string system_prompt,
                                                     std::optional<std::string> model)>
        local;
    std::function<std::filesystem::path()> vellomar_bin;  // empty: core::resolve_vellomar_bin
};

// `[general] inference_mode` of config.toml ("hybrid" when absent or not text), read at most
// every 300 s.
class InferenceModeCache {
public:
    std::string get_blocking(const std::filesystem::path& home);
    void reset();

private:
    std::mutex mu_;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> entry_;
};

// What TurnDeps leaves empty comes from `runner`: its rotator and cost store, its Messages API
// endpoint, its local engine and its inference-mode cache.
boost::asio::awaitable<TextResult> call_claude_for_agent_with_type(RunnerContext& runner, std::filesystem::path home,
                                                                   std::string agent_id, std::string prompt,
                                                                   std::shared_ptr<SharedAgentRegistry> registry,
                                                                   RequestType request_type, TurnContext ctx = {},
                                                                   TurnDeps deps = {});

}  // namespace vellomar::gateway::claude_runner
