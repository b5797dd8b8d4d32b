// Agents that wake on their own. One loop holds an entry per registered agent and, every tick,
// polls the task board for each of them when it may have changed (queueing wake-ups for waiting
// and stalled tasks),
// reports agents whose evolution has been silent too long, and starts a heartbeat run for every
// enabled agent that is due on its interval or cron schedule. A run counts the agent's waiting
// bus messages, checks its SOUL.md against the accepted fingerprint and runs its proactive
// check, whose notification goes onto the bus file for delivery to the configured chat.
#pragma once

#include "core/agent_config/agent_config.hpp"
#include "core/cron.hpp"
#include "core/file_stamp.hpp"
#include "core/mono_clock.hpp"
#include "core/time.hpp"
#include "gateway/heartbeat/proactive.hpp"
#include "gateway/learning/silence.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::model {
struct ModelContext;
}
namespace vellomar::gateway::runner {
class RunningTurns;
}

namespace vellomar::gateway::heartbeat {

using learning::SilenceChannel;
using learning::SilenceEvent;

inline constexpr std::string_view HEARTBEAT_TARGET = "vellomar_agent::heartbeat";

inline constexpr std::size_t GLOBAL_RUN_PERMITS = 8;
inline constexpr std::uint64_t SYNC_EVERY_TICKS = 10;
// The largest whole number of seconds a signed 64-bit count of milliseconds holds; a larger
// interval counts as 0.
inline constexpr std::uint64_t MAX_INTERVAL_SECONDS = 9'223'372'036'854'775;
inline constexpr std::chrono::seconds STALL_AFTER{1800};
inline constexpr std::chrono::seconds WAKE_UP_REPEAT_WINDOW{3600};
// While tasks.db and message_queue.db show no write, the task board is looked at again only this
// often: what time alone changes (a task going stale, a wake-up's hour running out) waits for it,
// so a stall's nudge comes at most a minute late.
inline constexpr std::chrono::seconds TASK_RECHECK_EVERY{60};

// What every part of the heartbeat reads from outside: clocks, where `claude` is, its time limit,
// the gateway's stop and its halts. Tests replace them.
struct HeartbeatEnv {
    std::function<core::Timestamp()> wall = core::now_utc;
    core::MonoClock mono = core::system_mono_clock();
    std::function<std::optional<std::string>()> locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds claude_limit{600'000};
    std::filesystem::path temp_dir;  // empty: the system's temporary directory
    std::stop_token stop;
    // The gateway's model calls (its accounts and cost ledger): the check runs on the user's
    // accounts like a reply. None: once, on the local login or the installation's key.
    std::shared_ptr<model::ModelContext> models;
    // Where each proactive check is held while it runs, as every model run of the gateway is: a
    // halt that covers it ends it, and while one holds the check does not start. None: nothing
    // halts it but the gateway's stop.
    std::shared_ptr<runner::RunningTurns> running_turns;
};

// ---- the proactive check ---------------------------------------------------------------------

// One check of one agent; never fails outward (every problem is a log line and ends the check).
boost::asio::awaitable<void> execute_proactive_check(std::filesystem::path home, std::string agent_id,
                                                     std::shared_ptr<ProactiveStates> states,
                                                     std::shared_ptr<const HeartbeatEnv> env);

// ---- the heartbeat run -----------------------------------------------------------------------

// An agent's run limit: only ever tried, never waited for.
class AgentPermits {
public:
    explicit AgentPermits(std::uint32_t permits) : free_(permits) {}
    bool try_acquire();
    void release() { free_.fetch_add(1); }
    std::uint64_t available() const { return free_.load(); }

private:
    std::atomic<std::uint64_t> free_;
};

// The permits that scheduled runs wait for, first come first served; closing ends the waits.
class GlobalPermits {
public:
    GlobalPermits(boost::asio::any_io_executor ex, std::size_t permits);
    ~GlobalPermits();
    // False when the permits were closed while waiting.
    boost::asio::awaitable<bool> acquire();
    void release();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "agent_message" lines of <home>/bus_queue.jsonl addressed to the agent; 0 when unreadable.
std::size_t count_pending_bus_messages(const std::filesystem::path& home, std::string_view agent_id);

// Checks <home>/agents/<id>/SOUL.md against its accepted fingerprint (off the runtime's
// threads); a drift is logged and audited in tool_calls.jsonl on every run until accepted.
boost::asio::awaitable<void> check_soul_integrity_with_audit(std::filesystem::path home, std::string agent_id);

boost::asio::awaitable<void> execute_heartbeat(std::filesystem::path home, std::string agent_id,
                                               std::shared_ptr<AgentPermits> permits,
                                               std::shared_ptr<ProactiveStates> states,
                                               std::shared_ptr<const HeartbeatEnv> env);

// ---- task-board wake-ups ---------------------------------------------------------------------

std::string pull_marker(std::string_view task_id);
std::string stall_marker(std::string_view task_id);
std::string pull_wake_up_text(std::string_view task_id, std::string_view title, std::string_view priority);
std::string stall_wake_up_text(std::string_view task_id, std::string_view title);

// Queues a wake-up for the agent's most urgent todo task and for its longest-stalled task, each
// at most once an hour. Blocking; success when there is no board or no queue yet.
std::expected<void, std::string> poll_assigned_tasks(const std::filesystem::path& home, std::string_view agent_id,
                                                     core::Timestamp now);

// ---- the scheduler ---------------------------------------------------------------------------

// What the scheduler reads of a registered agent.
struct AgentDefinition {
    std::string name;
    core::AgentStatus status = core::AgentStatus::Active;
    core::HeartbeatConfig heartbeat;
    double max_silence_hours = 12.0;

