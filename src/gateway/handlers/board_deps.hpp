// What the task board and autopilot methods read: tasks.db, autopilot.db and the channel that
// feeds the autopilot engine, published by the board's step after the ready flag (a board call
// waits for that step: AppState::board_opening).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace vellomar::stores {
class TaskStore;
class AutopilotStore;
}
namespace vellomar::gateway::scheduling {
class AutopilotChannel;
}

namespace vellomar::gateway::handlers {

struct BoardDeps {
    static constexpr std::string_view NAME = "board record";
    // Each none when its store did not open.
    std::atomic<std::shared_ptr<stores::TaskStore>> tasks;
    std::atomic<std::shared_ptr<stores::AutopilotStore>> rules;
    std::atomic<std::shared_ptr<scheduling::AutopilotChannel>> events;
};

}  // namespace vellomar::gateway::handlers
