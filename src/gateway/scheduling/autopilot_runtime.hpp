// The autopilot inside the gateway: the poller that carries the MCP tools' events from
// events.db onto the autopilot channel, and the loop that hands them to the engine. Both end
// on the gateway's stop signal.
#pragma once

#include "gateway/scheduling/autopilot_engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <stop_token>
#include <vector>

namespace vellomar::stores {
class EventBusStore;
}

namespace vellomar::gateway::scheduling {

// The event a bus row stands for; none for names the rules do not know. A payload that is not
// JSON becomes null.
std::optional<AutopilotEvent> row_to_event(std::string_view event, std::string_view payload);

class EventBusPoller {
public:
    static constexpr std::int64_t BATCH = 1000;
    static constexpr auto PRUNE_EVERY = std::chrono::hours(6);
    static constexpr auto KEEP_FOR = std::chrono::hours(24 * 7);

    EventBusPoller(std::shared_ptr<stores::EventBusStore> store, std::shared_ptr<AutopilotChannel> channel,
                   MonoClock clock = &std::chrono::steady_clock::now);
    // One look: until the starting point is known nothing is sent, so rows already in the file
    // are never replayed; then the next batch of new rows, and a prune when one is due. True when
    // it found rows (or must try the starting point again soon).
    bool tick();
    std::optional<std::int64_t> last_seen() const { return last_seen_; }

    // The files whose stamps show a write to the store (events.db and its -wal). Without them
    // every pass reads the store.
    void watch_files(std::vector<std::filesystem::path> paths) { watch_ = std::move(paths); }
    const std::vector<std::filesystem::path>& watched_files() const { return watch_; }
    // True when the next look must read the store whatever the files show: the starting point is
    // still unknown, or a prune is due.
    bool must_read() const { return !last_seen_ || clock_() - pruned_at_ >= PRUNE_EVERY; }

private:
    std::shared_ptr<stores::EventBusStore> store_;
    std::shared_ptr<AutopilotChannel> channel_;
    MonoClock clock_;
    std::optional<std::int64_t> last_seen_;
    std::chrono::steady_clock::time_point pruned_at_;
    std::vector<std::filesystem::path> watch_;
};

// Hands every waiting event (or lag report) to the engine.
void drain(AutopilotChannel& channel, AutopilotEngine& engine);

// The longest pause of an idle poll, in periods.
inline constexpr int AUTOPILOT_IDLE_PAUSE_FACTOR = 15;

// A poll, then the engine's turn at the channel; until `stop`. The pause between polls is
// `period` after one that found rows and doubles while none come, up to AUTOPILOT_IDLE_PAUSE_FACTOR
// periods; an append in this process ends it at once. A pass whose poller's files show no write,
// with nothing from this process waiting on the channel, is skipped without leaving the loop's
// thread.
boost::asio::awaitable<void> run_autopilot(std::shared_ptr<EventBusPoller> poller, std::shared_ptr<AutopilotChannel> channel,
                                           std::shared_ptr<AutopilotEngine> engine, std::chrono::milliseconds period,
                                           std::stop_token stop);

}  // namespace vellomar::gateway::scheduling