    static AgentDefinition of(const core::AgentConfig& config);
};

// Copies of the registered agents in the registry's order, taken under the registry's lock.
using RegistrySource = std::function<std::vector<AgentDefinition>()>;

struct LiveAgent {
    std::optional<core::CronSchedule> schedule;
    std::string agent_id;
    std::string cron;
    std::string cron_timezone;
    std::uint64_t interval_seconds = 0;
    std::uint32_t max_concurrent_runs = 0;
    bool enabled = false;
    std::shared_ptr<AgentPermits> permits;
    double max_silence_hours = 12.0;
    std::uint64_t total_runs = 0;
    std::optional<core::Timestamp> last_run;
    core::Timestamp last_evolution_trigger;
    std::optional<core::TimeZone> tz;

    static LiveAgent from_definition(const AgentDefinition& def, core::Timestamp now);
    void update_from(const AgentDefinition& def);
    std::optional<core::Timestamp> next_fire(core::Timestamp now) const;
};

// The expression with a seconds field of 0 in front of a five-field one; none (with a warning
// for a bad one) when empty or invalid.
std::optional<core::CronSchedule> parse_cron(std::string_view expression);
// The zone of the name; none (UTC) when empty, or unknown with a warning.
std::optional<core::TimeZone> resolve_cron_tz(std::string_view agent_id, std::string_view zone);

struct HeartbeatTiming {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(30);
    std::uint64_t sync_every = SYNC_EVERY_TICKS;
};

class HeartbeatScheduler : public std::enable_shared_from_this<HeartbeatScheduler> {
public:
    HeartbeatScheduler(boost::asio::any_io_executor ex, std::filesystem::path home, RegistrySource registry,
                       std::shared_ptr<const HeartbeatEnv> env, HeartbeatTiming timing = {});
    ~HeartbeatScheduler();

    // Silence events go here; without a channel the breaker only logs.
    void set_silence_channel(std::shared_ptr<SilenceChannel> channel);

    // Syncs, then one pass per tick until the stop token of the env is requested.
    boost::asio::awaitable<void> run();
    void sync_from_registry();
    // One pass: polls for every held agent, then the silence breaker and due rule of every
    // enabled one, then the runs. Returns the agents whose runs it started.
    std::vector<std::string> tick();

    // The held agents' status objects, in map order.
    nlohmann::ordered_json status() const;
    // Starts a manual run at once (no global permit); false when no such agent is held.
    bool trigger(std::string_view agent_id);

    std::size_t held() const;
    std::shared_ptr<ProactiveStates> proactive_states() const { return states_; }
    std::shared_ptr<GlobalPermits> global_permits() const { return global_; }

    // Tests await the detached polls and runs of a pass through these.
    std::size_t in_flight() const { return in_flight_->load(); }

private:
    void spawn_run(std::string agent_id, std::shared_ptr<AgentPermits> permits, bool scheduled);
    void spawn_poll(std::string agent_id, core::Timestamp now);

    boost::asio::any_io_executor ex_;
    std::filesystem::path home_;
    RegistrySource registry_;
    std::shared_ptr<const HeartbeatEnv> env_;
    HeartbeatTiming timing_;
    mutable std::shared_mutex mu_;
    std::map<std::string, LiveAgent, std::less<>> agents_;
    std::shared_ptr<GlobalPermits> global_;
    std::shared_ptr<ProactiveStates> states_ = std::make_shared<ProactiveStates>();
    std::shared_ptr<SilenceChannel> silence_;
    std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
    // The task board's files, stamped at each tick; a tick polls the board when they changed,
    // after a registry sync, or TASK_RECHECK_EVERY after the last poll.
    core::FileWatch board_files_;
    std::optional<core::Timestamp> board_polled_at_;
    bool board_poll_due_ = true;
};

}  // namespace vellomar::gateway::heartbeat
