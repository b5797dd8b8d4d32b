#include "gateway/assembly/start.hpp"

#include "agent/agent_registry.hpp"
#include "agent/mcp_config.hpp"
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "cli_runtime/worker_supervisor.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/evolution/logger.hpp"
#include "gateway/evolution/reliability.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/scheduling/cron_store.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/gateway_router.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include <atomic>
#include <cstdlib>

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view START_TARGET = "vellomar_gateway::assembly";

// The loops the gateway started, so that its stop can wait for those still inside a pass
// before the runtime goes away under them.
struct LoopSet {
    std::atomic<int> running{0};
};

void spawn_loop(const boost::asio::any_io_executor& ex, const std::shared_ptr<LoopSet>& loops, std::string_view name,
                std::function<boost::asio::awaitable<void>()> body) {
    loops->running.fetch_add(1);
    auto task = [loops, name = std::string(name), body = std::move(body)]() -> boost::asio::awaitable<void> {
        try {
            co_await body();
        } catch (const std::exception& e) {
            log::error(START_TARGET, "{} ended with an error: {}", name, e.what());
        }
        loops->running.fetch_sub(1);
    };
    boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

boost::asio::awaitable<void> wait_loops(std::shared_ptr<LoopSet> loops, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (loops->running.load() > 0 && std::chrono::steady_clock::now() < until)
        co_await core::sleep_for(std::chrono::milliseconds(10), std::stop_token{});
    if (const int left = loops->running.load(); left > 0)
        log::warn(START_TARGET, "{} background task(s) still busy at shutdown", left);
}

// A start that fails once loops run stops them first: they must not outlive the runtime that is
// about to go.
boost::asio::awaitable<core::Result<void>> fail_start(std::stop_source& stop, std::shared_ptr<LoopSet> loops,
                                                      std::chrono::milliseconds drain, std::string text) {
    stop.request_stop();
    co_await wait_loops(std::move(loops), drain);
    co_return core::fail(core::Error::gateway(std::move(text)));
}

boost::asio::awaitable<void> until_stopped(std::stop_token stop) {
    while (!stop.stop_requested()) co_await core::sleep_for(std::chrono::hours(1), stop);
}

bool is_loopback(const std::string& bind) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(bind, ec);
    return !ec && address.is_loopback();
}

void default_env(const char* name, const std::filesystem::path& value) {
    ::setenv(name, value.c_str(), 0);
}

}  // namespace

