// Agents nobody talks to would never be re-tuned: the heartbeat reports an agent's long silence
// and this consumer turns it into a reflection run, at most once per four hours per agent.
#pragma once

#include "core/time.hpp"
#include "gateway/gvu/trigger.hpp"
#include "gateway/learning/silence.hpp"
#include "gateway/learning/interfaces.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace vellomar::gateway::gvu {

class SilenceBreakerCooldown {
public:
    explicit SilenceBreakerCooldown(std::chrono::seconds cooldown) : cooldown_(cooldown) {}
    static std::shared_ptr<SilenceBreakerCooldown> default_4h() {
        return std::make_shared<SilenceBreakerCooldown>(std::chrono::seconds(14'400));
    }
    // Whether an event stamped `at` may fire; when it may, `at` becomes the agent's last firing.
    // The comparison is in whole seconds; an event stamped earlier than the last one fires.
    bool try_acquire(const std::string& agent_id, core::Timestamp at);

private:
    std::chrono::seconds cooldown_;
    std::mutex mu_;
    std::map<std::string, core::Timestamp, std::less<>> last_fired_;
};

// Applies the cool-down, then records the "silence_breaker" evolution event; whether it fired.
bool fire_forced_reflection(SilenceBreakerCooldown& cooldown, learning::PredictionEngine* engine,
                            const std::string& agent_id, double hours_since, core::Timestamp at);

// Handles one event: the cool-down, the event row and, when the agent allows it, a run as for a
// critical error. Events are taken one at a time; a run is awaited before the next event.
boost::asio::awaitable<void> handle_silence_event(learning::SilenceEvent event, SilenceBreakerCooldown& cooldown,
                                                  std::shared_ptr<learning::PredictionEngine> engine,
                                                  std::shared_ptr<const GvuTriggerCtx> trigger);

// The consumer loop until `stop`; the channel is closed on the way out so the heartbeat's later
// sends fail instead of piling up. A send wakes it; `poll` only bounds a sleep nothing ended.
boost::asio::awaitable<void> silence_event_consumer(std::shared_ptr<learning::SilenceChannel> channel,
                                                    std::shared_ptr<learning::PredictionEngine> engine,
                                                    std::shared_ptr<SilenceBreakerCooldown> cooldown,
                                                    std::shared_ptr<const GvuTriggerCtx> trigger, std::stop_token stop,
                                                    std::chrono::milliseconds poll = std::chrono::minutes(5));

}  // namespace vellomar::gateway::gvu
