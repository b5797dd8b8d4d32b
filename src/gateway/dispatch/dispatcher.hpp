// The gateway's one task that moves work between agents: every cycle (the pause doubling while
// nothing comes, up to IDLE_PAUSE_FACTOR cycles, cut short by a write in this process and never
// past the next chore's time) a bus
// pass and a queue pass when a stat shows either input written, and on multiples of the cycle's
// time the stale sweep (with the retry of re-inserted callbacks), the registry rescan, the
// deferred evolution retries, the callback clean-up and the plan pick-up. Before its first
// cycle it re-forwards the agent responses already in the bus file.
#pragma once

#include "gateway/dispatch/bus_poll.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"
#include "stores/message_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace vellomar::gateway::dispatch {

struct DispatcherTiming {
    std::chrono::milliseconds cycle{5000};
    std::uint64_t sweep_every = 12;
    std::uint64_t deferred_every = 60;
    std::uint64_t cleanup_every = 720;
    std::uint64_t plans_every = 2;
    // The registry is read again from disk, so agents created or changed meanwhile are found.
    std::uint64_t rescan_every = 12;
};

// The longest pause of an idle dispatcher, in cycles.
inline constexpr int IDLE_PAUSE_FACTOR = 6;

inline constexpr std::size_t QUEUE_BATCH = 10;
inline constexpr std::int64_t STALE_AFTER_SECS = 60;
inline constexpr std::int32_t MAX_STALE_RETRIES = 3;
inline constexpr std::int64_t CALLBACK_MAX_AGE_SECS = 86'400;

// The bus record a due deferred evolution retry becomes.
std::string deferred_retry_line(const DeferredGvu& record, std::string_view message_id, std::string_view timestamp);

class AgentDispatcher {
public:
    AgentDispatcher(std::filesystem::path home, DispatchDeps deps, std::shared_ptr<stores::MessageQueue> queue,
                    DispatcherTiming timing = {}, stores::Clock clock = {});

    // The start log, the reconciliation, then cycles until `stop` is requested.
    boost::asio::awaitable<void> run(std::stop_token stop);
    // One cycle's work (without the sleep before it).
    boost::asio::awaitable<void> cycle();
    // The work of `steps` cycles of time in one pass: the chores whose multiple the count passes,
    // and the bus and queue passes when an input may have changed. `settle_file`: the bus pass
    // ends only once the lines it took are out of the file (PollOptions).
    boost::asio::awaitable<void> pass(std::uint64_t steps, bool inputs_changed, bool settle_file = true);

    boost::asio::awaitable<void> reconcile_orphan_responses();
    boost::asio::awaitable<stores::QueueResult<void>> poll_queue();
    // Each reads the queue itself unless handed what a read just before found.
    boost::asio::awaitable<stores::QueueResult<void>> sweep_stale_messages(std::optional<stores::QueueResult<std::vector<stores::QueueMessage>>> read_before = {});
    boost::asio::awaitable<void> retry_reinserted_callbacks(std::optional<std::vector<stores::DelegationCallback>> read_before = {});
    boost::asio::awaitable<void> poll_deferred();
    boost::asio::awaitable<void> cleanup_stale_callbacks();
    void pick_up_plans();

    std::uint64_t cycles() const { return counter_; }
    // The next count at which a chore this dispatcher runs falls due (none: it runs none).
    std::optional<std::uint64_t> next_chore_cycle() const;

private:
    std::filesystem::path home_;
    DispatchDeps deps_;
    std::shared_ptr<stores::MessageQueue> queue_;
    DispatcherTiming timing_;
    stores::Clock clock_;
    std::uint64_t counter_ = 0;
    bool reconciled_ = false;
    bool found_work_ = false;                          // this cycle took a message
    std::pair<std::int64_t, std::int64_t> bus_seen_{};  // the bus file's size and change time after the last pass
};

}  // namespace vellomar::gateway::dispatch
