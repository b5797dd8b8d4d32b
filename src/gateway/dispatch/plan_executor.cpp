#include "gateway/dispatch/plan_executor.hpp"

#include "core/agent_id.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/dispatch/bus_poll.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::gateway::dispatch {

namespace asio = boost::asio;

namespace {

constexpr std::string_view PLAN_TARGET = "vellomar_gateway::dispatcher";
constexpr std::string_view PLANNER_SENDER = "__planner__";
constexpr std::size_t KEYWORD_MIN_BYTES = 4;

std::string plan_key(const std::filesystem::path& agent_dir, std::string_view task_id) {
    return (agent_dir / std::string(task_id)).lexically_normal().string();
}

// The first step in list order that is pending and whose every dependency has passed; a
// dependency looks at the first step carrying that id only.
std::optional<std::size_t> next_ready_step(const agent::TaskSpec& plan) {
    auto satisfied = [&plan](std::uint8_t id) {
        auto it = std::ranges::find_if(plan.steps, [id](const agent::Step& s) { return s.id == id; });
        return it != plan.steps.end() && it->status == agent::StepStatus::Passed;
    };
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& s = plan.steps[i];
        if (s.status == agent::StepStatus::Pending && std::ranges::all_of(s.depends_on, satisfied)) return i;
    }
    return std::nullopt;
}

void save_quietly(const agent::TaskSpec& plan, const std::filesystem::path& agent_dir) {
    if (auto saved = plan.save(agent_dir); !saved)
        log::emit(log::Level::Debug, PLAN_TARGET, "TaskSpec save failed", {{"task", plan.task_id}, {"error", saved.error()}});
}

// Whether the stored plan still wants this run: someone may have cancelled or deleted it while a
// turn or a back-off was in progress, and a save would undo that.
bool stored_plan_wants_run(const agent::TaskSpec& plan, const std::filesystem::path& agent_dir) {
    std::error_code ec;
    if (!std::filesystem::exists(agent_dir / "tasks" / (plan.task_id + ".json"), ec)) {
        log::emit(log::Level::Info, PLAN_TARGET, "TaskSpec file removed — stopping execution", {{"task", plan.task_id}});
        return false;
    }
    auto stored = agent::TaskSpec::load(agent_dir, plan.task_id);
    if (stored && stored->status == agent::TaskStatus::Cancelled) {
        log::emit(log::Level::Info, PLAN_TARGET, "TaskSpec cancelled — stopping execution", {{"task", plan.task_id}});
        return false;
    }
    return true;
}

}  // namespace

std::vector<agent::CriterionResult> check_criteria(const std::vector<agent::Criterion>& criteria, std::string_view reply) {
    std::vector<agent::CriterionResult> out;
    const auto lowered = core::unicode::to_lower(reply);
    for (const auto& c : criteria) {
        if (c.method != agent::VerificationMethod::Auto) continue;
        std::size_t keywords = 0, matched = 0;
        for (auto word : core::utf8::split_white_space(c.description)) {
            if (word.size() < KEYWORD_MIN_BYTES) continue;
            ++keywords;
            if (lowered.find(core::unicode::to_lower(word)) != std::string::npos) ++matched;
        }
        if (matched > 0)
            out.push_back({c.description, true, fmt::format("Output matches {}/{} keywords", matched, keywords)});
        else
            out.push_back({c.description, false, "Output does not appear to address this criterion"});
    }
    return out;
}

std::chrono::seconds retry_backoff(std::uint8_t attempt) { return std::chrono::seconds(5LL << std::min<int>(attempt, 3)); }

TaskPlanExecutor::TaskPlanExecutor(asio::any_io_executor executor, DispatchDeps deps, BackoffWait wait)
    : executor_(std::move(executor)), deps_(std::move(deps)), wait_(std::move(wait)) {
    // The executor is itself the dispatcher's `plans`; holding it here would keep it alive forever.
    deps_.plans.reset();
    if (!wait_) {
        wait_ = [](std::chrono::seconds delay) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        };
    }
}

bool TaskPlanExecutor::is_running(const std::filesystem::path& agent_dir, std::string_view task_id) const {
    std::lock_guard lock(mu_);
    return running_.contains(plan_key(agent_dir, task_id));
}

