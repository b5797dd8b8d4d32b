#include "gateway/assembly/start.hpp"

#include "agent/agent_registry.hpp"
#include "agent/mcp_config.hpp"
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "cli_runtime/worker_supervisor.hpp"
#include "core/claude_locate.hpp"
#include "core/config_file.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/context.hpp"
#include "gateway/assembly/skill_learning.hpp"
#include "gateway/assembly/channel_control.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/channel_reply/task_learning.hpp"
#include "gateway/wiki_ingest/wiki_ingest.hpp"
#include "gateway/channels/webchat/webchat.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/evolution/emitter.hpp"
#include "gateway/evolution/logger.hpp"
#include "gateway/evolution/reliability.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/registry.hpp"
#include "agent/agent_hook_installer.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/scheduling/cron_store.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/federation/federation.hpp"
#include "gateway/server/gateway_router.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include <cstdlib>

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view START_TARGET = "vellomar_gateway::assembly";

using StepResult = boost::asio::awaitable<core::Result<void>>;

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

core::Result<void> ok() { return {}; }

core::Result<void> fatal(std::string text) { return core::fail(core::Error::gateway(std::move(text))); }

// Starts f on the blocking pool now; its log lines are held until `take` hands the result over
// at the store's own step.
template <class F>
auto open_early(const boost::asio::any_io_executor& ex, F f) {
    using R = std::invoke_result_t<F>;
    auto slot = std::make_shared<Opening<std::pair<R, std::vector<log::HeldLine>>>>();
    auto job = [f = std::move(f)]() mutable {
        log::Hold hold;
        auto result = f();
        return std::make_pair(std::move(result), hold.release());
    };
    auto task = [slot, job = std::move(job)]() mutable -> boost::asio::awaitable<void> {
        try {
            slot->value.emplace(co_await core::on_blocking_pool(std::move(job)));
        } catch (...) {
            slot->error = std::current_exception();
        }
        slot->done.store(true, std::memory_order_release);
    };
    boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
    return slot;
}

template <class R>
boost::asio::awaitable<R> take(std::shared_ptr<Opening<std::pair<R, std::vector<log::HeldLine>>>> slot) {
    while (!slot->done.load(std::memory_order_acquire))
        co_await core::sleep_for(std::chrono::milliseconds(1), std::stop_token{});
    if (slot->error) std::rethrow_exception(slot->error);
    log::replay(slot->value->second);
    co_return std::move(slot->value->first);
}

using UsersOpen = auth::AuthResult<std::shared_ptr<auth::UserDb>>;
using SessionsOpen = core::Result<std::shared_ptr<session::SessionManager>>;
using CronOpen = cron_store::CronResult<std::shared_ptr<cron_store::CronStore>>;

// A service of the bundle as a step: started at its place, nothing to stop.
GatewayStep service_step(std::string name, std::shared_ptr<GatewayService> GatewayServices::*member) {
    return {std::move(name), [member](GatewayContext& ctx) -> StepResult {
                co_await (ctx.services.*member)->start(ctx.services_ctx);
                co_return ok();
            }};
}

GatewayStep channel_step(std::string_view channel) {
    return {std::string(channel),
            [channel](GatewayContext& ctx) -> StepResult {
                co_await ctx.channels.start(channel, ctx.channel_ctx);
                co_return ok();
            },
            [channel](GatewayContext& ctx) -> boost::asio::awaitable<void> { co_await ctx.channels.stop(channel); }};
}

