// What the gateway runs, as one bundle handed to the start sequence. The stores the gateway
// cannot run without are opened by the sequence itself; every other component sits behind an
// interface here, and a build without that component carries a stand-in that says so at debug
// level and does nothing, so bringing a component in only swaps its entry.
#pragma once

#include "core/tree.hpp"
#include "gateway/assembly/loops.hpp"
#include "gateway/bots/channel.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/server/broadcast.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::gateway::channels {
class WebChatFrameSink;
}

namespace vellomar::agent {
class AgentRegistry;
}

namespace vellomar::core {
struct MetricsRegistry;
}


namespace vellomar::memory::wiki {
class WikiTrustStore;
class CitationTracker;
class TrustStoreSlot;
}

namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::gateway::runner {
struct RunnerContext;
struct SharedAgentRegistry;
}

namespace vellomar::stores::evolution {
class EvolutionEventEmitter;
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
class MessageQueue;
}
namespace vellomar::gateway::scheduling {
class AutopilotChannel;
}

namespace vellomar::gateway::channel_reply {
class ReplyContext;
struct AfterReplyInput;
}  // namespace vellomar::gateway::channel_reply

namespace vellomar::redaction {
class RedactionManager;
}

namespace vellomar::gateway::gvu {
struct GvuTriggerCtx;
}

namespace vellomar::gateway::learning {
class PredictionEngine;
class SilenceChannel;
class TrustFeedback;
}

namespace vellomar::gateway::heartbeat {
class HeartbeatScheduler;
}  // namespace vellomar::gateway::heartbeat

namespace vellomar::gateway::server {
class FamilyRecords;
}

namespace vellomar::gateway::assembly {

class LiveAgents;

// Handed to every service when its step comes, and (as its bots::ChannelContext part) to
// every chat channel: one record, filled once, step by step.
struct ServiceContext : bots::ChannelContext {
    ServiceContext() { config = std::make_shared<const core::tree::Node>(); }

    std::shared_ptr<server::Broadcast> event_tx;
    // The evolution audit trail's emitter, set at the environment step (it follows
    // EVOLUTION_EVENTS_DIR).
    std::shared_ptr<stores::evolution::EvolutionEventEmitter> evolution;
    // Set by the redaction step when the manager came up.
    std::shared_ptr<redaction::RedactionManager> redaction;
    // cron_tasks.db, set at the cron store step.
    std::shared_ptr<stores::CronStore> cron;
    // message_queue.db, opened once by the first service that needs it (the task board's
    // autopilot, else the dispatcher) and shared by both.
    std::shared_ptr<stores::MessageQueue> message_queue;
    // The one soul evolution loop with its mistake notebook, set at the evolution loop step; the
    // chat turns' learning, the dispatcher and the silence consumer all start runs through it.
    std::shared_ptr<const gvu::GvuTriggerCtx> gvu;
    // The prediction engine, set at its step; none when it did not open.
    std::shared_ptr<learning::PredictionEngine> prediction_engine;