void TaskPlanExecutor::start(const std::filesystem::path& home, const std::filesystem::path& agent_dir, agent::TaskSpec plan) {
    auto key = plan_key(agent_dir, plan.task_id);
    {
        // Until the run stores "running", the next pick-up still sees the plan as planned.
        std::lock_guard lock(mu_);
        if (!running_.insert(key).second) return;
    }
    auto self = shared_from_this();
    auto body = [self, home, agent_dir, key, plan = std::move(plan)]() mutable -> asio::awaitable<void> {
        auto ended = co_await self->dispatch_taskspec(home, agent_dir, plan);
        if (!ended) log::emit(log::Level::Warn, PLAN_TARGET, "TaskSpec execution failed", {{"task", plan.task_id}, {"error", ended.error()}});
        std::lock_guard lock(self->mu_);
        self->running_.erase(key);
    };
    asio::co_spawn(executor_, std::move(body), asio::detached);
}

asio::awaitable<TextResult> TaskPlanExecutor::turn(const std::filesystem::path& home, std::string agent, std::string prompt,
                                                   std::string origin, std::string sender) {
    DelegationEnv env{std::move(origin), std::move(sender), 0};
    co_return model::text_of(co_await dispatch_to_agent(home, std::move(agent), std::move(prompt), std::move(env), TurnScope{}, deps_));
}