// The socket comes first: a gateway that cannot listen must not have started bots, schedulers
// or deleted anything on its way to finding out. It accepts from here on, so /health answers
// while the rest starts; every other route answers 503 until the last step before serving has
// filled in the state it reads. Channel routes also answer 503 until their channel's step has
// run.
StepResult bind_socket(GatewayContext& ctx) {
    auto& p = ctx.params;
    ctx.state = std::make_shared<server::AppState>();
    ctx.state->auth = server::AuthManager(p.auth_token);
    ctx.state->home = p.home;
    ctx.state->version = p.version;
    ctx.state->delegate.api_base = ctx.runner->direct_api.base_url();
    ctx.state->extension = p.extension ? p.extension : std::make_shared<server::NullExtension>();
    ctx.state->rotator = [runner = ctx.runner, home = p.home](bool reload) {
        return reload ? runner->rotators.reload_blocking(home) : runner->rotators.get_blocking(home);
    };
    // The agent pages show each agent's own spend this month, from the same records the reports read.
    ctx.state->agent_month_spent_cents = [runner = ctx.runner] {
        std::map<std::string, std::uint64_t, std::less<>> cents;
        auto telemetry = runner->telemetry.get();
        if (!telemetry) return cents;
        auto costs = telemetry->month_cost_by_agent();
        if (!costs) {
            log::warn(START_TARGET, "Agent spend unavailable: {}", costs.error());
            return cents;
        }
        for (const auto& [agent, millicents] : *costs) cents.emplace(agent, millicents / 1000 + (millicents % 1000 >= 500 ? 1 : 0));
        return cents;
    };
    server::RouterParts parts;
    parts.version = p.version;
    parts.web_chat = ctx.channels.routes_of(webchat::WEB_CHAT);
    parts.line = ctx.channels.routes_of(channels::LINE);
    parts.ready = ctx.ready;
    // The trust store opens at a later step; until then (or for good, when it fails) the route answers 503.
    // A tree lookup unless a sealed secret is set (then one small key file read): no pool hop and
    // no peer parsing before the bind.
    parts.federation = federation::federation_routes(memory::wiki::global_trust_store,
                                                     federation::FederationConfig::shared_secret_from_toml(*ctx.config, p.home));
    auto listening = parts.listening_port;
    // Each connection keeps to one of the server's own threads, as many as the io threads.
    auto server_options = p.server;
    if (server_options.connection_threads == 0) server_options.connection_threads = core::default_io_threads();
    ctx.http = std::make_unique<net::HttpServer>(ctx.executor, server::compose_router(ctx.state, std::move(parts)), server_options);
    const auto address = fmt::format("{}:{}", p.bind, p.port);
    log::info(START_TARGET, "Gateway starting on {}", address);
    if (auto bound = co_await ctx.http->bind(address); !bound)
        co_return fatal(fmt::format("{} — port {} on {} is not available; stop what uses it or set VELLOMAR_PORT to another port",
                                    bound.error().detail(), p.port, p.bind));
    listening->store(ctx.http->port());
    ctx.http->start_accepting();
    if (!is_loopback(p.bind) && !ctx.state->auth.has_static_token())
        log::warn(START_TARGET,
                  "Gateway listens on {} without a static token: connections from other machines must sign in",
                  address);
    co_return ok();
}

// Loops spawned from here on are waited for (bounded) when the gateway stops.
StepResult start_background(GatewayContext& ctx) {
    auto spawn = [ex = ctx.executor, loops = ctx.loops](std::string_view name,
                                                        std::function<boost::asio::awaitable<void>()> body) {
        spawn_loop(ex, loops, name, std::move(body));
    };
    ctx.services_ctx.executor = ctx.executor;
    ctx.services_ctx.home = ctx.params.home;
    ctx.services_ctx.stop = ctx.stop;
    ctx.services_ctx.config = ctx.config;
    ctx.services_ctx.runner = ctx.runner;
    ctx.services_ctx.spawn = spawn;
    ctx.channel_ctx.executor = ctx.executor;
    ctx.channel_ctx.home = ctx.params.home;
    ctx.channel_ctx.stop = ctx.stop;
    ctx.channel_ctx.config = ctx.config;
    ctx.channel_ctx.runner = ctx.runner;
    ctx.channel_ctx.spawn = spawn;
    ctx.channel_ctx.version = ctx.params.version;
    co_return ok();
}

boost::asio::awaitable<void> stop_background(GatewayContext& ctx) {
    ctx.stop_source->request_stop();
    co_await wait_loops(ctx.loops, ctx.params.timing.loop_drain);
}

}  // namespace

