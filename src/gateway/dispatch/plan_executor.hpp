// Runs a stored task plan to its end: steps in dependency order through the ordinary agent
// dispatch, answers checked against their automatic criteria, retries with back-off, a new plan
// from the owner after three failures, and the plan saved after every change. A plan cancelled
// or deleted while it runs is left as it was found.
#pragma once

#include "agent/task_spec.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::dispatch {

// Waits out a retry back-off; tests pass one that returns at once.
using BackoffWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// The automatic criteria of a step judged against its answer; the other methods yield nothing.
std::vector<agent::CriterionResult> check_criteria(const std::vector<agent::Criterion>& criteria, std::string_view reply);

// 5 s shifted left by the attempt, the shift capped at 3.
std::chrono::seconds retry_backoff(std::uint8_t attempt);

class TaskPlanExecutor final : public PlanExecutor, public std::enable_shared_from_this<TaskPlanExecutor> {
public:
    // `deps` runs the turns (its own `plans` is not used); `wait` defaults to a timer.
    TaskPlanExecutor(boost::asio::any_io_executor executor, DispatchDeps deps, BackoffWait wait = {});

    // Starts the run on a task of its own, unless the plan is already running in this process.
    void start(const std::filesystem::path& home, const std::filesystem::path& agent_dir, agent::TaskSpec plan) override;

    // The whole run of one plan, changed in place.
    boost::asio::awaitable<std::expected<void, std::string>> dispatch_taskspec(std::filesystem::path home,
                                                                                std::filesystem::path agent_dir,
                                                                                agent::TaskSpec& plan);

    bool is_running(const std::filesystem::path& agent_dir, std::string_view task_id) const;

private:
    enum class Next { Continue, Stop };
    boost::asio::awaitable<std::expected<Next, std::string>> handle_step_failure(agent::TaskSpec& plan, std::size_t index,
                                                                                 std::string error,
                                                                                 const std::filesystem::path& home,
                                                                                 const std::filesystem::path& agent_dir);
    boost::asio::awaitable<TextResult> turn(const std::filesystem::path& home, std::string agent, std::string prompt,
                                            std::string origin, std::string sender);

    boost::asio::any_io_executor executor_;
    DispatchDeps deps_;
    BackoffWait wait_;
    mutable std::mutex mu_;
    std::set<std::string> running_;
};

}  // namespace vellomar::gateway::dispatch