    // The agents as the dashboard last rescanned them (changes made through the system show up
    // here); none before the registry step.
    std::function<std::shared_ptr<const agent::AgentRegistry>()> agents_now;
    // The registry cron runs, reminders and the dispatcher look agents up in, kept current; none
    // before the registry step.
    std::shared_ptr<LiveAgents> live_agents;
    // The dashboard method families' records (the state's, every one made at the bind): a service
    // hands what it starts to its family's record (gateway/handlers/<family>_deps.hpp), whose late
    // members are atomic. None: nothing is handed to the dashboard.
    std::shared_ptr<server::FamilyRecords> dashboard;
    // The gateway's chat client (GatewayContext::chat_http).
    net::HttpClient chat_http = net::HttpClient();
    // The gateway's wiki citation tracker, and the wiki trust store's slot, filled at its step.
    std::shared_ptr<memory::wiki::CitationTracker> citations;
    std::shared_ptr<memory::wiki::TrustStoreSlot> trust;
};

// A component that comes up at its step of the start sequence and then runs on its own tasks.
// The sequence awaits `start` before its next step; blocking set-up work goes to the blocking pool.
class GatewayService {
public:
    virtual ~GatewayService() = default;
    virtual std::string_view name() const = 0;
    virtual boost::asio::awaitable<void> start(ServiceContext& ctx) = 0;
};

// The learned user models and metacognition state that the orderly stop writes out. Both
// complete only when the writes they started are done, so the process never ends mid-write.
class PredictionState {
public:
    virtual ~PredictionState() = default;
    virtual boost::asio::awaitable<void> flush_all() = 0;
    virtual boost::asio::awaitable<void> persist_metacognition(const std::filesystem::path& path) = 0;
    // Opens the state under the home at its start step; the absent one has nothing to open.
    virtual boost::asio::awaitable<void> open(const std::filesystem::path&) { co_return; }
    // The learning pass queued after every reply, starting soul evolution runs through `gvu` when
    // given and turning prediction errors into wiki trust through `trust`; none: no learning task
    // is queued.
    virtual std::function<boost::asio::awaitable<void>(std::shared_ptr<const channel_reply::AfterReplyInput>)> learning(
        std::shared_ptr<const gvu::GvuTriggerCtx> /*gvu*/, std::shared_ptr<learning::TrustFeedback> /*trust*/) const {
        return {};
    }
    // The engine itself, for the turns that do not pass through a chat reply; none when absent.
    virtual std::shared_ptr<learning::PredictionEngine> engine() const { return nullptr; }
};

// The prediction engine on <home>/prediction.db and <home>/metacognition.json, with the trust
// feedback of the process-wide wiki trust store; `max_cached_models` bounds the user models kept
// in memory.
std::shared_ptr<PredictionState> prediction_engine_state();

class AbsentPrediction final : public PredictionState {
public:
    boost::asio::awaitable<void> flush_all() override { co_return; }
    boost::asio::awaitable<void> persist_metacognition(const std::filesystem::path&) override { co_return; }
};

// What the wiki janitor adds to the daily janitor loop, built over the process-wide trust store
// and the parsed config.toml: `prune_retention` and `run_once` of WikiJanitorOps (the loop's
// last-run time lives in the trust store and is filled in by the wiki trust service).
using WikiJanitorFactory =
    std::function<WikiJanitorOps(std::shared_ptr<memory::wiki::WikiTrustStore> store, const core::tree::Node& config)>;

// The daily wiki janitor over the store, with the [wiki.trust_feedback.janitor] settings of the
// config; `clock` (default: the system's) dates its notes and rewrites.
WikiJanitorFactory wiki_janitor_factory(std::function<core::Timestamp()> clock = {});

// Opens the runner's cost store <home>/cost_telemetry.db; a failure is logged and the gateway
// runs without telemetry.
std::shared_ptr<GatewayService> cost_telemetry_service();

// Sets up the process-wide wiki trust store <home>/wiki_trust.db with the settings of config.toml
// (seeding a new database from the agents' page front matter) and spawns the daily janitor loop
// over <home>/agents, with the given janitor's work (without one, a pass only records its time),
// and the federation pusher when peers are configured. A failure is logged and leaves trust
// feedback, the janitor and the pusher off.
std::shared_ptr<GatewayService> wiki_trust_service(WikiJanitorFactory janitor = {},
                                                   Duration janitor_period = std::chrono::hours(24));

// Builds the one soul evolution loop over <home>/evolution.db (rollback texts sealed with the
// home key file's key when there is one) and its mistake notebook, hands them on through
// ServiceContext::gvu, and consumes the heartbeat's silence events from `silence` when given.
std::shared_ptr<GatewayService> evolution_loop_service(std::shared_ptr<gateway::learning::SilenceChannel> silence = nullptr);

// Spawns the hourly adaptive routing check over the runner's cost store.
std::shared_ptr<GatewayService> adaptive_routing_service(AdaptiveRoutingTiming timing = {});

// Spawns the account health probe every `[rotation] health_check_interval_seconds` of config.toml.
std::shared_ptr<GatewayService> health_probe_service();

// Gives turns run by this process the injection context of the agent's wiki, recording the
// injected pages as citations of the turn when it has an id, and spawns the clean-up of the
// process-wide citation tracker every `citation_gc_period` (the first one period after the start).
std::shared_ptr<GatewayService> turn_wiki_service(Duration citation_gc_period = std::chrono::seconds(300));

// Runs the cron tasks of the cron store on their schedules until the gateway stops.
std::shared_ptr<GatewayService> cron_scheduler_service();

// The one registry the services' turns look agents up in, and the call that brings it level
// before a look-up (none without live agents).
std::shared_ptr<runner::SharedAgentRegistry> live_registry(const ServiceContext& ctx);
std::function<boost::asio::awaitable<void>()> refresh_of(const ServiceContext& ctx);
// Delivers the reminders of reminders.jsonl when they come due, until the gateway stops.
std::shared_ptr<GatewayService> reminder_scheduler_service();
// The shared task board, installed in the turn runner for the prompts' task queue.
std::shared_ptr<GatewayService> task_board_service();
// Wakes the agents on their heartbeat schedules and polls the task board for them every `tick`
// until the gateway stops; silence events go to `silence` when one is given.
std::shared_ptr<GatewayService> heartbeat_service();
std::shared_ptr<GatewayService> heartbeat_service(std::chrono::steady_clock::duration tick,
                                                  std::shared_ptr<gateway::learning::SilenceChannel> silence);

struct GatewayServices {
    std::shared_ptr<GatewayService> cost_telemetry;
    std::shared_ptr<GatewayService> redaction;
    std::shared_ptr<GatewayService> wiki_trust;  // with the janitor loop and the federation pusher
    std::shared_ptr<GatewayService> turn_wiki;
    std::shared_ptr<GatewayService> adaptive_routing;
    std::shared_ptr<PredictionState> prediction;
    std::shared_ptr<GatewayService> evolution_loop;
    std::shared_ptr<GatewayService> observation_finalizer;
    // Telegram, Discord and LINE, started at their steps.
    bots::ChannelRegistry channels;
    // The web chat's computer-use frames go to the sockets of its sessions through this.
    std::function<std::shared_ptr<channels::WebChatFrameSink>(std::string session_id)> webchat_frames;
    std::shared_ptr<GatewayService> heartbeat;
    std::shared_ptr<GatewayService> cron_scheduler;
    std::shared_ptr<GatewayService> task_board;
    std::shared_ptr<GatewayService> health_probe;
    std::shared_ptr<GatewayService> dispatcher;
    std::shared_ptr<GatewayService> reminders;
    std::shared_ptr<GatewayService> summarizer;

    // What this build has: the real component where it is built, else its stand-in.
    static GatewayServices this_build();
};

}  // namespace vellomar::gateway::assembly
