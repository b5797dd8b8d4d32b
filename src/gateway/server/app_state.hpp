// The state the gateway's own endpoints share: authenticator, the method table's entry point,
// the two broadcast channels, users database and token settings, the rate limiters, the pending
// OAuth flows and what the endpoints reach beyond the gateway. Built once by the router
// composition.
#pragma once

#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "core/metrics.hpp"
#include "core/milestone.hpp"
#include "gateway/server/auth.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/channel_control.hpp"
#include "gateway/server/channel_status.hpp"
#include "gateway/server/extension.hpp"
#include "gateway/server/oauth_tokens.hpp"
#include "gateway/server/protocol.hpp"
#include "gateway/server/rate_limit.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vellomar::gateway::handlers {
class AgentSnapshots;
class MemoryPagesEngine;
class EventLogListing;
}
namespace vellomar::gateway::heartbeat {
class HeartbeatScheduler;
}

namespace vellomar::agent {
class AccountRotator;
}
namespace vellomar::memory::wiki {
class CitationTracker;
class TrustStoreSlot;
}
namespace vellomar::stores {
class CronStore;
}
namespace vellomar::gateway::scheduling {
class CronScheduler;
}
namespace vellomar::stores {
class TaskStore;
class AutopilotStore;
}
namespace vellomar::gateway::scheduling {
class AutopilotChannel;
}
namespace vellomar::redaction {
class RedactionManager;
}

namespace vellomar::gateway::server {

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 64;

struct AppState;

// What one request does to its connection besides the reply.
enum class LogStream : std::uint8_t {
    Unchanged,
    On,   // when the reply is a success
    Off,
};

struct MethodOutcome {
    WsFrame reply;  // a response built with the empty id
    LogStream log_stream = LogStream::Unchanged;
};

// The dashboard method table (gateway/handlers): looks the method up once, applies its gate and
// runs it. It never fails outward.
using MethodDispatch = boost::asio::awaitable<MethodOutcome> (*)(AppState& state, std::string method,
                                                                 nlohmann::json params, auth::UserContext user);

// The reliability summary of an agent over a window of days, as a JSON object text, or the
// error text the endpoint answers with. Blocking: the endpoint runs it on the blocking pool.
using ReliabilitySummaryFn = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& home, const std::string& agent_id, std::uint32_t window_days)>;

// The release check of the update checker and the installation of the release it last found and
// verified; each answers a JSON object text or the error text. Only a found release installs:
// nothing a request names is ever downloaded.
struct UpdateActions {
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> check;
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> apply;
};

