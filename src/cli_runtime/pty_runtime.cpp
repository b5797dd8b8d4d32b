/*
 * Runs one agent turn on a pooled command-line session, either in this process's pool or through a
 * managed worker. A call enters at acquire_and_invoke_for_account_with_model, which picks the
 * worker when one is set and the pool otherwise. Both routes run the prompt, retry once with a
 * reminder if the answer is blank and time allows, and record an outcome in the metrics. The pool
 * starts its sessions through the spawners that init builds, so init or init_with_spawner must
 * come before a turn on the pool route. The pool, home and worker are shared under mu_, which is
 * held only to copy or set them.
 */
#include "cli_runtime/pty_runtime.hpp"

#include "agent/agent_registry.hpp"
#include "agent/claude_command.hpp"
#include "core/env.hpp"
#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view PTY_RUNTIME_TARGET = "vellomar_cli_runtime::pty_runtime";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// A retry needs strictly more than this left: with a 30 s limit, a blank answer at 27 s leaves 3 s
// and is retried, while one at 28 s leaves exactly 2 s and is not.
constexpr Duration MIN_RETRY_BUDGET = 2s;
constexpr std::string_view VELLOMAR_SERVER = "vellomar";

// Drops the fraction and turns a negative duration into 0, so the cast to unsigned cannot wrap to
// a huge number: 1999.6 ms gives 1999, -5 ms gives 0.
std::uint64_t whole_ms(Duration d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

std::string_view runtime_mode_name(RuntimeMode mode) { return mode == RuntimeMode::PtyPool ? "pty_pool" : "fresh_spawn"; }

bool is_pty_pool_disabled_globally() { return core::env::truthy("VELLOMAR_DISABLE_PTY_POOL"); }
bool is_pty_retry_disabled() { return core::env::truthy("VELLOMAR_PTY_DISABLE_RETRY"); }

// The pool must be chosen explicitly. The global switch wins before the file is even read, and a
// missing, unreadable, non-UTF-8 or unparsable agent.toml falls back to FreshSpawn instead of
// failing the caller. Only the parse failure is logged.
RuntimeMode runtime_mode_for_agent(const std::filesystem::path& agent_dir) {
    if (is_pty_pool_disabled_globally()) return RuntimeMode::FreshSpawn;
    auto text = core::read_file(agent_dir / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return RuntimeMode::FreshSpawn;
    auto doc = core::toml::parse(*text);
    if (!doc) {
        log::emit(log::Level::Warn, PTY_RUNTIME_TARGET, "pty_runtime: agent.toml parse failed — defaulting to FreshSpawn",
                  {{"agent_dir", agent_dir.string()}});
        return RuntimeMode::FreshSpawn;
    }
    return agent::pty_pool_enabled_in(*doc) ? RuntimeMode::PtyPool : RuntimeMode::FreshSpawn;
}

// The options hold string views, so the key takes its own copies and may outlive the request they
// point into. An absent account or model stays nullopt and does not become an empty string. The
// fields not set here are filled in by invoke_via_pool.
AgentKey AcquireOptions::into_key() const {
    auto own = [](std::optional<std::string_view> v) {
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    return AgentKey::with_account_and_model(std::string(agent_id), cli_kind, bare_mode, own(account_id), own(model));
}

namespace {

// Shared by pooled_session_args and spawn_opts_for_key, so the arguments reported for a key and
// those a session starts with come from the same mapping. A key without a model passes an empty
// model string.
agent::ClaudeArgsRequest pooled_args_request(const AgentKey& key, const PooledSessionFiles& files) {
    return {.model = key.model.value_or(""),
            .mcp_config = files.mcp_config,
            .system_prompt_file = files.system_prompt_file,
            .bare = key.bare_mode,
            .disallowed_tools = key.disallowed_tools};
}

}  // namespace

std::vector<std::string> pooled_session_args(const AgentKey& key, const PooledSessionFiles& files) {
    return agent::claude_args(agent::ClaudeRoute::PooledSession, pooled_args_request(key, files));
}

// Turns a key into everything needed to start its session. It touches the disk, since it looks at
// the agent's folder and may rewrite its settings, and so the async path runs it on the blocking
// pool.
static SessionResult<SpawnOpts> spawn_opts_for_key(const std::filesystem::path& home, const AgentKey& key, const SpawnerSettings& settings) {
    // Used both for a kind that is not Claude and for a missing binary, so callers see one error
    // kind, UnknownCli, which PooledFailure::of later maps to NoProgram.
    auto unknown = [&] {
        SessionError e = SessionError::of(SessionError::Kind::UnknownCli);
        e.text = std::string(cli_kind_name(key.cli_kind)) + ": binary not found";
        return std::unexpected(std::move(e));
    };
    // Only claude sessions are started here; the other kinds have no spawner yet.
    if (key.cli_kind != CliKind::Claude) return unknown();
    std::error_code ec;
    const auto agent_dir = home / "agents" / key.agent_id;
    PooledSessionFiles files;
    // Vellomar's server given on the command line, as the print routes give it: the program then
    // shows no project-server dialog, and the agent's own tools run without a permission prompt
    // nobody could answer.
    if (const auto mcp = agent_dir / ".mcp.json"; std::filesystem::is_regular_file(mcp, ec)) {
        // Has to happen before the session starts: naming the server in mcp_config is paired with
        // taking it off the agent's own disabled list.
        repair_disabled_vellomar_server(agent_dir);
        files.mcp_config = mcp;
    }
    // The one command maker on the pooled session's row: the program, the agent's file guard
    // (the row's, in the agent's folder), the prompt's owner-only file and the environment every
    // route's child gets, under the key's account and with its chat's variables.
    agent::ClaudeCommandRequest request{.route = agent::ClaudeRoute::PooledSession,
                                        .args = pooled_args_request(key, files),
                                        .system_prompt = key.system_prompt};
    // The folder is handed over only if status reports no error. status also resets ec, so a
    // failure left by the .mcp.json check above does not count here.
    if ((void)std::filesystem::status(agent_dir, ec); !ec) request.agent_dir = agent_dir;
    // A configured program replaces the lookup. The lambda owns a copy of the string, so it does
    // not depend on settings staying alive.
    if (settings.program) request.locate = [program = *settings.program] { return std::optional<std::string>(program); };
    if (settings.account_env) request.account_env = settings.account_env(key);
    // Order matters: the settings' account variables go in first and the key's are written over
    // them, so for a name present in both the key's value wins.
    for (const auto& [name, value] : key.account_env) request.account_env[name] = value;
    for (auto& [name, value] : chat_session_env(key)) request.turn_env.emplace_back(name, std::move(value));
    auto made = agent::make_claude_command(request);
    if (!made) {
        // Only a missing binary is told apart. Any other failure to make the command travels as an
        // I/O error carrying its text.
        if (made.error().outcome == agent::CallOutcome::BinaryMissing) return unknown();
        return std::unexpected(SessionError::from(PtyError::io(made.error().text)));
    }

    SpawnOpts opts;
    opts.agent_id = key.agent_id;
    opts.program = std::move(made->program);
    opts.cwd = std::move(made->cwd);
    opts.args = std::move(made->args);
    // The file object moves into a shared pointer, so copies of the options refer to one prompt
    // file and do not each own it.
    if (made->prompt_file) opts.system_prompt_file = std::make_shared<const agent::PromptFile>(std::move(*made->prompt_file));
    opts.boot_timeout = settings.boot_timeout;
    opts.invoke_timeout = settings.invoke_timeout;
    // The child's environment is this map and not an addition to the gateway's own, as env_clear
    // is set. Whatever the program needs must therefore be in child_environment() or added here.
    // NO_COLOR and TERM are assigned last and replace earlier values of those names.
    opts.env = made->child_environment();
    opts.env_clear = true;
    opts.env["NO_COLOR"] = "1";
    opts.env["TERM"] = "xterm-256color";
    opts.cli_kind = key.cli_kind;
    return opts;
}

// The blocking form: the calling thread does both the file work and the session's start.
SessionResult<std::shared_ptr<PtySession>> spawn_session_for_key(const std::filesystem::path& home, const AgentKey& key,
                                                                 const SpawnerSettings& settings) {
    auto opts = spawn_opts_for_key(home, key, settings);
    if (!opts) return std::unexpected(std::move(opts.error()));
    return PtySession::spawn(std::move(*opts));
}

// The parameters are taken by value so that they live in the coroutine's frame. The lambda below
// captures them by reference and runs on another thread while this coroutine is suspended, so
// reference parameters could dangle.
boost::asio::awaitable<SessionResult<std::shared_ptr<PtySession>>> async_spawn_session_for_key(std::filesystem::path home, AgentKey key,
                                                                                              SpawnerSettings settings) {
    // The agent's files are looked at (and repaired) on the blocking pool; the boot on the loop.
    auto opts = co_await core::on_blocking_pool([&] { return spawn_opts_for_key(home, key, settings); });
    if (!opts) co_return std::unexpected(std::move(opts.error()));
    co_return co_await PtySession::async_spawn(std::move(*opts));
}

// Returns true only when the file was actually rewritten. A missing file, invalid JSON, a list
// without the server and a failed write all give false, and the caller goes on with the start
// either way.
bool repair_disabled_vellomar_server(const std::filesystem::path& agent_dir) {
    const auto file = agent_dir / ".claude" / "settings.local.json";
    // A link may point at any file of the gateway's user (a secret included): rewriting it would
    // copy that file into the agent's folder, so a link is left as it is.
    auto text = core::read_bytes(file, core::AGENT_FILE_READ_LIMIT, core::LastLink::Refuse);
    if (!text) {
        std::error_code ec;
        // symlink_status looks at the link itself and not at its target, so the warning appears
        // for a link, while a settings file that simply does not exist returns false silently.
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)))
            log::emit(log::Level::Warn, PTY_RUNTIME_TARGET,
                      "pty_runtime: the agent's settings.local.json is a symbolic link — left as it is, not repaired",
                      {{"file", file.string()}});
        return false;
    }
    // Parsing with exceptions off yields a discarded value on bad JSON, which is_object() rejects
    // below. The ordered type keeps the other settings in their original key order when the file
    // is written back.
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("disabledMcpjsonServers") || !doc["disabledMcpjsonServers"].is_array()) return false;
    auto& disabled = doc["disabledMcpjsonServers"];
    const auto before = disabled.size();
    // Removes every occurrence: a list of "vellomar", "x", "vellomar" goes from 3 entries to 1. If
    // the size is unchanged the file is not touched, so repeated starts do not keep rewriting it.
    disabled.erase(std::remove(disabled.begin(), disabled.end(), nlohmann::ordered_json(VELLOMAR_SERVER)), disabled.end());
    if (disabled.size() == before) return false;
    // Replaced whole, so the program never reads half a file.
    if (auto written = core::atomic_write(file, doc.dump(2) + "\n"); !written) {
        log::emit(log::Level::Warn, PTY_RUNTIME_TARGET, "pty_runtime: could not rewrite the agent's settings to enable vellomar",
                  {{"file", file.string()}, {"error", written.error().to_string()}});
        return false;
    }
    log::emit(log::Level::Warn, PTY_RUNTIME_TARGET,
              "pty_runtime: the agent's settings had the vellomar MCP server disabled — removed it from "
              "disabledMcpjsonServers so the agent gets its tools back",
              {{"file", file.string()}});
    return true;
}

