// The gateway's clock for cron tasks: one loop re-reads the enabled tasks of the cron store at
// every tick (or at once on reload_now), decides which have come due in their own zone, and starts
// one detached run per due task. A run asks the task's agent for an answer, posts it to the
// task's chat when one is set, checks it for claimed actions that never happened, and records the
// outcome in the store.
#pragma once

#include "core/time.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/running_turns.hpp"
#include "stores/cron_store.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vellomar::core {
class CronSchedule;
class TimeZone;
}  // namespace vellomar::core

namespace vellomar::gateway::scheduling {

using stores::CronStore;
using stores::CronTaskRow;

inline constexpr std::size_t MAX_CONCURRENT_RUNS = 4;
inline constexpr std::size_t NOTIFY_MAX_CHARS = 3500;

// A counting semaphore for coroutines; waiters are served first come, first served.
class RunLimit {
public:
    explicit RunLimit(boost::asio::any_io_executor ex, std::size_t permits = MAX_CONCURRENT_RUNS);
    ~RunLimit();
    boost::asio::awaitable<void> acquire();
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The agent turn of a run: agent id, prompt and the values the child must see; the answer with
// what it used and cost.
using TurnFn = std::function<boost::asio::awaitable<model::ModelResult>(std::string, std::string, model::TurnContext)>;

// What every run of one scheduler shares.
struct CronRunContext {
    std::filesystem::path home;
    std::shared_ptr<CronStore> store;
    TurnFn turn;
    std::shared_ptr<RunLimit> permits;
    // The client a run's answer is posted to its chat through (the gateway's chat client).
    net::HttpClient http = net::HttpClient();
    // Where a run's turn is held, so that the stop words and the failsafe's halt end it and
    // refuse it while they hold; none: nothing stops it but the gateway's stop.
    std::shared_ptr<runner::RunningTurns> stops;
};

// The turn through the runner, as scheduled work; `refresh`, when given, brings the registry
// level with the agents on disk before each turn looks its agent up.
TurnFn runner_turn(std::filesystem::path home, runner::RunnerContext* runner,
                   std::shared_ptr<runner::SharedAgentRegistry> registry,
                   std::function<boost::asio::awaitable<void>()> refresh = {});

// "channel:chat[:thread]" when the task names both a channel and a chat.
std::optional<std::string> cron_reply_channel_string(const CronTaskRow& row);
// "⏰ [name] answer", the answer cut to NOTIFY_MAX_CHARS characters.
std::string notification_text(std::string_view name, std::string_view answer);
// The bot token for the task's channel: the agent's own or a superior's, else config.toml's.
std::optional<std::string> resolve_channel_token(const std::filesystem::path& home, std::string_view agent_id,
                                                 std::string_view channel);

// Posts a successful run's answer to the task's chat; a task without one sends nothing.
boost::asio::awaitable<std::expected<void, std::string>> deliver_cron_result(const CronRunContext& ctx,
                                                                             const CronTaskRow& row, std::string answer);

// One run of one due task, to its recorded end.
boost::asio::awaitable<void> execute_cron_task(CronRunContext ctx, CronTaskRow row);

// The zone a task's schedule is read in (UTC when blank or unknown, the latter with a warning).
std::optional<core::TimeZone> resolve_task_cron_tz(const CronTaskRow& row);

struct CronTiming {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(30);
    std::function<core::Timestamp()> clock = core::now_utc;
};

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
public:
    CronScheduler(boost::asio::any_io_executor ex, CronRunContext run, CronTiming timing = {});
    ~CronScheduler();

    // Wakes the loop once; calls while it is busy add up to one extra pass.
    void reload_now();
    // Migrates the legacy file, fills the task list, then evaluates at every tick until stopped.
    boost::asio::awaitable<void> run(std::stop_token stop);
    // Rebuilds the task list from the store; a failed read keeps the old list.
    boost::asio::awaitable<void> reload();
    // One evaluation: reload, then spawn a run for each due task. Returns the due rows.
    boost::asio::awaitable<std::vector<CronTaskRow>> evaluate();

    std::size_t live_count() const;

private:
    // Spawns a run for each held task that is due now; the due rows.
    std::vector<CronTaskRow> fire_due();

    struct LiveTask;
    struct Signal;
    boost::asio::any_io_executor ex_;
    CronRunContext run_;
    CronTiming timing_;
    mutable std::mutex mu_;
    std::vector<LiveTask> tasks_;
    std::unique_ptr<Signal> signal_;
};

}  // namespace vellomar::gateway::scheduling
