// The gateway's state split by lifetime. Process: what one start builds and holds until serving
// has ended (this record). Connection: a WebSocket session's own state (gateway/server's
// session, one per connection). Request: net::RequestContext and the handler's locals. Nothing
// the gateway shares lives in a function-local static or a global accessor of the gateway:
// a service takes it from here at its step.
//
// The start itself is an ordered table of steps (gateway_steps(), each step in the file of what
// it starts), each with a log name, a start and an optional stop: the steps start in order (a
// step of a named lane beside that order, joined at the step that waits for the lanes), a step
// whose start fails ends the start, and the steps that did start (the failed one included: it
// may have left part of its work running) stop in the reverse order, after serving or after the
// failure.
#pragma once

#include "core/error.hpp"
#include "core/milestone.hpp"
#include "core/tree.hpp"
#include "gateway/assembly/services.hpp"
#include "gateway/assembly/start.hpp"
#include "gateway/bots/registry.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vellomar::auth {
class UserDb;
class JwtConfig;
}  // namespace vellomar::auth

namespace vellomar::cli_runtime {
class WorkerSupervisorHandle;
}

namespace vellomar::core {
struct MetricsRegistry;
}

namespace vellomar::stores {
class CronStore;
}

namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::gateway::runner {
struct RunnerContext;
}

namespace vellomar::gateway::channels {
class ConfirmationRegistry;
}

namespace vellomar::memory::wiki {
class CitationTracker;
class TrustStoreSlot;
}

namespace vellomar::gateway::server {
struct AppState;
class LogFeed;
}

namespace vellomar::net {
class HttpServer;
}

namespace vellomar::gateway::assembly {

struct DeferredLearning;

// The loops the gateway started, so that its stop can wait for those still inside a pass
// before the runtime goes away under them.
struct LoopSet {
    std::atomic<int> running{0};
};

struct GatewayContext {
    StartParams params;
    GatewayServices services;
    boost::asio::any_io_executor executor;
    std::stop_source* stop_source = nullptr;
    std::stop_token stop;

    // config.toml as read once for this start.
    std::shared_ptr<const core::tree::Node> config;
    // What the routes read: authenticator, dispatch, channels of events and logs, users, tokens,
    // HttpClient, clock.
    std::shared_ptr<server::AppState> state;
    std::unique_ptr<net::HttpServer> http;
    // Set (release) at the Sign-in step, once users.db and the token key are open: the
    // dashboard's page, its sign-in and the status routes serve from there, and the other routes
    // take their requests and wait for `serving`. Until then every route but /health and /ready
    // answers 503.
    std::shared_ptr<std::atomic<bool>> sign_in = std::make_shared<std::atomic<bool>>(false);
    // Reached once one of those routes has answered after the flag.
    core::Milestone sign_in_answered;
    // Set (release) at the Ready step, once every route serves; `serving` is reached right after
    // it (or at a stop, which the waiters tell apart by this flag).
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    std::optional<core::Milestone> serving;
    // The log lines of this gateway's dashboard log channel.
    std::unique_ptr<server::LogFeed> log_feed;
    bots::ChannelRegistry channels;
    std::shared_ptr<LoopSet> loops = std::make_shared<LoopSet>();
    // Handed to every service when its step comes; the channels take its ChannelContext part.
    ServiceContext services_ctx;

    // The stores the gateway cannot run without, held for its whole life.
    std::shared_ptr<auth::UserDb> users;
    std::shared_ptr<auth::JwtConfig> jwt;
    std::shared_ptr<chat::SessionManager> sessions;
    std::shared_ptr<stores::CronStore> cron;

    // Opened concurrently once the port is the gateway's; each store's step takes its result, so
    // the log lines keep their order.
    std::shared_ptr<StoreOpenings> openings;
    // Set when the start defaulted EVOLUTION_EVENTS_DIR (before the openings, which read the
    // environment on the blocking pool); the Environment step reports it.
    bool events_dir_defaulted = false;
    // Set by the users step when the banner can go out now (the administrator is there), to
    // whether this start created the administrator; a banner that waits for its hash is printed
    // once that is made.
    std::optional<bool> banner_admin_created;
    // Reached once a first run is over (at once on a set-up home), or when the gateway stops;
    // `first_run_in_place` tells whether its files are in place. A banner waits for it.
    std::optional<core::Milestone> first_run_placed;
    bool first_run_in_place = false;

    // The replies' learning pass, filled once its engines have opened (steps.hpp).
    std::shared_ptr<DeferredLearning> learning;

    std::shared_ptr<cli_runtime::WorkerSupervisorHandle> worker;
    // The turn runner's state (rotator, cost store, local engine, PTY runtime), for every
    // service that runs a turn.
    std::shared_ptr<runner::RunnerContext> runner;
    // The one client every post to a chat service goes through (dispatch forwards, reminders,
    // the autopilot's notify).
    net::HttpClient chat_http;
    // What this gateway counts for /metrics, handed to every part that counts.
    std::shared_ptr<core::MetricsRegistry> metrics;
    // Which wiki pages each turn was shown, until its prediction error turns them into trust.
    std::shared_ptr<memory::wiki::CitationTracker> citations;
    // The wiki trust store, opened at its step (empty before, or when that failed).
    std::shared_ptr<memory::wiki::TrustStoreSlot> trust;
    // The yes-or-no questions of this gateway's turns, answered by its chat channels.
    std::shared_ptr<channels::ConfirmationRegistry> confirmations;

    GatewayContext();
    ~GatewayContext();
    GatewayContext(const GatewayContext&) = delete;
    GatewayContext& operator=(const GatewayContext&) = delete;
};

struct GatewayStep {
    std::string name;
    std::function<boost::asio::awaitable<core::Result<void>>(GatewayContext&)> start;
    // Runs after serving has ended, or after a later step failed; none for a step that leaves
    // nothing running.
    std::function<boost::asio::awaitable<void>(GatewayContext&)> stop = {};
    // Empty: the step runs in the table's order. Named: the step runs beside that order, after
    // the earlier steps of its lane and after every step of the table before the lane's first
    // one; it must touch nothing the steps it runs beside read or write.
    std::string lane = {};
    // Waits for every lane started before it, and fails with a lane's error.
    bool waits_for_lanes = false;
    // The same for the lanes of these names only; the others go on beside it.
    std::vector<std::string> joins = {};
};

// Starts the steps in order (a lane's beside it); when one fails, or once the last has returned,
// waits for the lanes and stops the steps that started (the failed one included), last started
// first. The result is the first failed step's error, else success.
boost::asio::awaitable<core::Result<void>> run_steps(const std::vector<GatewayStep>& steps, GatewayContext& ctx);

// The production table: bind, open stores, the services in the start order, serve.
std::vector<GatewayStep> gateway_steps();

}  // namespace vellomar::gateway::assembly