// Used for the kinds other than Claude. The marker comes from the shared constant, so the reminder
// cannot name a different sentinel from the rest of the program, and the full prompt follows
// because the question is asked again.
std::string build_retry_reminder(std::string_view prompt) {
    std::string out =
        "[VELLOMAR PROTOCOL REMINDER]: Your previous response did NOT contain the required sentinel-wrapped answer. "
        "The sentinel string is ";
    out += INTERACTIVE_MARKER;
    out += ". Wrap your final answer between two such sentinel lines exactly (no markdown wrapping, no characters "
           "between the equals signs). Now reply to:\n\n";
    out += prompt;
    return out;
}

// The Claude form of the reminder: it says nothing of sentinels, only that the answer was empty.
std::string build_empty_answer_reminder(std::string_view prompt) {
    std::string out = "[VELLOMAR PROTOCOL REMINDER]: Your previous response was empty. Now reply to:\n\n";
    out += prompt;
    return out;
}

// Searches for plain, case-sensitive substrings anywhere in the text. A hit makes the pool route
// drop its session and the worker route ask for the session's shutdown, so each phrase added here
// also ends sessions.
bool looks_like_oauth_expiry(std::string_view text) {
    for (std::string_view p : {"Not logged in", "Please run /login", "OAuth token expired", "OAuth session expired",
                               "Unauthorized", "401"})
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

// Starts from Transport and changes the kind only where callers need the difference. The boot and
// invoke time-outs both become TimedOut. Token usage is not known here; invoke_via_pool adds it.
PooledFailure PooledFailure::of(const SessionError& error) {
    using K = SessionError::Kind;
    PooledFailure f{Kind::Transport, error.message(), error.api};
    switch (error.kind) {
    case K::CliError: f.kind = Kind::Api; break;
    case K::Dialog: f.kind = Kind::Dialog; break;
    case K::FirstRun: f.kind = Kind::FirstRun; break;
    case K::InvokeTimeout:
    case K::BootTimeout: f.kind = Kind::TimedOut; break;
    case K::Stopped: f.kind = Kind::Stopped; break;
    case K::UnknownCli: f.kind = Kind::NoProgram; break;
    // These stay Transport. They are listed without a default label so that a compiler warning
    // about unhandled enumerators can point here when a kind is added.
    case K::Pty:
    case K::Busy:
    case K::Shutdown:
    case K::MalformedFrame:
    case K::ChildExited:
    case K::Transcript: break;
    }
    return f;
}

// metrics_ is read from own_metrics_, so own_metrics_ has to be declared first in the class:
// members are initialised in declaration order.
PtyRuntime::PtyRuntime() : own_metrics_(std::make_unique<core::MetricsRegistry>()), metrics_(own_metrics_.get()) {}

// The registry is borrowed, with only its address kept, so it must outlive this object.
PtyRuntime::PtyRuntime(core::MetricsRegistry& metrics) : metrics_(&metrics) {}

// Sessions are shut down explicitly because a caller may still hold the shared pointer that pool()
// gave out, and dropping our reference alone would not end them. pool_ is read without the lock,
// so no other call may be running by now.
PtyRuntime::~PtyRuntime() {
    if (pool_) pool_->shutdown_all();
}

void PtyRuntime::init(std::filesystem::path home, SpawnerSettings settings) {
    // Both spawners share one immutable copy of the home and settings, which lives as long as
    // either of them. The copy is made before home is moved into init_with_spawner below.
    auto shared = std::make_shared<const std::pair<std::filesystem::path, SpawnerSettings>>(home, std::move(settings));
    auto spawner = [shared](const AgentKey& key) { return spawn_session_for_key(shared->first, key, shared->second); };
    auto async_spawner = [shared](const AgentKey& key) { return async_spawn_session_for_key(shared->first, key, shared->second); };
    init_with_spawner(std::move(home), std::move(spawner), {}, std::move(async_spawner));
}

// The first call wins: a later one is logged and its spawner and config are dropped. The lock is
// held through the creation, so two simultaneous calls cannot make two pools. A config without a
// metrics registry gets the runtime's.
void PtyRuntime::init_with_spawner(std::filesystem::path home, Spawner spawner, PoolConfig config, AsyncSpawner async_spawner) {
    if (config.metrics == nullptr) config.metrics = metrics_;
    std::lock_guard lock(mu_);
    if (pool_) {
        log::emit(log::Level::Debug, PTY_RUNTIME_TARGET, "pty_runtime: init called twice — ignoring second invocation");
        return;
    }
    if (!home_) home_ = home;
    pool_ = PtyPool::create(std::move(spawner), config, std::move(async_spawner));
    log::emit(log::Level::Info, PTY_RUNTIME_TARGET, "pty_runtime: initialised", {{"home", home.string()}});
}

// The first worker stays for the life of the runtime. Once it is set, new turns go to it even if a
// pool has been initialised; a turn that already chose its route is not moved.
void PtyRuntime::set_managed_worker(WorkerClient client) {
    std::lock_guard lock(mu_);
    if (worker_) {
        log::emit(log::Level::Debug, PTY_RUNTIME_TARGET, "pty_runtime: managed worker already set — ignoring duplicate");
        return;
    }
    worker_ = std::move(client);
    metrics_->pty_managed_worker_active.store(1, std::memory_order_relaxed);
    log::emit(log::Level::Info, PTY_RUNTIME_TARGET, "pty_runtime: routing acquire_and_invoke through managed worker subprocess");
}

std::size_t PtyRuntime::session_count() const {
    auto p = pool();
    return p ? p->session_count() : 0;
}

bool PtyRuntime::has_managed_worker() const {
    std::lock_guard lock(mu_);
    return worker_.has_value();
}

// Hands out a shared pointer copied under the lock, so callers use the pool without holding mu_
// and it cannot be destroyed under them. Null until a pool has been created.
std::shared_ptr<PtyPool> PtyRuntime::pool() const {
    std::lock_guard lock(mu_);
    return pool_;
}

// Gives the agent's folder under the stored home, or nullopt when no home was set or status
// reports an error. The home is copied out first so that the lock is not held during file access.
std::optional<std::string> PtyRuntime::resolve_managed_worker_work_dir(std::string_view agent_id) const {
    std::optional<std::filesystem::path> home;
    {
        std::lock_guard lock(mu_);
        home = home_;
    }
    if (!home) return std::nullopt;
    const auto path = *home / "agents" / std::string(agent_id);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return std::nullopt;
    return core::utf8_lossy(path.string());
}

// The outcome codes used by both routes are 0 for an answer, 1 for an empty one, 2 for a failure
// and 3 for a time-out.
void PtyRuntime::record_invoke(std::uint8_t outcome, Duration elapsed) {
    metrics_->pty_pool_invoke_complete(static_cast<std::uint64_t>(whole_ms(elapsed)), outcome);
}

boost::asio::awaitable<PooledResult> PtyRuntime::acquire_and_invoke_for_account_with_model(PooledInvoke request) {
    std::optional<WorkerClient> worker;
    {
        // The lock's scope closes before the first co_await: a coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mu_);
        worker = worker_;
    }
    if (worker) co_return co_await invoke_via_managed_worker(std::move(*worker), std::move(request));
    co_return co_await invoke_via_pool(std::move(request));
}

// The wait for the key's turn and the terminal's output are awaited on the event loop; only a
// session's boot runs on the blocking pool.
boost::asio::awaitable<PooledResult> PtyRuntime::invoke_via_pool(PooledInvoke request) {
    auto p = pool();
    const std::size_t before = p ? p->session_count() : 0;
    // The clock starts before the wait for a session, so that wait uses up retry time: with a 30 s
    // limit, 5 s of waiting and a 10 s blank run leave 15 s for the retry.
    const auto start = Clock::now();
    // Keeps the typed kind when a session error caused the failure and uses the default failure
    // otherwise. The text is replaced in both cases, so it names the acquire step.
    auto acquire_failed = [](std::string why, std::optional<SessionError> session = std::nullopt) {
        PooledFailure f = session ? PooledFailure::of(*session) : PooledFailure{};
        f.text = "pty_runtime: acquire failed: " + std::move(why);
        return std::unexpected(std::move(f));
    };
    if (!p) co_return acquire_failed("pool is shutting down");
    const AcquireOptions options{request.account_id, request.model, request.agent_id, request.cli_kind, request.bare_mode};
    // into_key copies what it needs before the moves below. After them turn_env, system_prompt and
    // account_env must not be read from request again; its prompt, history, timeout and stop token
    // are still used.
    auto key = options.into_key();
    key.chat_session = request.chat_session;
    key.reply_channel = request.reply_channel;
    key.turn_env = std::move(request.turn_env);
    key.disallowed_tools = request.disallowed_tools;
    key.system_prompt = std::move(request.system_prompt);
    key.account_env = std::move(request.account_env);
    auto pooled = co_await p->async_acquire(key);
    if (!pooled) co_return acquire_failed(pooled.error().message(), pooled.error().session);
    // A stop that came while the turn waited for its session or its start: nothing is typed.
    if (request.stop.stop_requested()) co_return std::unexpected(PooledFailure{PooledFailure::Kind::Stopped, "the turn was stopped", {}});
    ++metrics_->pty_acquires_all;
    // A session count that grew during the acquire is booked as a spawn: 2 before and 3 after is a
    // spawn, 2 and 2 a cache hit.
    if (before < p->session_count()) ++metrics_->pty_acquires_spawn;
    else ++metrics_->pty_acquires_cache_hit;

    // A session that has answered before already holds the chat, so it gets the new prompt alone;
    // sending the history again would repeat it. A fresh session gets the whole conversation when
    // the caller supplied one.
    const bool holds_conversation = pooled->session->turns_answered() > 0;
    const std::string prompt = request.with_history && !holds_conversation ? *request.with_history : request.prompt;
    auto first = co_await pooled->session->async_invoke(prompt, request.timeout, request.stop);
    const Duration elapsed = Clock::now() - start;
    if (!first) {
        const SessionError& e = first.error();
        auto failure = PooledFailure::of(e);
        failure.usage = pooled->session->turn_usage();
        const bool timed_out = failure.kind == PooledFailure::Kind::TimedOut;
        record_invoke(timed_out ? 3 : 2, elapsed);
        // The login check comes first and looks at the text whatever the error kind, so a refusal
        // that would otherwise keep the session still drops it. Of the remaining errors, a stop or
        // invoke time-out drops the session only if it is no longer healthy, and kinds not named
        // below keep it.
        if (looks_like_oauth_expiry(failure.text)) {
            log::emit(log::Level::Warn, PTY_RUNTIME_TARGET, "pty_runtime: OAuth expiry pattern detected — invalidating session",
                      {{"agent_id", request.agent_id}, {"error", failure.text}});
            pooled->invalidate();
        } else if (e.kind == SessionError::Kind::MalformedFrame || e.kind == SessionError::Kind::ChildExited || e.kind == SessionError::Kind::Dialog ||
                   e.kind == SessionError::Kind::FirstRun || e.kind == SessionError::Kind::Transcript ||
                   ((e.kind == SessionError::Kind::Stopped || e.kind == SessionError::Kind::InvokeTimeout) && !pooled->session->is_healthy())) {
            // A session the program can no longer serve from; one that stayed fit (the service's
            // refusal, a turn that stopped at its interrupt key) keeps its chat's conversation.
            pooled->invalidate();
        }
        co_return std::unexpected(std::move(failure));
    }
    // Both of a retried turn's runs were paid for.
    PooledAnswer answer{std::move(*first), pooled->session->turn_usage()};
    // Trimming serves only the test: an answer of nothing but white space counts as empty, while a
    // real answer is returned with its white space intact.
    if (!core::utf8::trim(answer.text).empty()) {
        record_invoke(0, elapsed);
        co_return answer;
    }
    const Duration remaining = time_left(start, request.timeout);
    if (!is_pty_retry_disabled() && remaining > MIN_RETRY_BUDGET && !request.stop.stop_requested()) {
        log::emit(log::Level::Debug, PTY_RUNTIME_TARGET, "pty_runtime: empty payload — retrying with explicit reminder",
                  {{"agent_id", request.agent_id}, {"remaining_ms", std::to_string(whole_ms(remaining))}});
        // The reminder wraps the prompt that was actually sent, so it repeats the history too if
        // the first run carried it.
        const auto reminder = request.cli_kind == CliKind::Claude ? build_empty_answer_reminder(prompt) : build_retry_reminder(prompt);
        auto second = co_await pooled->session->async_invoke(reminder, remaining, request.stop);
        // The first run's usage was already copied into answer, so the session's figures after the
        // second run are appended to it, even if that run failed.
        const auto& more = pooled->session->turn_usage();
        answer.usage.insert(answer.usage.end(), more.begin(), more.end());
        if (second && !core::utf8::trim(*second).empty()) {
            record_invoke(0, elapsed);
            answer.text = std::move(*second);
            co_return answer;
        }
        // A stop during the retry is reported as a stop and not as an empty answer. Any other
        // retry error falls through to the empty-answer path below.
        if (!second && second.error().kind == SessionError::Kind::Stopped) {
            if (!pooled->session->is_healthy()) pooled->invalidate();
            auto stopped = PooledFailure::of(second.error());
            stopped.usage = std::move(answer.usage);
            co_return std::unexpected(std::move(stopped));
        }
    }
    log::emit(log::Level::Warn, PTY_RUNTIME_TARGET, "pty_runtime: empty payload (retry exhausted) — marking session unhealthy",
              {{"agent_id", request.agent_id}});
    pooled->session->mark_unhealthy();
    record_invoke(1, elapsed);
    co_return std::unexpected(
        PooledFailure{PooledFailure::Kind::EmptyAnswer, "pty_runtime: empty payload (session marked unhealthy)", {}, std::move(answer.usage)});
}

// The worker answers in text alone: its failures are typed only as far as a time-out.
boost::asio::awaitable<PooledResult> PtyRuntime::invoke_via_managed_worker(WorkerClient client, PooledInvoke request) {
    // Each worker turn is booked as a cache hit, since the worker's reply is only text and does
    // not tell whether it started a session.
    ++metrics_->pty_acquires_all;
    ++metrics_->pty_acquires_cache_hit;
    InvokeParams params;
    params.agent_id = request.agent_id;
    params.cli_kind = std::string(cli_kind_name(request.cli_kind));
    params.bare_mode = request.bare_mode;
    // The worker's session may be new: it is sent the whole conversation, as before.
    params.prompt = request.with_history.value_or(request.prompt);
    // The worker is told the same limit that the client call below waits for.
    params.timeout_ms = whole_ms(request.timeout);
    params.account_id = request.account_id;
    params.model = request.model;
    params.work_dir = resolve_managed_worker_work_dir(request.agent_id);
    if (!request.system_prompt.empty()) params.system_prompt = request.system_prompt;
    const auto start = Clock::now();
    auto first = co_await client.invoke(params, request.timeout);
    const Duration elapsed = Clock::now() - start;
    if (!first) {
        const std::string text = first.error().message();
        // With only a message to go by, a time-out is recognised by its wording: "read timed out
        // after 30s" gives TimedOut and outcome 3, and text with neither phrase gives Transport
        // and outcome 2.
        const bool timed_out = text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
        record_invoke(timed_out ? 3 : 2, elapsed);
        if (looks_like_oauth_expiry(text)) {
            log::emit(log::Level::Warn, PTY_RUNTIME_TARGET, "pty_runtime: managed worker OAuth-expiry — requesting session shutdown",
                      {{"agent_id", request.agent_id}, {"error", text}});
            // Names the session by the same agent, kind, bare mode, account and model that the
            // invoke was sent with. The result of the shutdown is not used: the caller gets the
            // original failure.
            ShutdownSessionParams sp{request.agent_id, params.cli_kind, request.bare_mode, request.account_id, request.model};
            co_await client.shutdown_session(std::move(sp));
        }
        co_return std::unexpected(
            PooledFailure{timed_out ? PooledFailure::Kind::TimedOut : PooledFailure::Kind::Transport, "managed worker: " + text, {}});
    }
    if (!core::utf8::trim(*first).empty()) {
        record_invoke(0, elapsed);
        // The usage list is empty because the worker reports none.
        co_return PooledAnswer{std::move(*first), {}};
    }
    const Duration remaining = time_left(start, request.timeout);
    if (!is_pty_retry_disabled() && remaining > MIN_RETRY_BUDGET) {
        log::emit(log::Level::Debug, PTY_RUNTIME_TARGET, "pty_runtime: managed worker empty payload — retrying with reminder",
                  {{"agent_id", request.agent_id}, {"remaining_ms", std::to_string(whole_ms(remaining))}});
        // value_or returns a temporary, and binding it to a const reference keeps it alive to the
        // end of this block.
        const auto& asked = request.with_history.value_or(request.prompt);
        params.prompt = request.cli_kind == CliKind::Claude ? build_empty_answer_reminder(asked) : build_retry_reminder(asked);
        params.timeout_ms = whole_ms(remaining);
        // params is given away here, so the code after this call reads only request.
        auto second = co_await client.invoke(std::move(params), remaining);
        // A retry that fails is treated like one that comes back blank: its error is dropped and
        // the turn ends as EmptyAnswer with outcome 1.
        if (second && !core::utf8::trim(*second).empty()) {
            record_invoke(0, elapsed);
            co_return PooledAnswer{std::move(*second), {}};
        }
    }
    log::emit(log::Level::Warn, PTY_RUNTIME_TARGET, "pty_runtime: managed worker returned empty payload",
              {{"agent_id", request.agent_id}});
    record_invoke(1, elapsed);
    co_return std::unexpected(PooledFailure{PooledFailure::Kind::EmptyAnswer, "pty_runtime: empty payload from managed worker", {}});
}

}  // namespace vellomar::cli_runtime
