// What the cron methods and the cron output method read: cron_tasks.db and the running
// scheduler, each published by its step.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace vellomar::stores {
class CronStore;
}
namespace vellomar::gateway::scheduling {
class CronScheduler;
}

namespace vellomar::gateway::handlers {

struct CronDeps {
    static constexpr std::string_view NAME = "cron record";
    // None before the stores' step, or when the file did not open.
    std::atomic<std::shared_ptr<stores::CronStore>> store;
    // None before the scheduling step: an edit is then read at the scheduler's start.
    std::atomic<std::shared_ptr<scheduling::CronScheduler>> scheduler;
};

}  // namespace vellomar::gateway::handlers