struct SessionTiming {
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds ping_interval{30'000};
    std::chrono::milliseconds pong_timeout{60'000};
};

// How agents.delegate's waiting form reaches the model: the runner's Messages API address
// (empty: the real one), the Python it runs and how long it waits for the answer.
struct DelegateCall {
    std::string api_base;
    std::string python = "python3";
    std::chrono::milliseconds time_limit{300'000};
};

struct AppState {
    AuthManager auth;
    MethodDispatch dispatch = nullptr;
    std::shared_ptr<Broadcast> log_tx;
    std::shared_ptr<Broadcast> event_tx;
    // What /metrics and /api/runtime/status show: the gateway's own registry (the start hands its
    // context's), else this state's.
    std::shared_ptr<core::MetricsRegistry> metrics = std::make_shared<core::MetricsRegistry>();
    // What the chat bots report of their connections; the reply context shares it.
    std::shared_ptr<ChannelStatusMap> channel_status = std::make_shared<ChannelStatusMap>();
    // The running bots, set by the assembly at its channel steps (atomic access); none: no bot
    // can be started.
    std::shared_ptr<ChannelControl> channel_control;
    DelegateCall delegate;
    std::shared_ptr<auth::UserDb> user_db;
    std::shared_ptr<auth::JwtConfig> jwt_config;
    // True while a first start is still hashing the default administrator's password off the
    // start path: a sign-in then answers 503 with Retry-After rather than a wrong "invalid".
    std::shared_ptr<std::atomic<bool>> users_pending = std::make_shared<std::atomic<bool>>(false);

    std::filesystem::path home;
    // The port the gateway listens on once bound (the router shares its own); 0 before.
    std::shared_ptr<std::atomic<std::uint16_t>> listening_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    // The version the handshake methods report.
    std::string version;
    // The dashboard's agent registry snapshots, the memory pages' engine and the listing of the
    // evolution audit files: set once by handlers::fill_state, by the start's registry step or
    // by whoever else builds the state, before it serves.
    std::shared_ptr<handlers::AgentSnapshots> agents;
    std::shared_ptr<handlers::MemoryPagesEngine> memory_engine;
    std::shared_ptr<handlers::EventLogListing> event_logs;
    // Where a wiki search of a conversation records the pages it showed: the gateway's tracker,
    // set with the state; none: not recorded.
    std::shared_ptr<::vellomar::memory::wiki::CitationTracker> citations;
    // The gateway's wiki trust store once its step has opened it; an empty slot (or none) answers
    // "not initialized".
    std::shared_ptr<::vellomar::memory::wiki::TrustStoreSlot> trust;
    // The heartbeat scheduler once its step has started it (atomic access); none before.
    std::shared_ptr<heartbeat::HeartbeatScheduler> heartbeat;
    // What the scheduling and board steps publish (atomic access); none before them, or when a
    // store did not open: cron_tasks.db, the running cron scheduler, tasks.db, autopilot.db and
    // the channel that feeds the autopilot engine.
    std::shared_ptr<::vellomar::stores::CronStore> cron;
    std::shared_ptr<::vellomar::gateway::scheduling::CronScheduler> cron_scheduler;
    std::shared_ptr<::vellomar::stores::TaskStore> task_store;
    // Reached once the board's step has run (whether its stores opened or not): it opens after
    // the ready flag, and a board call waits for it. None: the board is as it will stay.
    std::optional<core::Milestone> board_opening;
    std::shared_ptr<::vellomar::stores::AutopilotStore> autopilot_store;
    std::shared_ptr<::vellomar::gateway::scheduling::AutopilotChannel> autopilot_events;
    // This month's spend in cents of each agent, from the cost records (blocking); an agent not
    // in the map spent nothing. None reads as nothing spent.
    std::function<std::map<std::string, std::uint64_t, std::less<>>()> agent_month_spent_cents;
    // The same for each API-key account, by account id: the account pages read their spend from
    // the ledger, so it is the reports' money and survives a restart. None: the rotator's figure.
    std::function<std::map<std::string, std::uint64_t, std::less<>>()> account_month_spent_cents;
    // The process's account rotator, the one the turns run on (blocking). `reload` reads
    // config.toml again now, keeping each account's spend and health. None: the account methods
    // build a private rotator for the call.
    std::function<std::shared_ptr<agent::AccountRotator>(bool reload)> rotator;
    std::shared_ptr<GatewayExtension> extension = std::make_shared<NullExtension>();
    std::shared_ptr<PendingOAuthTable> pending_oauth = std::make_shared<PendingOAuthTable>();
    // <home>/mcp-oauth-tokens.json, set by handlers::fill_state.
    std::shared_ptr<OAuthTokenStore> oauth_tokens;
    net::HttpClient http;
    ReliabilitySummaryFn reliability;
    // Set by the update checker's step; none before (the system methods then say so).
    std::shared_ptr<UpdateActions> updates;
    // The redaction manager when [redaction] is enabled and it opened; none otherwise.
    std::shared_ptr<redaction::RedactionManager> redaction;

    MonoClock clock = core::system_mono_clock();
    std::unique_ptr<RateLimiter> ws_limiter = std::make_unique<RateLimiter>(RateLimiter::WS);
    std::unique_ptr<RateLimiter> login_limiter = std::make_unique<RateLimiter>(RateLimiter::LOGIN);
    std::unique_ptr<RateLimiter> refresh_limiter = std::make_unique<RateLimiter>(RateLimiter::REFRESH);
    SessionTiming timing;

    // Limiters that read the state's clock (tests move it).
    void use_clock(MonoClock c);
};

// Sends the event frame to every dashboard connected now; dropped when the event channel is not
// attached yet or nobody listens. Never fails.
void broadcast_event(const AppState& state, std::string name, nlohmann::json payload);

}  // namespace vellomar::gateway::server
