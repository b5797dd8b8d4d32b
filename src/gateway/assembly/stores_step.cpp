// The stores the gateway cannot run without: users.db with the token settings, sessions.db and
// cron_tasks.db, opened side by side on the blocking pool once the socket listens, each taken
// at its own step.
#include "gateway/assembly/steps.hpp"

#include "agent/account_credentials.hpp"
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/blocking_work.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/wal_checkpoints.hpp"
#include "gateway/bots/chat_inbox.hpp"
#include "gateway/chat/session.hpp"
#include "stores/channel_settings.hpp"
#include "stores/cron_store.hpp"
#include "gateway/handlers/cron_deps.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/server/app_state.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace vellomar::gateway::assembly {

namespace {

void default_env(const char* name, const std::filesystem::path& value) {
    ::setenv(name, value.c_str(), 0);
}

// A store opened on the blocking pool ahead of its step; its step takes the result.
template <class T>
struct Opening {
    std::atomic<bool> done{false};
    // Rung once `done` is set, so a step waiting for the store sleeps until then.
    core::Doorbell opened;
    std::optional<T> value;
    std::exception_ptr error;
};

// An opening's slot and the job that fills it, which runs on a blocking-pool thread; its log
// lines are held until `take` hands the result over at the store's own step.
template <class F>
auto opening(F f) {
    using R = std::invoke_result_t<F>;
    auto slot = std::make_shared<Opening<std::pair<R, std::vector<log::HeldLine>>>>();
    std::function<void()> job = [slot, f = std::move(f)]() mutable {
        try {
            log::Hold hold;
            auto result = f();
            slot->value.emplace(std::move(result), hold.release());
        } catch (...) {
            slot->error = std::current_exception();
        }
        slot->done.store(true, std::memory_order_release);
        slot->opened.ring();
    };
    return std::make_pair(std::move(slot), std::move(job));
}

template <class T>
boost::asio::awaitable<void> until_opened(const Opening<T>& slot) {
    // A ring before the sleep is kept for it, so the wait cannot miss the opening's end.
    while (!slot.done.load(std::memory_order_acquire))
        co_await core::sleep_for(std::chrono::hours(1), std::stop_token{}, slot.opened);
}

template <class R>
boost::asio::awaitable<R> take(std::shared_ptr<Opening<std::pair<R, std::vector<log::HeldLine>>>> slot) {
    co_await until_opened(*slot);
    if (slot->error) std::rethrow_exception(slot->error);
    log::replay(slot->value->second);
    co_return std::move(slot->value->first);
}

// users.db as its early opening leaves it: the store, and its default administrator made when
// that costs no hash (the built-in password's is a constant), else still to be made.
struct UsersOpened {
    std::shared_ptr<auth::UserDb> db;
    bool needs_admin = false;
    bool admin_created = false;
};
using UsersOpen = std::expected<UsersOpened, std::string>;
using JwtOpen = std::expected<auth::JwtConfig, std::string>;
using JwtPlaced = std::expected<void, std::string>;

UsersOpen open_users_db(const std::filesystem::path& home) {
    auto db = auth::UserDb::open(home / "users.db");
    if (!db) return std::unexpected(fmt::format("Failed to initialize user database: {}", db.error()));
    auto needs = (*db)->needs_default_admin();
    if (!needs) return std::unexpected(fmt::format("Failed to initialize user database: {}", needs.error()));
    UsersOpened opened{.db = *db};
    if (*needs && !(*db)->default_admin().needs_hash()) {
        auto created = (*db)->ensure_default_admin();
        if (!created) return std::unexpected(fmt::format("Failed to initialize user database: {}", created.error()));
        opened.admin_created = *created;
    } else {
        opened.needs_admin = *needs;
    }
    return opened;
}

// The token key, which signs from the moment it is made; a new key's file is put in place after,
// by `place_jwt`, while the sign-in serves (no other opener makes a key meanwhile).
JwtOpen open_jwt(const std::filesystem::path& home, std::optional<auth::JwtKeyOpening>& opening) {
    auto key = auth::JwtConfig::open_key(home);
    if (!key) return std::unexpected(fmt::format("Failed to initialize JWT: {}", key.error()));
    opening.emplace(std::move(*key));
    return opening->config();
}

JwtPlaced place_jwt(std::optional<auth::JwtKeyOpening>& opening) {
    if (!opening) return {};
    if (auto placed = opening->place(); !placed)
        return std::unexpected(fmt::format("Failed to initialize JWT: {}", placed.error()));
    return {};
}
// sessions.db, with the chat bots' settings kept beside the sessions, shared by every bot. Left
// empty, the settings are opened by each bot itself, which then reports why they could not be;
// so is the chat inbox, which opens beside them.
struct SessionsOpened {
    std::shared_ptr<chat::SessionManager> sessions;
    std::shared_ptr<stores::ChannelSettingsManager> channel_settings;
};
using SessionsOpen = core::Result<SessionsOpened>;

SessionsOpen open_sessions_db(const std::filesystem::path& home) {
    auto sessions = chat::SessionManager::open(home / "sessions.db");
    if (!sessions) return core::fail(std::move(sessions.error()));
    SessionsOpened opened{.sessions = std::move(*sessions)};
    if (auto settings = stores::ChannelSettingsManager::from_session_db(home / "sessions.db"))
        opened.channel_settings = std::move(*settings);
    return opened;
}
using CronOpen = stores::CronResult<std::shared_ptr<stores::CronStore>>;
using InboxOpen = std::expected<std::shared_ptr<bots::ChatInbox>, std::string>;

}  // namespace