boost::asio::awaitable<core::Result<void>> start_gateway(StartParams p, GatewayServices services) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::stop_source local_stop;
    std::stop_source& stop_source = p.stop ? *p.stop : local_stop;
    const auto stop = stop_source.get_token();
    const auto& home = p.home;

    // The socket comes first: a gateway that cannot listen must not have started bots,
    // schedulers or deleted anything on its way to finding out. Connections wait in the backlog
    // until serving begins; the state the routes read is filled in below, before that.
    auto state = std::make_shared<server::AppState>();
    state->auth = server::AuthManager(p.auth_token);
    state->home = home;
    state->extension = p.extension ? p.extension : std::make_shared<server::NullExtension>();
    server::RouterParts parts;
    parts.version = p.version;
    auto listening = parts.listening_port;
    net::HttpServer http(executor, server::compose_router(state, std::move(parts)), p.server);
    const auto address = fmt::format("{}:{}", p.bind, p.port);
    log::info(START_TARGET, "Gateway starting on {}", address);
    if (auto bound = co_await http.bind(address); !bound)
        co_return core::fail(core::Error::gateway(
            fmt::format("{} — port {} on {} is not available; stop what uses it or set VELLOMAR_PORT to another port",
                        bound.error().detail(), p.port, p.bind)));
    listening->store(http.port());
    if (!is_loopback(p.bind) && !state->auth.has_static_token())
        log::warn(START_TARGET,
                  "Gateway listens on {} without a static token: connections from other machines must sign in",
                  address);

    auto loops = std::make_shared<LoopSet>();
    StartContext ctx;
    ctx.executor = executor;
    ctx.home = home;
    ctx.stop = stop;
    ctx.spawn = [&executor, loops](std::string_view name, std::function<boost::asio::awaitable<void>()> body) {
        spawn_loop(executor, loops, name, std::move(body));
    };

    // 1. Log channel.
    state->log_tx = server::init_log_broadcaster();

    // 2. Environment, before any task runs: children inherit it.
    const auto events_dir = home / "evolution" / "events";
    if (!std::getenv("EVOLUTION_EVENTS_DIR")) {
        default_env("EVOLUTION_EVENTS_DIR", events_dir);
        log::info(START_TARGET, "EVOLUTION_EVENTS_DIR defaulted to {}", events_dir.string());
    }
    default_env("VELLOMAR_HOME", home);

    // 3. Audit self-test.
    {
        auto probe = [] {
            auto logger = evolution::EvolutionEventLogger::from_env();
            auto tested = logger.self_test();
            return std::make_pair(logger.base_dir(), tested ? std::string() : tested.error().to_string());
        };
        auto [dir, error] = co_await core::on_blocking_pool(std::move(probe));
        if (!error.empty())
            log::warn(START_TARGET,
                      "EvolutionEvents audit log path {} is not writable: {} — audit events will be silently dropped "
                      "until this is fixed",
                      dir.string(), error);
    }

    // 4. Agent registry.
    auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
    {
        auto scan = [registry] { return registry->scan(); };
        if (auto scanned = co_await core::on_blocking_pool(std::move(scan)); !scanned)
            log::warn(START_TARGET, "Failed to scan agents directory: {}", scanned.error().to_string());
    }
    ctx.registry = registry;
    state->dispatch = handlers::dispatch;
    state->reliability = [](const std::filesystem::path& h, const std::string& agent, std::uint32_t days)
        -> std::expected<std::string, std::string> {
        auto summary = evolution::reliability_summary_for(h, evolution::resolve_default_dir(), agent, days);
        if (!summary) return std::unexpected(summary.error());
        return evolution::to_json(*summary);
    };

    // 5-7. Cost telemetry, redaction, wiki trust store with its janitor; turns see the wiki.
    co_await services.cost_telemetry->start(ctx);
    co_await services.redaction->start(ctx);
    co_await services.wiki_trust->start(ctx);
    co_await services.turn_wiki->start(ctx);

    // 8. Users and tokens: the dashboard cannot be protected without them.
    {
        auto open_users = [home]() -> std::expected<std::pair<std::shared_ptr<auth::UserDb>, auth::JwtConfig>, std::string> {
            auto db = auth::UserDb::open(home / "users.db");
            if (!db) return std::unexpected(fmt::format("Failed to initialize user database: {}", db.error()));
            if (auto admin = (*db)->ensure_default_admin(); !admin)
                return std::unexpected(fmt::format("Failed to initialize user database: {}", admin.error()));
            auto jwt = auth::JwtConfig::load_or_generate(home);
            if (!jwt) return std::unexpected(fmt::format("Failed to initialize JWT: {}", jwt.error()));
            return std::make_pair(std::move(*db), std::move(*jwt));
        };
        auto users = co_await core::on_blocking_pool(std::move(open_users));
        if (!users) co_return co_await fail_start(stop_source, loops, p.timing.loop_drain, users.error());
        state->user_db = std::move(users->first);
        state->jwt_config = std::make_shared<auth::JwtConfig>(std::move(users->second));
        log::info(START_TARGET, "User authentication system initialized");
    }
    if (p.on_ready) p.on_ready();

    // 9. Sessions and their clean-up; cost telemetry's adaptive routing.
    std::shared_ptr<session::SessionManager> sessions;
    {
        auto open_sessions = [home] { return session::SessionManager::open(home / "sessions.db"); };
        auto opened = co_await core::on_blocking_pool(std::move(open_sessions));
        if (!opened)
            co_return co_await fail_start(stop_source, loops, p.timing.loop_drain,
                                          fmt::format("Failed to initialize session manager: {}", opened.error().to_string()));
        sessions = std::move(*opened);
        ctx.spawn("session clean-up", [sessions, timing = p.timing.session_cleanup, stop] {
            return session_cleanup_loop(sessions, timing, stop);
        });
        co_await services.adaptive_routing->start(ctx);
    }

    // 10-12. Prediction, evolution loop, the event channel.
    co_await services.evolution_loop->start(ctx);
    state->event_tx = server::Broadcast::create();
    ctx.event_tx = state->event_tx;

    // 14-18. Channels and the heartbeat.
    co_await services.telegram->start(ctx);
    co_await services.discord->start(ctx);
    co_await services.line->start(ctx);
    co_await services.heartbeat->start(ctx);

    // 19. Memory decay.
    ctx.spawn("memory decay", [home, timing = p.timing.memory_decay, stop] { return memory_decay_loop(home, timing, stop); });

    // 20. Cron store.
    {
        auto open_cron = [home] { return cron_store::CronStore::open(home); };
        auto cron = co_await core::on_blocking_pool(std::move(open_cron));
        if (!cron)
            co_return co_await fail_start(stop_source, loops, p.timing.loop_drain,
                                          fmt::format("Failed to open cron store: {}", cron.error()));
    }

    // 21-22, 28. This build has neither the task board nor the autopilot store, so no autopilot
    // engine runs and events.jsonl is left alone.
    co_await services.cron_scheduler->start(ctx);
    co_await services.health_probe->start(ctx);

    // 25. MCP paths.
    {
        auto fix = [agents = home / "agents"] { return agent::ensure_mcp_absolute_paths_all(agents); };
        if (const auto count = co_await core::on_blocking_pool(std::move(fix)); count > 0)
            log::emit(log::Level::Info, START_TARGET, "Fixed/created .mcp.json for agent MCP server discovery",
                      {{"count", std::to_string(count)}});
    }

    co_await services.dispatcher->start(ctx);
    log::info(START_TARGET, "Autopilot engine disabled (missing task or autopilot store)");

    // 29. Update checker.
    {
        updater::UpdateChecker checker;
        checker.event_tx = state->event_tx;
        checker.home = home;
        checker.auto_update = updater::auto_update_enabled(home);
        checker.check = [options = updater::CheckOptions{p.release_origins, p.version}] {
            return updater::check_update(options);
        };
        checker.apply = [origins = p.release_origins, version = p.version](const updater::UpdateInfo& info) {
            updater::ApplyOptions options;
            options.origins = origins;
            options.current_version = version;
            return updater::apply_update(info, std::move(options));
        };
        checker.request_restart = [&stop_source] { stop_source.request_stop(); };
        checker.timing = p.timing.update_checker;
        const bool auto_update = checker.auto_update;
        ctx.spawn("update checker", [checker = std::move(checker), stop]() mutable {
            return updater::update_checker_loop(std::move(checker), stop);
        });
        log::info(START_TARGET, "Periodic update checker started (every 6h, auto_update={})", auto_update);
    }

    // 30-31. Reminders, summariser.
    co_await services.reminders->start(ctx);
    co_await services.summarizer->start(ctx);

    // 32-33. The PTY runtime, and the managed worker that carries its pool when config.toml asks.
    cli_runtime::PtyRuntime::global().init(home);
    log::info(START_TARGET, "PTY runtime initialised (Phase 3 adapter \u2014 opt-in via agent.toml)");
    std::optional<cli_runtime::WorkerSupervisorHandle> worker;
    if (auto spawned = co_await cli_runtime::spawn_if_enabled(home); !spawned) {
        log::emit(log::Level::Warn, START_TARGET, "Worker supervisor spawn failed \u2014 PTY pool stays in-process",
                  {{"error", spawned.error().message()}});
    } else if (*spawned) {
        worker = std::move(**spawned);
        cli_runtime::PtyRuntime::global().set_managed_worker(worker->client());
        const auto bind = cli_runtime::read_worker_bind(home).value_or(cli_runtime::SupervisorConfig{}.bind);
        log::emit(log::Level::Info, START_TARGET, "Worker supervisor spawned \u2014 PTY pool routed through subprocess",
                  {{"bind", fmt::format("{}:{}", bind.host, bind.port)}});
    } else {
        log::info(START_TARGET, "Worker supervisor disabled ([runtime] worker_managed = false)");
    }

    // 35. Serve until the stop signal; the flush runs before the server stops accepting.
    server::ShutdownParts shutdown;
    auto prediction = services.prediction;
    shutdown.flush_user_models = [prediction] { return prediction->flush_all(); };
    shutdown.persist_metacognition = [prediction](const std::filesystem::path& path) {
        return prediction->persist_metacognition(path);
    };
    shutdown.metacognition_path = home / "metacognition.json";
    if (worker) shutdown.worker_shutdown = [worker = *worker] { return worker.shutdown(); };
    shutdown.wait_for_signal = [stop] { return until_stopped(stop); };
    co_await http.serve(server::shutdown_sequence(std::move(shutdown)));

    // 36. The loops saw the same stop; let those inside a pass finish it.
    stop_source.request_stop();
    co_await wait_loops(loops, p.timing.loop_drain);
    co_return core::Result<void>{};
}

}  // namespace vellomar::gateway::assembly