asio::awaitable<std::expected<void, std::string>> TaskPlanExecutor::dispatch_taskspec(std::filesystem::path home,
                                                                                       std::filesystem::path agent_dir,
                                                                                       agent::TaskSpec& plan) {
    using agent::StepStatus;
    using agent::TaskStatus;
    log::emit(log::Level::Info, PLAN_TARGET, "Starting TaskSpec execution",
              {{"task", plan.task_id}, {"goal", plan.goal}, {"steps", std::to_string(plan.steps.size())}});
    plan.status = TaskStatus::Running;
    if (auto saved = plan.save(agent_dir); !saved) co_return std::unexpected(fmt::format("Save: {}", saved.error()));

    while (true) {
        auto index = next_ready_step(plan);
        if (!index) {
            const bool live = plan.status == TaskStatus::Planned || plan.status == TaskStatus::Running;
            const bool pending = std::ranges::any_of(plan.steps, [](const auto& s) { return s.status == StepStatus::Pending; });
            const bool running = std::ranges::any_of(plan.steps, [](const auto& s) { return s.status == StepStatus::Running; });
            if (live && pending && !running) {
                log::emit(log::Level::Warn, PLAN_TARGET, "Task blocked: pending steps have unmet dependencies", {{"task", plan.task_id}});
                plan.status = TaskStatus::Failed;
            }
            break;
        }
        if (!stored_plan_wants_run(plan, agent_dir)) co_return std::expected<void, std::string>{};
        auto& step = plan.steps[*index];
        const std::string agent = step.agent.empty() ? plan.agent_id : step.agent;
        log::emit(log::Level::Info, PLAN_TARGET, fmt::format("Executing step: {}", step.description),
                  {{"task", plan.task_id}, {"step", std::to_string(*index)}, {"agent", agent}});
        auto prompt = agent::build_step_prompt(plan, *index);
        if (!prompt) {
            log::emit(log::Level::Warn, PLAN_TARGET, "Failed to build step prompt", {{"task", plan.task_id}, {"step", std::to_string(*index)}});
            break;
        }
        step.status = StepStatus::Running;
        plan.current_step = *index;
        // An abandoned plan stays failed while its remaining ready steps run.
        if (plan.status != TaskStatus::Failed) plan.status = TaskStatus::Running;
        plan.updated_at = core::now_utc();
        save_quietly(plan, agent_dir);

        std::optional<std::string> failure;
        // A planner may name any text as a step's agent; only a well-formed id is dispatched.
        if (!core::is_valid_agent_id(agent)) {
            failure = fmt::format("Invalid step agent: {}", agent);
        } else {
            auto answer = co_await turn(home, agent, std::move(*prompt), plan.agent_id, plan.agent_id);
            if (!answer) {
                failure = answer.error().text;
            } else {
                auto verdicts = check_criteria(plan.steps[*index].acceptance_criteria, *answer);
                std::string missed;
                for (const auto& v : verdicts)
                    if (!v.passed) missed += (missed.empty() ? "" : ", ") + v.description;
                if (missed.empty()) {
                    agent::StepResult result;
                    result.output = std::move(*answer);
                    result.criteria_results = std::move(verdicts);
                    result.completed_at = core::now_utc();
                    plan.mark_passed(*index, std::move(result));
                    log::emit(log::Level::Info, PLAN_TARGET, "Step passed", {{"task", plan.task_id}, {"step", std::to_string(*index)}});
                    // Stored at once: the answer of a turn that may have taken minutes must not hang
                    // on the next step's start, which a crash in between never reaches.
                    if (!stored_plan_wants_run(plan, agent_dir)) co_return std::expected<void, std::string>{};
                    save_quietly(plan, agent_dir);
                } else {
                    failure = fmt::format("Criteria not met: {}", missed);
                }
            }
        }
        if (failure) {
            auto next = co_await handle_step_failure(plan, *index, std::move(*failure), home, agent_dir);
            if (!next) co_return std::unexpected(std::move(next.error()));
            if (*next == Next::Stop) co_return std::expected<void, std::string>{};
        }
    }
    if (!stored_plan_wants_run(plan, agent_dir)) co_return std::expected<void, std::string>{};
    if (auto saved = plan.save(agent_dir); !saved) co_return std::unexpected(fmt::format("Final save: {}", saved.error()));
    const auto passed = std::ranges::count_if(plan.steps, [](const auto& s) { return s.status == StepStatus::Passed; });
    log::emit(log::Level::Info, PLAN_TARGET, "TaskSpec execution finished",
              {{"task", plan.task_id},
               {"status", std::string(agent::display_name(plan.status))},
               {"completed", std::to_string(passed)},
               {"total", std::to_string(plan.steps.size())}});
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<TaskPlanExecutor::Next, std::string>> TaskPlanExecutor::handle_step_failure(
    agent::TaskSpec& plan, std::size_t index, std::string error, const std::filesystem::path& home,
    const std::filesystem::path& agent_dir) {
    using Kind = agent::StepFailureAction::Kind;
    auto action = plan.mark_failed(index, error);
    if (!stored_plan_wants_run(plan, agent_dir)) co_return Next::Stop;
    save_quietly(plan, agent_dir);
    switch (action.kind) {
        case Kind::Retry: {
            const auto delay = retry_backoff(action.attempt);
            log::emit(log::Level::Info, PLAN_TARGET,
                      fmt::format("Retrying step after {}s backoff (error: {})", delay.count(), core::truncate_bytes(error, 100)),
                      {{"task", plan.task_id}, {"step", std::to_string(index)}, {"attempt", std::to_string(action.attempt)},
                       {"delay_secs", std::to_string(delay.count())}});
            co_await wait_(delay);
            if (!stored_plan_wants_run(plan, agent_dir)) co_return Next::Stop;
            co_return Next::Continue;
        }
        case Kind::Replan: {
            log::emit(log::Level::Warn, PLAN_TARGET, "Step failed after retries — requesting replan",
                      {{"task", plan.task_id}, {"step", std::to_string(index)}, {"replan", std::to_string(plan.replan_count + 1)}});
            auto request = fmt::format(
                "The original plan for '{}' failed at step {}. Error: {}\n\nCompleted steps so far:\n{}\n\nPlease provide a new plan "
                "for the remaining work.",
                plan.goal, index, error, plan.completed_steps_briefing());
            auto reply = co_await turn(home, plan.agent_id, std::move(request), plan.agent_id, std::string(PLANNER_SENDER));
            if (!reply) co_return std::unexpected(std::move(reply.error().text));
            if (!stored_plan_wants_run(plan, agent_dir)) co_return Next::Stop;
            auto steps = agent::parse_planner_response(*reply);
            if (!steps) {
                log::emit(log::Level::Warn, PLAN_TARGET, fmt::format("Replan failed to parse: {}", steps.error()), {{"task", plan.task_id}});
                plan.status = agent::TaskStatus::Failed;
                save_quietly(plan, agent_dir);
                co_return std::unexpected(fmt::format("Replan failed: {}", steps.error()));
            }
            plan.replan(std::move(*steps));
            save_quietly(plan, agent_dir);
            log::emit(log::Level::Info, PLAN_TARGET, "Replan succeeded — continuing execution", {{"task", plan.task_id}});
            co_return Next::Continue;
        }
        case Kind::Abandon:
            log::emit(log::Level::Warn, PLAN_TARGET, fmt::format("Task abandoned: {}", action.error), {{"task", plan.task_id}});
            co_return Next::Continue;
    }
    co_return Next::Continue;
}

}  // namespace vellomar::gateway::dispatch