// The stores the gateway cannot run without (and the token key) do not depend on each other or on
// the steps before theirs, so they open side by side while the earlier steps run.
struct StoreOpenings {
    std::shared_ptr<Opening<std::pair<UsersOpen, std::vector<log::HeldLine>>>> users;
    std::shared_ptr<Opening<std::pair<JwtOpen, std::vector<log::HeldLine>>>> jwt;
    std::shared_ptr<Opening<std::pair<JwtPlaced, std::vector<log::HeldLine>>>> jwt_file;
    std::shared_ptr<Opening<std::pair<SessionsOpen, std::vector<log::HeldLine>>>> sessions;
    std::shared_ptr<Opening<std::pair<CronOpen, std::vector<log::HeldLine>>>> cron;
    std::shared_ptr<Opening<std::pair<InboxOpen, std::vector<log::HeldLine>>>> inbox;
    // The home check's answer (a refusal, or none), given once the sign-in flag is set and before
    // anything else opens; on a refusal nothing else does.
    std::shared_ptr<Opening<std::pair<std::optional<std::string>, std::vector<log::HeldLine>>>> home;
    // Set when EVOLUTION_EVENTS_DIR was defaulted here; the Environment step reports it.
    bool events_dir_defaulted = false;
    // Ready once every opening has ended.
    std::shared_future<void> over;
    // Ready once the sign-in flag is set, or once the start has ended without it.
    std::promise<void> signing_in_set;
    std::shared_future<void> signing_in = signing_in_set.get_future().share();
    std::atomic<bool> signing_in_reached{false};
    // Start-pool jobs handed in to wait for the flag (`after_sign_in`), and whether it has come.
    std::mutex waiting_mu;
    std::vector<core::BlockingJob> waiting;
    bool released = false;
    bool refused = false;
    // The openings themselves, until run_openings takes them.
    std::move_only_function<void()> run;
};

