// The gateway's composition root: binds the listening socket, opens the stores in their order,
// starts the services and loops of the bundle, serves until the stop signal, then writes the
// learned state out and waits (bounded) for its loops before returning.
#pragma once

#include "agent/claude_login.hpp"
#include "agent/pending_agent.hpp"
#include "core/error.hpp"
#include "core/tree.hpp"
#include "gateway/assembly/loops.hpp"
#include "gateway/assembly/services.hpp"
#include "gateway/updater/updater.hpp"
#include "gateway/server/extension.hpp"
#include "net/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vellomar::gateway::assembly {

// The agents read on the blocking pool ahead of their step (read_agents_when_staged).
class AgentsAhead;

// The agents read beside the start: `ahead` is what the registry step takes instead of scanning
// then, and `start` (called once, from any thread) begins the read on the blocking pool, with a
// first run's agent on its way into agents/ (none: the directory as it is). Reading only; the log
// lines of the scan are held until the step. `wait` returns once the read is over, for a start
// that ended before its step; it must have been started.
struct AgentsWhenStaged {
    std::shared_ptr<AgentsAhead> ahead;
    std::function<void(std::optional<agent::PendingAgent> pending)> start;
};
AgentsWhenStaged read_agents_when_staged(const std::filesystem::path& home);
void wait(AgentsAhead& ahead);

// The stores the gateway cannot run without (users with the token key, sessions, cron, the chat
// inbox), opening on the blocking pool.
struct StoreOpenings;

// Sets the environment the stores and the children read and starts opening those stores, for a
// start that already listens (net::listen_on): the store-opening step takes them. Called before
// anything else goes to the blocking pool. Only users.db and the token key open before the
// sign-in flag; the other stores, and each of `after_sign_in` (jobs for the start pool), once
// it is set. `wait` returns once they have all ended (and the new directory entries are synced),
// for a start that ended before their steps.
// With OpeningsRun::ByCaller nothing opens until the caller runs them (`run_openings`) on a
// thread of its own; the start's steps wait for them meanwhile.
// `home_check` runs once the sign-in flag is set, before the other stores and `after_sign_in`:
// a refusal it gives (home_refusal) ends the start with it, and none of those run.
enum class OpeningsRun { OnPool, ByCaller };
std::shared_ptr<StoreOpenings> open_stores_ahead(const std::filesystem::path& home,
                                                 std::vector<std::function<void()>> after_sign_in = {},
                                                 OpeningsRun run = OpeningsRun::OnPool,
                                                 std::function<std::optional<std::string>()> home_check = {});
// The refusal of the openings' home check, once it has run; none before or without one.
std::optional<std::string> home_refusal(const StoreOpenings& openings);
// Opens users.db and then the token key here, waits for the sign-in flag (or for
// `sign_in_reached`), runs the home check and hands the other openings to the start pool.
void run_openings(StoreOpenings& openings);
// Lets what waits for the sign-in flag go on: for a start that ends (or fails) without it.
void sign_in_reached(StoreOpenings& openings);
void wait(StoreOpenings& openings);
// Runs job on the start pool (core::start_pool) once the sign-in flag is set, or once the start
// has ended without it; no thread waits for it meanwhile.
void after_sign_in(StoreOpenings& openings, std::move_only_function<void()> job);

// What a start that cannot have its port says.
std::string port_unavailable(std::string_view why, std::uint16_t port, std::string_view bind);

struct GatewayTiming {
    SessionCleanupTiming session_cleanup;
    MemoryDecayTiming memory_decay;
    updater::UpdateCheckerTiming update_checker;
    // How long the stop waits for loops still inside a pass.
    std::chrono::milliseconds loop_drain{10'000};
};

struct StartParams {
    std::string bind = "127.0.0.1";
    std::filesystem::path home;
    std::optional<std::string> auth_token;
    std::shared_ptr<server::GatewayExtension> extension = std::make_shared<server::NullExtension>();
    std::uint16_t port = 18789;
    std::string version;
    // The process's one stop signal: requesting it begins the orderly stop. The update checker
    // requests it to restart into a new version.
    std::stop_source* stop = nullptr;
    GatewayTiming timing;
    net::ServerOptions server;
    // The release service the update checker asks; the gateway passes the built-in origins.
    updater::ReleaseOrigins release_origins;
    // config.toml as the command read it; read by the start when not given.
    std::shared_ptr<const core::tree::Node> config;
    // Called once the socket is bound and the users store (with the default administrator) is
    // ready: the start command prints its banner here, so that the banner never precedes a
    // port-in-use error and never counts users before the first one exists. It runs on the
    // blocking pool (the banner may verify a password) and is told whether this start created the
    // default administrator, whose password is then known to be the initial one, and given how
    // to read the `claude` login: asked at most once, its answer kept for the account rotator's
    // first load, so that a start runs `claude auth status` once.
    std::function<void(bool admin_created, const std::function<agent::ClaudeLogin()>& claude_login)> on_ready;
    // Called once every chat bot's step has run, with a line per channel that started bots
    // ("Telegram channel: 1 bot(s) polling"), for the banner. Runs on the blocking pool.
    std::function<void(std::vector<std::string> bots)> on_bots;
    // The same lines again each time the dashboard has started or stopped bots, for what the
    // command records of the running gateway (nothing is printed). Runs on the blocking pool.
    std::function<void(std::vector<std::string> bots)> on_bots_changed;
    // Called once the ready flag is set, on the blocking pool: what the command held back so that
    // the start made less (the runtime's further io threads) is made here.
    std::function<void()> once_ready;
    // Set on a home's first run: puts its files in place (onboarding). It runs on the blocking
    // pool once the socket listens; `config` is then the table it writes, and `agents_ahead` the
    // agents as they will be (read_agents_when_staged). The banner and the ready flag wait for it,
    // and its failure ends the start with its error.
    std::function<core::Result<void>()> first_run_setup;
    // Set when the agents are read beside the start (read_agents_when_staged); the registry step
    // takes them. Empty: the step reads them.
    std::shared_ptr<AgentsAhead> agents_ahead;
    // Set when the command listens before the start (net::listen_on): the socket step accepts on
    // it instead of binding. Empty: the step binds `bind`:`port`.
    std::shared_ptr<net::ListeningSocket> listening;
    // Set when the stores began opening before the start (open_stores_ahead). Empty: the
    // store-opening step starts them.
    std::shared_ptr<StoreOpenings> openings;
};

boost::asio::awaitable<core::Result<void>> start_gateway(StartParams params, GatewayServices services);

}  // namespace vellomar::gateway::assembly
