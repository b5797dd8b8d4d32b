// The system prompt of a turn outside the chat channels: the agent's files, its skills and wiki
// knowledge within their budgets, and the open tasks assigned to it; and where the turn runs.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/milestone.hpp"
#include "gateway/model/turn_context.hpp"
#include "gateway/prompt/prompt_audit.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::runner {

using model::TurnContext;

struct PromptContext {
    std::string agent_id;
    std::string turn_id;
    std::optional<std::string> session_id;
};

inline constexpr std::size_t SKILL_BUDGET_BYTES = prompt::LEGACY_SKILL_BUDGET_BYTES;
inline constexpr std::size_t WIKI_BUDGET_BYTES = 6'000;

// The wiki knowledge of <agent dir>/wiki within a budget; with a prompt context the pages it
// injects are cited for that turn. The wiki store is another component's; until it is installed
// an agent's wiki adds nothing.
using WikiInjection = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& wiki_dir, std::size_t budget, const std::optional<PromptContext>& context)>;

// The "## Skill: ..." blocks that fit the budget in order, and the note naming those left out.
using prompt::budgeted_legacy_skills;

class TurnPromptHooks;

std::string build_system_prompt(const agent::LoadedAgent& agent, const std::optional<PromptContext>& context,
                                const TurnPromptHooks& hooks);

struct TaskRow {
    std::string title;
    std::string status;
    std::string priority;
    std::optional<std::string> blocked_reason;
};

// The shared task board as the turn prompt reads it: tasks of one status assigned to one agent,
// most recently updated first. The board itself is another component's.
class TaskLister {
public:
    virtual ~TaskLister() = default;
    virtual std::expected<std::vector<TaskRow>, std::string> list_tasks(std::string_view status, std::string_view assignee) = 0;
};
using TaskStoreOpener = std::function<std::expected<std::shared_ptr<TaskLister>, std::string>(const std::filesystem::path& home)>;

// What a turn's prompt takes from other components of its process: the wiki injection and the
// task board. Each runner context has its own, filled in by the services that own those parts.
class TurnPromptHooks {
public:
    void set_wiki_injection(WikiInjection wiki);
    WikiInjection wiki_injection() const;
    // Once set it stays; a second call is ignored.
    void set_shared_task_store(std::shared_ptr<TaskLister> store);
    // How a turn opens the board when no shared store is set; unset: no task section.
    void set_task_store_opener(TaskStoreOpener opener);
    std::pair<std::shared_ptr<TaskLister>, TaskStoreOpener> task_source() const;
    // Reached once the shared board has had its chance to open; a turn waits for it before it
    // reads the task source. None: nothing to wait for.
    void set_task_board_opening(core::Milestone opening);
    std::optional<core::Milestone> task_board_opening() const;

private:
    mutable std::mutex mu_;
    WikiInjection wiki_;
    std::shared_ptr<TaskLister> shared_tasks_;
    TaskStoreOpener opener_;
    std::optional<core::Milestone> board_opening_;
};

std::optional<std::string> render_pending_tasks(std::vector<TaskRow> tasks);
std::optional<std::string> build_pending_tasks_section(const std::filesystem::path& home, std::string_view agent_id,
                                                       const TurnPromptHooks& hooks);

std::optional<std::filesystem::path> effective_work_dir(const std::filesystem::path& agent_dir, const TurnContext& ctx);

}  // namespace vellomar::gateway::runner