std::shared_ptr<StoreOpenings> open_stores_ahead(const std::filesystem::path& home,
                                                 std::vector<std::function<void()>> after_sign_in, OpeningsRun run,
                                                 std::function<std::optional<std::string>()> home_check) {
    // A first run makes the home's files and a token key here: their directories are synced
    // together once the gateway is ready (sync_new_entries), not one wait each before.
    core::defer_dir_syncs();
    auto openings = std::make_shared<StoreOpenings>();
    auto& o = *openings;
    // The environment is set before anything runs on the blocking pool: a setenv beside another
    // thread's getenv is undefined behaviour.
    if (!std::getenv("EVOLUTION_EVENTS_DIR")) {
        default_env("EVOLUTION_EVENTS_DIR", home / "evolution" / "events");
        o.events_dir_defaulted = true;
    }
    default_env("VELLOMAR_HOME", home);
    using Jobs = std::vector<std::function<void()>>;
    auto add = [](Jobs& to, auto& slot, auto f) {
        auto [made, job] = opening(std::move(f));
        slot = std::move(made);
        to.push_back(std::move(job));
    };
    // Only what the sign-in needs opens before its flag: on two cores every other file made,
    // synced or read meanwhile (the other stores, a new key's file, a first run's files, the
    // agents) took its CPU and disk from them. The rest opens once the flag is set, while the
    // steps after the sign-in run.
    Jobs sign_in, later;
    auto key = std::make_shared<std::optional<auth::JwtKeyOpening>>();
    // users.db, then the key, one after the other on the thread that runs them: a helper beside
    // users.db saved less than the thread it took cost the two cores (its clone, stack and faults).
    add(sign_in, o.users, [home] { return open_users_db(home); });
    add(sign_in, o.jwt, [home, key] { return open_jwt(home, *key); });
    add(later, o.jwt_file, [key] { return place_jwt(*key); });
    add(later, o.sessions, [home] { return open_sessions_db(home); });
    add(later, o.inbox, [home] { return bots::ChatInbox::open(home); });
    add(later, o.cron, [home] { return stores::CronStore::open(home); });
    for (auto& job : after_sign_in) later.push_back(std::move(job));
    auto [home_slot, check] = opening([home_check = std::move(home_check)] {
        return home_check ? home_check() : std::optional<std::string>();
    });
    o.home = std::move(home_slot);
    std::promise<void> over;
    o.over = over.get_future().share();
    // One job: what opens after the flag is handed by the thread that runs it to the start pool,
    // whose low priority lets the first requests take the CPU from it.
    std::weak_ptr<StoreOpenings> weak = openings;
    o.run = [weak, sign_in = std::move(sign_in), check = std::move(check), later = std::move(later),
             over = std::move(over)]() mutable {
        const auto openings = weak.lock();
        if (!openings) return;
        for (auto& job : sign_in) job();
        openings->signing_in.wait();
        // Here, once the first sign-in answer is out: on the thread that has nothing else to do,
        // and before anything that writes to the home beyond what the sign-in needed.
        check();
        const auto& checked = *openings->home;
        const bool refused = checked.error || checked.value->first;
        std::vector<core::BlockingJob> waiting;
        {
            std::lock_guard lock(openings->waiting_mu);
            openings->released = true;
            openings->refused = refused;
            waiting.swap(openings->waiting);
        }
        if (refused) {
            // Dropped unrun: a job that was to hand something over breaks its promise instead.
            waiting.clear();
            later.clear();
            over.set_value();
            return;
        }
        for (auto& job : waiting) core::start_pool().post(std::move(job));
        core::start_pool().post([later = std::move(later), over = std::move(over)]() mutable {
            core::run_in_parallel(later.size(), later.size(), [&later](std::size_t i) { later[i](); });
            over.set_value();
        });
    };
    if (run == OpeningsRun::OnPool) core::post_blocking([openings] { run_openings(*openings); });
    return openings;
}

void run_openings(StoreOpenings& openings) {
    if (auto run = std::exchange(openings.run, nullptr)) run();
}

void after_sign_in(StoreOpenings& openings, core::BlockingJob job) {
    {
        std::lock_guard lock(openings.waiting_mu);
        if (!openings.released) {
            openings.waiting.push_back(std::move(job));
            return;
        }
        if (openings.refused) return;
    }
    core::start_pool().post(std::move(job));
}

std::optional<std::string> home_refusal(const StoreOpenings& openings) {
    const auto& checked = *openings.home;
    if (!checked.done.load(std::memory_order_acquire) || checked.error) return std::nullopt;
    return checked.value->first;
}