// The three stores the gateway cannot run without do not depend on each other or on the steps
// before theirs, so they open side by side while the earlier steps run.
struct GatewayContext::Openings {
    std::shared_ptr<Opening<std::pair<UsersOpen, std::vector<log::HeldLine>>>> users;
    std::shared_ptr<Opening<std::pair<SessionsOpen, std::vector<log::HeldLine>>>> sessions;
    std::shared_ptr<Opening<std::pair<CronOpen, std::vector<log::HeldLine>>>> cron;
};

GatewayContext::GatewayContext() : runner(std::make_shared<claude_runner::RunnerContext>()) {}
GatewayContext::~GatewayContext() = default;

boost::asio::awaitable<core::Result<void>> run_steps(const std::vector<GatewayStep>& steps, GatewayContext& ctx) {
    core::Result<void> result;
    std::size_t started = 0;
    for (const auto& step : steps) {
        log::debug(START_TARGET, "Starting: {}", step.name);
        ++started;
        result = co_await step.start(ctx);
        if (!result) break;
    }
    while (started > 0) {
        const auto& step = steps[--started];
        if (!step.stop) continue;
        log::debug(START_TARGET, "Stopping: {}", step.name);
        co_await step.stop(ctx);
    }
    co_return result;
}

std::vector<GatewayStep> gateway_steps() {
    std::vector<GatewayStep> steps;
    // A start that fails after the bind closes the socket and the connections it accepted.
    steps.push_back({"Listening socket", bind_socket, [](GatewayContext& ctx) -> boost::asio::awaitable<void> {
                         if (ctx.http) co_await ctx.http->stop();
                     }});
    steps.push_back({"Background tasks", start_background, stop_background});

    steps.push_back({"Store opening", [](GatewayContext& ctx) -> StepResult {
                         const auto home = ctx.params.home;
                         // The environment is set before anything runs on the blocking pool: a
                         // setenv beside another thread's getenv is undefined behaviour.
                         if (!std::getenv("EVOLUTION_EVENTS_DIR")) {
                             default_env("EVOLUTION_EVENTS_DIR", home / "evolution" / "events");
                             ctx.events_dir_defaulted = true;
                         }
                         default_env("VELLOMAR_HOME", home);
                         ctx.openings = std::make_shared<GatewayContext::Openings>();
                         ctx.openings->users = open_early(ctx.executor, [home] { return auth::UserDb::open(home / "users.db"); });
                         ctx.openings->sessions =
                             open_early(ctx.executor, [home] { return session::SessionManager::open(home / "sessions.db"); });
                         ctx.openings->cron = open_early(ctx.executor, [home] { return cron_store::CronStore::open(home); });
                         co_return ok();
                     },
                     // A start that ended before their steps must not leave them opening while
                     // the process goes away.
                     [](GatewayContext& ctx) -> boost::asio::awaitable<void> {
                         auto& o = *ctx.openings;
                         while (!o.users->done.load() || !o.sessions->done.load() || !o.cron->done.load())
                             co_await core::sleep_for(std::chrono::milliseconds(1), std::stop_token{});
                     }});

    // A first run's files are written here, beside the stores' opening: nothing before this step
    // reads them, and /health has answered since the bind.
    steps.push_back({"First-run set-up", [](GatewayContext& ctx) -> StepResult {
                         if (!ctx.params.first_run_setup) co_return ok();
                         auto setup = [&ctx] { return ctx.params.first_run_setup(); };
                         co_return co_await core::on_blocking_pool(setup);
                     }});

    // 1. Log channel.
    steps.push_back({"Log channel", [](GatewayContext& ctx) -> StepResult {
                         ctx.log_feed = std::make_unique<server::LogFeed>();
                         ctx.state->log_tx = ctx.log_feed->channel();
                         co_return ok();
                     }});

    // 2. Environment (set by the store-opening step, before any task runs: children inherit it).
    steps.push_back({"Environment", [](GatewayContext& ctx) -> StepResult {
                         const auto& home = ctx.params.home;
                         const auto events_dir = home / "evolution" / "events";
                         if (ctx.events_dir_defaulted)
                             log::info(START_TARGET, "EVOLUTION_EVENTS_DIR defaulted to {}", events_dir.string());
                         ctx.services_ctx.evolution =
                             std::make_shared<evolution::EvolutionEventEmitter>(evolution::EvolutionEventEmitter::from_env());
                         co_return ok();
                     }});

    // 3. Audit self-test.
    steps.push_back({"Audit self-test", [](GatewayContext&) -> StepResult {
                         auto probe = [] {
                             auto logger = evolution::EvolutionEventLogger::from_env();
                             auto tested = logger.self_test();
                             return std::make_pair(logger.base_dir(), tested ? std::string() : tested.error().to_string());
                         };
                         auto [dir, error] = co_await core::on_blocking_pool(std::move(probe));
                         if (!error.empty())
                             log::warn(START_TARGET,
                                       "EvolutionEvents audit log path {} is not writable: {} — audit events will be "
                                       "silently dropped until this is fixed",
                                       dir.string(), error);
                         co_return ok();
                     }});

    // 4. Agent registry, and the file guard in every agent directory, so that a `claude` started
    // there outside a gateway turn is guarded too.
    steps.push_back({"Agent registry", [](GatewayContext& ctx) -> StepResult {
                         const auto home = ctx.params.home;
                         auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
                         auto scan = [registry, home] {
                             auto scanned = registry->scan();
                             if (!scanned)
                                 log::warn(START_TARGET, "Failed to scan agents directory: {}", scanned.error().to_string());
                             (void)agent::agent_hook_installer::install_hooks_for_all_agents(home, core::resolve_vellomar_bin());
                         };
                         co_await core::on_blocking_pool(std::move(scan));
                         ctx.services_ctx.registry = registry;
                         ctx.channel_ctx.registry = registry;
                         ctx.state->dispatch = handlers::dispatch;
                         ctx.state->agents = std::make_shared<handlers::AgentSnapshots>(
                             home / "agents", std::make_shared<const agent::AgentRegistry>(*registry));
                         ctx.services_ctx.agents_now = [snapshots = ctx.state->agents] { return snapshots->current(); };
                         ctx.services_ctx.publish_heartbeat = [state = ctx.state](std::shared_ptr<heartbeat::HeartbeatScheduler> s) {
                             std::atomic_store(&state->heartbeat, std::move(s));
                         };
                         ctx.services_ctx.publish_cron_scheduler = [state = ctx.state](auto s) {
                             std::atomic_store(&state->cron_scheduler, std::move(s));
                         };
                         ctx.services_ctx.publish_board = [state = ctx.state](auto tasks, auto rules, auto events) {
                             std::atomic_store(&state->task_store, std::move(tasks));
                             std::atomic_store(&state->autopilot_store, std::move(rules));
                             std::atomic_store(&state->autopilot_events, std::move(events));
                         };
                         ctx.state->reliability = [](const std::filesystem::path& h, const std::string& agent,
                                                     std::uint32_t days) -> std::expected<std::string, std::string> {
                             auto summary = evolution::reliability_summary_for(h, evolution::resolve_default_dir(), agent, days);
                             if (!summary) return std::unexpected(summary.error());
                             return evolution::to_json(*summary);
                         };
                         co_return ok();
                     }});

    // 5-7. Cost telemetry, redaction, wiki trust store with its janitor; turns see the wiki.
    steps.push_back(service_step("Cost telemetry", &GatewayServices::cost_telemetry));
    steps.push_back(service_step("Redaction pipeline", &GatewayServices::redaction));
    steps.push_back(service_step("Wiki trust store", &GatewayServices::wiki_trust));
    steps.push_back(service_step("Turn wiki injection", &GatewayServices::turn_wiki));

    // 8. Users and tokens: the dashboard cannot be protected without them.
    steps.push_back({"Users and tokens", [](GatewayContext& ctx) -> StepResult {
                         auto slot = ctx.openings->users;
                         auto db = co_await take(std::move(slot));
                         if (!db) co_return fatal(fmt::format("Failed to initialize user database: {}", db.error()));
                         auto needs_admin = std::make_shared<bool>(false);
                         auto admin_created = std::make_shared<bool>(false);
                         auto finish = [db = *db, home = ctx.params.home, needs_admin,
                                        admin_created]() -> std::expected<auth::JwtConfig, std::string> {
                             auto needs = db->needs_default_admin();
                             if (!needs)
                                 return std::unexpected(fmt::format("Failed to initialize user database: {}", needs.error()));
                             // The built-in password's hash is a constant: its administrator is one insert.
                             if (*needs && !db->default_admin().needs_hash()) {
                                 auto created = db->ensure_default_admin();
                                 if (!created)
                                     return std::unexpected(fmt::format("Failed to initialize user database: {}", created.error()));
                                 *admin_created = *created;
                                 *needs = false;
                             }
                             *needs_admin = *needs;
                             auto jwt = auth::JwtConfig::load_or_generate(home);
                             if (!jwt) return std::unexpected(fmt::format("Failed to initialize JWT: {}", jwt.error()));
                             return std::move(*jwt);
                         };
                         auto jwt = co_await core::on_blocking_pool(std::move(finish));
                         if (!jwt) co_return fatal(jwt.error());
                         ctx.users = std::move(*db);
                         ctx.jwt = std::make_shared<auth::JwtConfig>(std::move(*jwt));
                         ctx.state->user_db = ctx.users;
                         ctx.state->jwt_config = ctx.jwt;
                         log::info(START_TARGET, "User authentication system initialized");
                         if (!*needs_admin) {
                             if (ctx.params.on_ready) {
                                 auto ready = [&ctx, created = *admin_created] { ctx.params.on_ready(created); };
                                 co_await core::on_blocking_pool(std::move(ready));
                             }
                             co_return ok();
                         }
                         // An administrator with a password of the operator's costs one Argon2
                         // hash (a large part of a first start): it is made beside the rest of the
                         // start, and a sign-in meanwhile is told to come back.
                         ctx.state->users_pending->store(true, std::memory_order_release);
                         ctx.services_ctx.spawn("default administrator", [&ctx, db = ctx.users,
                                                                          pending = ctx.state->users_pending]()
                                                                             -> boost::asio::awaitable<void> {
                             auto create = [db] { return db->ensure_default_admin(); };
                             auto created = co_await core::on_blocking_pool(std::move(create));
                             pending->store(false, std::memory_order_release);
                             if (!created) {
                                 log::error(START_TARGET, "Failed to initialize user database: {}", created.error());
                                 co_return;
                             }
                             if (ctx.params.on_ready) {
                                 auto ready = [&ctx, was_created = *created] { ctx.params.on_ready(was_created); };
                                 co_await core::on_blocking_pool(std::move(ready));
                             }
                         });
                         co_return ok();
                     }});

    // 9. Sessions and their clean-up; cost telemetry's adaptive routing.
    steps.push_back({"Sessions", [](GatewayContext& ctx) -> StepResult {
                         auto slot = ctx.openings->sessions;
                         auto opened = co_await take(std::move(slot));
                         if (!opened)
                             co_return fatal(fmt::format("Failed to initialize session manager: {}", opened.error().to_string()));
                         ctx.sessions = std::move(*opened);
                         ctx.services_ctx.sessions = ctx.sessions;
                         ctx.channel_ctx.sessions = ctx.sessions;
                         ctx.services_ctx.spawn("session clean-up",
                                                [sessions = ctx.sessions, timing = ctx.params.timing.session_cleanup, stop = ctx.stop] {
                                                    return session_cleanup_loop(sessions, timing, stop);
                                                });
                         co_await ctx.services.adaptive_routing->start(ctx.services_ctx);
                         co_return ok();
                     }});

    // 10-12. Prediction, evolution loop, the event channel.
    steps.push_back({"Prediction engine", [](GatewayContext& ctx) -> StepResult {
                         co_await ctx.services.prediction->open(ctx.params.home);
                         ctx.services_ctx.prediction_engine = ctx.services.prediction->engine();
                         co_return ok();
                     }});
    steps.push_back(service_step("GVU evolution loop", &GatewayServices::evolution_loop));
    steps.push_back(service_step("Observation finalizer", &GatewayServices::observation_finalizer));
    steps.push_back({"Event channel", [](GatewayContext& ctx) -> StepResult {
                         ctx.state->event_tx = server::Broadcast::create();
                         ctx.services_ctx.event_tx = ctx.state->event_tx;
                         co_return ok();
                     }});

    // 13. Reply context, shared by every chat channel; its after-reply work is waited for at stop.
    steps.push_back({"Reply context", [](GatewayContext& ctx) -> StepResult {
                         auto tasks = channel_reply::AfterReplyTasks::create(channel_reply::AfterReplyTasks::DEFAULT_CONCURRENCY, ctx.stop);
                         ctx.state->redaction = ctx.services_ctx.redaction;
                         auto build = [&ctx, tasks] {
                             const auto& s = ctx.services_ctx;
                             auto built = channel_reply::ReplyContext::create(s.registry, s.home, s.sessions, ctx.state->channel_status, s.event_tx)
                                              .with_memory_db(s.home / "memory.db")
                                              .with_redaction_manager(s.redaction)
                                              .with_after_reply(tasks);
                             built.run_options.runner = s.runner.get();
                             built.webchat_frames = ctx.services.webchat_frames;
                             built.learning = ctx.services.prediction->learning(s.gvu);
                             built.skill_learning = skill_learning(built.skills);
                             if (s.evolution) built.learning_audit = channel_reply::learning::audit_through(s.evolution);
                             built.wiki_ingest = [](std::shared_ptr<const channel_reply::AfterReplyInput> in) {
                                 wiki_ingest::IngestOptions options;
                                 options.run = in->run_options;
                                 return wiki_ingest::run_ingest(in->text, in->reply, in->agent_id, in->session_id, in->home,
                                                                std::move(options));
                             };
                             return built;
                         };
                         auto built = co_await core::on_blocking_pool(std::move(build));
                         auto reply = std::make_shared<const channel_reply::ReplyContext>(std::move(built));
                         ctx.services_ctx.reply = reply;
                         ctx.channel_ctx.reply = reply;
                         ctx.services_ctx.spawn("after-reply tasks", [tasks, stop = ctx.stop] { return tasks->drain(stop); });
                         co_return ok();
                     }});

    // 14-18. Channels and the heartbeat.
    for (auto channel : {channels::TELEGRAM, channels::DISCORD, channels::LINE, webchat::WEB_CHAT})
        steps.push_back(channel_step(channel));
    // From here the dashboard's channel and agent edits start and stop bots; before (or without
    // a reply context) they only write the files.
    steps.push_back({"Channel control", [](GatewayContext& ctx) -> StepResult {
                         if (ctx.channel_ctx.reply)
                             std::atomic_store(&ctx.state->channel_control, make_channel_control(ctx.channels, ctx.params.home));
                         co_return ok();
                     },
                     [](GatewayContext& ctx) -> boost::asio::awaitable<void> {
                         std::atomic_store(&ctx.state->channel_control, std::shared_ptr<server::ChannelControl>());
                         co_return;
                     }});
    steps.push_back({"Chat bots announced", [](GatewayContext& ctx) -> StepResult {
                         if (!ctx.params.on_bots) co_return ok();
                         std::vector<std::string> bots;
                         for (const auto& status : ctx.channels.statuses()) {
                             if (status.name == webchat::WEB_CHAT || status.state != channels::ChannelState::Running) continue;
                             bots.push_back(status.detail.empty() ? status.name : fmt::format("{}: {}", status.name, status.detail));
                         }
                         auto announce = [&ctx, bots = std::move(bots)]() mutable { ctx.params.on_bots(std::move(bots)); };
                         co_await core::on_blocking_pool(std::move(announce));
                         co_return ok();
                     }});
    steps.push_back(service_step("Heartbeat scheduler", &GatewayServices::heartbeat));

    // 19. Memory decay.
    steps.push_back({"Memory decay", [](GatewayContext& ctx) -> StepResult {
                         ctx.services_ctx.spawn("memory decay", [home = ctx.params.home, timing = ctx.params.timing.memory_decay,
                                                                 stop = ctx.stop] { return memory_decay_loop(home, timing, stop); });
                         co_return ok();
                     }});

    // 20. Cron store, held for the gateway's life.
    steps.push_back({"Cron store", [](GatewayContext& ctx) -> StepResult {
                         auto slot = ctx.openings->cron;
                         auto cron = co_await take(std::move(slot));
                         if (!cron) co_return fatal(fmt::format("Failed to open cron store: {}", cron.error()));
                         ctx.cron = std::move(*cron);
                         ctx.services_ctx.cron = ctx.cron;
                         std::atomic_store(&ctx.state->cron, ctx.cron);
                         co_return ok();
                     }});

    // 21-22, 28. The task board and the autopilot engine; events.jsonl is left alone.
    steps.push_back(service_step("Cron scheduler", &GatewayServices::cron_scheduler));
    steps.push_back(service_step("Task board", &GatewayServices::task_board));
    steps.push_back(service_step("Account health probe", &GatewayServices::health_probe));

    // 25. MCP paths.
    steps.push_back({"MCP paths", [](GatewayContext& ctx) -> StepResult {
                         auto fix = [agents = ctx.params.home / "agents"] { return agent::ensure_mcp_absolute_paths_all(agents); };
                         if (const auto count = co_await core::on_blocking_pool(std::move(fix)); count > 0)
                             log::emit(log::Level::Info, START_TARGET, "Fixed/created .mcp.json for agent MCP server discovery",
                                       {{"count", std::to_string(count)}});
                         co_return ok();
                     }});

    steps.push_back({"Agent dispatcher", [](GatewayContext& ctx) -> StepResult {
                         co_await ctx.services.dispatcher->start(ctx.services_ctx);
                         // The two loops that run the agents' work: the cron scheduler (started
                         // only with a turn runner) and the dispatcher.
                         const int loops = ctx.services_ctx.runner ? 2 : 1;
                         log::info(START_TARGET, "Agent dispatcher started ({} background tasks)", loops);
                         co_return ok();
                     }});

    // 29. Update checker.
    steps.push_back({"Update checker", [](GatewayContext& ctx) -> StepResult {
                         auto& p = ctx.params;
                         updater::UpdateChecker checker;
                         checker.event_tx = ctx.state->event_tx;
                         checker.home = p.home;
                         checker.auto_update = updater::auto_update_enabled(*ctx.config);
                         checker.check = [options = updater::CheckOptions{p.release_origins, p.version}] {
                             return updater::check_update(options);
                         };
                         checker.apply = [origins = p.release_origins, version = p.version](const updater::UpdateInfo& info) {
                             updater::ApplyOptions options;
                             options.origins = origins;
                             options.current_version = version;
                             return updater::apply_update(info, std::move(options));
                         };
                         checker.request_restart = [source = ctx.stop_source] { source->request_stop(); };
                         ctx.state->updates = updater::dashboard_update_actions(
                             updater::CheckOptions{p.release_origins, p.version},
                             updater::ApplyOptions{.origins = p.release_origins, .current_version = p.version});
                         // The release host has no address a test could point at a fake (so nobody
                         // can redirect an update), so a gateway that must send nothing off the
                         // machine switches the periodic check off instead.
                         if (core::env::text("VELLOMAR_UPDATE_CHECK") == "off") {
                             log::info(START_TARGET, "Periodic update checker off (VELLOMAR_UPDATE_CHECK=off)");
                             co_return ok();
                         }
                         checker.timing = p.timing.update_checker;
                         const bool auto_update = checker.auto_update;
                         ctx.services_ctx.spawn("update checker", [checker = std::move(checker), stop = ctx.stop]() mutable {
                             return updater::update_checker_loop(std::move(checker), stop);
                         });
                         log::info(START_TARGET, "Periodic update checker started (every 6h, auto_update={})", auto_update);
                         co_return ok();
                     }});

    // 30-31. Reminders, summariser.
    steps.push_back(service_step("Reminder scheduler", &GatewayServices::reminders));
    steps.push_back(service_step("Session summarizer", &GatewayServices::summarizer));

    // 32-33. The PTY runtime, and the managed worker that carries its pool when config.toml asks.
    steps.push_back({"PTY runtime", [](GatewayContext& ctx) -> StepResult {
                         const auto& home = ctx.params.home;
                         auto& metrics = core::global_metrics();
                         auto shared_runtime = std::make_shared<cli_runtime::PtyRuntime>(metrics);
                         auto& runtime = *shared_runtime;
                         runtime.init(home);
                         ctx.runner->pty = shared_runtime;
                         auto live = metrics.live_readings();
                         live.pty_pool_sessions = [weak = std::weak_ptr(shared_runtime)]() -> std::uint64_t {
                             auto alive = weak.lock();
                             return alive ? alive->session_count() : 0;
                         };
                         metrics.set_live_readings(std::move(live));
                         log::info(START_TARGET, "PTY runtime initialised (Phase 3 adapter \u2014 opt-in via agent.toml)");
                         if (auto spawned = co_await cli_runtime::spawn_if_enabled(home, ctx.config); !spawned) {
                             log::emit(log::Level::Warn, START_TARGET, "Worker supervisor spawn failed \u2014 PTY pool stays in-process",
                                       {{"error", spawned.error().message()}});
                         } else if (*spawned) {
                             ctx.worker = std::make_shared<cli_runtime::WorkerSupervisorHandle>(std::move(**spawned));
                             runtime.set_managed_worker(ctx.worker->client());
                             const auto bind = cli_runtime::read_worker_bind(*ctx.config).value_or(cli_runtime::SupervisorConfig{}.bind);
                             log::emit(log::Level::Info, START_TARGET, "Worker supervisor spawned \u2014 PTY pool routed through subprocess",
                                       {{"bind", fmt::format("{}:{}", bind.host, bind.port)}});
                         } else {
                             log::info(START_TARGET, "Worker supervisor disabled ([runtime] worker_managed = false)");
                         }
                         co_return ok();
                     },
                     // The runtime's end waits for its pooled sessions to stop: not on an io thread.
                     [](GatewayContext& ctx) -> boost::asio::awaitable<void> {
                         auto runtime = std::move(ctx.runner->pty);
                         if (runtime) co_await core::on_blocking_pool([&runtime] { runtime.reset(); });
                     }});

    // 35. Serve until the stop signal; the flush runs before the server stops accepting.
    steps.push_back({"Serving", [](GatewayContext& ctx) -> StepResult {
                         server::ShutdownParts shutdown;
                         auto prediction = ctx.services.prediction;
                         shutdown.flush_user_models = [prediction] { return prediction->flush_all(); };
                         shutdown.persist_metacognition = [prediction](const std::filesystem::path& path) {
                             return prediction->persist_metacognition(path);
                         };
                         shutdown.metacognition_path = ctx.params.home / "metacognition.json";
                         if (ctx.worker) shutdown.worker_shutdown = [worker = ctx.worker] { return worker->shutdown(); };
                         shutdown.wait_for_signal = [stop = ctx.stop] { return until_stopped(stop); };
                         ctx.ready->store(true, std::memory_order_release);
                         co_await ctx.http->serve(server::shutdown_sequence(std::move(shutdown)));
                         co_return ok();
                     }});
    return steps;
}

boost::asio::awaitable<core::Result<void>> start_gateway(StartParams p, GatewayServices services) {
    GatewayContext ctx;
    std::stop_source local_stop;
    ctx.stop_source = p.stop ? p.stop : &local_stop;
    ctx.stop = ctx.stop_source->get_token();
    ctx.executor = co_await boost::asio::this_coro::executor;
    ctx.config = p.config ? p.config : std::make_shared<const core::tree::Node>(core::read_config_file(p.home));
    ctx.channels = std::move(services.channels);
    ctx.services = std::move(services);
    ctx.params = std::move(p);
    const auto steps = gateway_steps();
    co_return co_await run_steps(steps, ctx);
}

}  // namespace vellomar::gateway::assembly
