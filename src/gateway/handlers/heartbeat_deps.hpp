// What the heartbeat methods read: the scheduler, once the heartbeat's step has started it.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace vellomar::gateway::heartbeat {
class HeartbeatScheduler;
}

namespace vellomar::gateway::handlers {

struct HeartbeatDeps {
    static constexpr std::string_view NAME = "heartbeat record";
    // None before the step (the methods then answer "not initialized").
    std::atomic<std::shared_ptr<heartbeat::HeartbeatScheduler>> scheduler;
};

}  // namespace vellomar::gateway::handlers