StepStop run_as_start_work(std::move_only_function<void()> job) {
    struct Run {
        std::atomic<bool> done{false};
        core::Doorbell ran;
        std::exception_ptr error;
    };
    auto run = std::make_shared<Run>();
    core::start_pool().post([run, job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
            run->error = std::current_exception();
        }
        job = nullptr;  // what it holds goes on this thread, as on_blocking_pool's does
        run->done.store(true, std::memory_order_release);
        run->ran.ring();
    });
    // A ring before the sleep is kept for it, so the wait cannot miss the job's end.
    while (!run->done.load(std::memory_order_acquire))
        co_await core::sleep_for(std::chrono::hours(1), std::stop_token{}, run->ran);
    if (run->error) std::rethrow_exception(run->error);
}

void sign_in_reached(StoreOpenings& openings) {
    if (!openings.signing_in_reached.exchange(true)) openings.signing_in_set.set_value();
}

void wait(StoreOpenings& openings) {
    // A start that ended before its sign-in lets the rest open (and end) too.
    sign_in_reached(openings);
    openings.over.wait();
    // A start that ended before its ready step leaves no directory entry unsynced either.
    core::sync_deferred_dirs();
}

StepResult open_stores(GatewayContext& ctx) {
    ctx.openings = ctx.params.openings ? ctx.params.openings : open_stores_ahead(ctx.params.home);
    ctx.events_dir_defaulted = ctx.openings->events_dir_defaulted;
    // A reply's commits must not wait for a WAL to be copied back into its file: that copy runs
    // on a thread of its own while the gateway runs.
    core::wal_checkpoints::start_background();
    co_return ok();
}

// A start that ended before their steps must not leave them opening while the process goes away;
// the stores' checkpoints are theirs again once the last step that writes has stopped.
StepStop await_store_openings(GatewayContext& ctx) {
    co_await core::on_blocking_pool([openings = ctx.openings] {
        wait(*openings);
        core::wal_checkpoints::stop_background();
    });
}

StepResult sync_new_entries(GatewayContext& ctx) {
    co_await core::on_blocking_pool([&ctx] {
        core::sync_deferred_dirs();
        // Nothing of the start is left for its pool.
        core::end_start_pool();
        if (ctx.params.once_ready) ctx.params.once_ready();
    });
    co_return ok();
}

// Whether a banner may go out, once the first run is over: only when its files are in place (a
// start whose first run failed prints none).
static boost::asio::awaitable<bool> first_run_went_in(GatewayContext& ctx) {
    if (!ctx.first_run_placed) co_return true;
    co_await core::wait_for(*ctx.first_run_placed);
    co_return ctx.first_run_in_place;
}

// Whether the rest of the home may be used: the walk of it that the start put off until the
// sign-in served. A refusal ends the start before anything after the sign-in opens.
StepResult check_home(GatewayContext& ctx) {
    // Read, not taken: the command says the refusal itself once the start has ended.
    const auto slot = ctx.openings->home;
    co_await until_opened(*slot);
    if (slot->error) std::rethrow_exception(slot->error);
    log::replay(slot->value->second);
    if (const auto& refusal = slot->value->first) co_return fatal(*refusal);
    co_return ok();
}

// The token key the sign-in signs with, taken beside the steps after the users store.
StepResult open_token_key(GatewayContext& ctx) {
    auto slot = ctx.openings->jwt;
    auto jwt = co_await take(std::move(slot));
    if (!jwt) co_return fatal(jwt.error());
    ctx.jwt = std::make_shared<auth::JwtConfig>(std::move(*jwt));
    ctx.state->jwt_config = ctx.jwt;
    co_return ok();
}

// A new token key's file, in place before Ready: a start that cannot write it ends, so every
// token it signed stops mattering with it.
StepResult place_token_key(GatewayContext& ctx) {
    auto slot = ctx.openings->jwt_file;
    auto placed = co_await take(std::move(slot));
    if (!placed) co_return fatal(placed.error());
    co_return ok();
}

// The banner's reading of the `claude` login, whose answer the account rotator's first load takes
// instead of running `claude auth status` a second time.
static std::function<agent::ClaudeLogin()> claude_login_for(GatewayContext& ctx) {
    return [runner = ctx.runner] {
        auto login = agent::read_claude_login(runner->rotators.hooks().locate_claude);
        runner->rotators.keep_login(login);
        return login;
    };
}

// Users and tokens: the dashboard cannot be protected without them.
StepResult open_users(GatewayContext& ctx) {
    auto users = ctx.openings->users;
    auto opened = co_await take(std::move(users));
    if (!opened) co_return fatal(opened.error());
    auto db = std::move(opened->db);
    const bool needs_admin = opened->needs_admin;
    const bool admin_created = opened->admin_created;
    ctx.users = std::move(db);
    ctx.state->user_db = ctx.users;
    ctx.services_ctx.users = ctx.users;
    log::info(START_TARGET, "User authentication system initialized");
    if (!needs_admin) {
        ctx.banner_admin_created = admin_created;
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
        // /ready waits on this flag, and the banner is out before /ready answers: it is cleared
        // only once the banner is printed, or will never be.
        struct ClearPending {
            std::shared_ptr<std::atomic<bool>> flag;
            ~ClearPending() { flag->store(false, std::memory_order_release); }
        } clear_pending{pending};
        if (!created) {
            log::error(START_TARGET, "Failed to initialize user database: {}", created.error());
            co_return;
        }
        // The banner follows the first run's lines; none for a start that failed meanwhile (its
        // first run or its token key, say).
        if (!co_await first_run_went_in(ctx) || ctx.stop.stop_requested()) co_return;
        if (ctx.params.on_ready) {
            auto ready = [&ctx, was_created = *created] { ctx.params.on_ready(was_created, claude_login_for(ctx)); };
            co_await core::on_blocking_pool(std::move(ready));
        }
    });
    co_return ok();
}

// The start banner reads users.db once more for what it says about sign-in: beside the steps
// that follow (the first run's among them), and out before Ready.
StepResult print_banner(GatewayContext& ctx) {
    if (!ctx.banner_admin_created || !ctx.params.on_ready) co_return ok();
    if (!co_await first_run_went_in(ctx)) co_return ok();
    auto ready = [&ctx, created = *ctx.banner_admin_created] { ctx.params.on_ready(created, claude_login_for(ctx)); };
    co_await core::on_blocking_pool(std::move(ready));
    co_return ok();
}

// Sessions and their clean-up; cost telemetry's adaptive routing.
StepResult open_sessions(GatewayContext& ctx) {
    auto slot = ctx.openings->sessions;
    auto opened = co_await take(std::move(slot));
    if (!opened)
        co_return fatal(fmt::format("Failed to initialize session manager: {}", opened.error().to_string()));
    ctx.sessions = std::move(opened->sessions);
    ctx.services_ctx.sessions = ctx.sessions;
    ctx.services_ctx.channel_settings = std::move(opened->channel_settings);
    auto inbox_slot = ctx.openings->inbox;
    if (auto inbox = co_await take(std::move(inbox_slot))) ctx.services_ctx.inbox = std::move(*inbox);
    ctx.services_ctx.spawn("session clean-up",
                           [sessions = ctx.sessions, timing = ctx.params.timing.session_cleanup, stop = ctx.stop] {
                               return session_cleanup_loop(sessions, timing, stop);
                           });
    co_await ctx.services.adaptive_routing->start(ctx.services_ctx);
    co_return ok();
}

// The cron store, held for the gateway's life.
StepResult open_cron_store(GatewayContext& ctx) {
    auto slot = ctx.openings->cron;
    auto cron = co_await take(std::move(slot));
    if (!cron) co_return fatal(fmt::format("Failed to open cron store: {}", cron.error()));
    ctx.cron = std::move(*cron);
    ctx.services_ctx.cron = ctx.cron;
    ctx.state->families.get<handlers::CronDeps>().store.store(ctx.cron);
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
