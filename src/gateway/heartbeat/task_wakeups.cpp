// Wake-ups for the task board: the agent's most urgent todo task and its longest-stalled task
// become messages in the agent message queue, at most once an hour each.
#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "stores/message_queue.hpp"
#include "stores/task_store.hpp"

#include <fmt/format.h>

namespace vellomar::gateway::heartbeat {

// The marker opens the wake-up text and is also the key queue_once looks for, so both must come
// from this function. The id keeps tasks apart and the prefix keeps the two kinds apart: task t1
// can have a "[heartbeat-pull task_id=t1]" and a "[heartbeat-stall task_id=t1]" message in the
// same hour.
std::string pull_marker(std::string_view task_id) { return fmt::format("[heartbeat-pull task_id={}]", task_id); }
std::string stall_marker(std::string_view task_id) { return fmt::format("[heartbeat-stall task_id={}]", task_id); }

std::string pull_wake_up_text(std::string_view task_id, std::string_view title, std::string_view priority) {
    return fmt::format("{} 任務看板有一筆指派給你的待辦任務尚未開始：\n"
                       "• Task ID: {}\n"
                       "• 標題: {}\n"
                       "• 優先級: {}\n"
                       "\n"
                       "請使用 MCP 工具 `tasks_claim` 接手這項任務並開始執行；若無法立即處理，使用 `tasks_block` 並說明阻塞原因。",
                       pull_marker(task_id), task_id, title, priority);
}

std::string stall_wake_up_text(std::string_view task_id, std::string_view title) {
    // The 30 minutes are fixed in this text while the query uses STALL_AFTER, so a change to one
    // needs the other.
    return fmt::format("{} 你 claim 的任務已停滯超過 30 分鐘無進度：\n"
                       "• Task ID: {}\n"
                       "• 標題: {}\n"
                       "\n"
                       "請使用 MCP 工具 `activity_post` 回報目前進度，或在受阻時 `tasks_block` 標記並說明原因。",
                       stall_marker(task_id), task_id, title);
}

namespace {

// False when a wake-up with the marker was queued within the hour.
stores::QueueResult<bool> queue_once(core::Db& db, std::string_view agent_id, std::string_view marker, std::string_view text,
                                     core::Timestamp now) {
    // The last argument is the start of the repeat window: with now at 10:00, a marker queued
    // since 09:00 suppresses this one.
    return stores::MessageQueue::queue_wake_up_once_in(db, agent_id, marker, text, now, now - WAKE_UP_REPEAT_WINDOW);
}

}  // namespace

std::expected<void, std::string> poll_assigned_tasks(const std::filesystem::path& home, std::string_view agent_id,
                                                     core::Timestamp now) {
    const auto tasks_path = home / "tasks.db";
    const auto queue_path = home / "message_queue.db";
    std::error_code ec;
    // A missing database means there is nothing to do and counts as success. With the error_code
    // overload, a failed lookup also reads as missing instead of throwing. The agent id is checked
    // only after this, so a bad id goes unreported while either file is absent.
    if (!std::filesystem::exists(tasks_path, ec) || !std::filesystem::exists(queue_path, ec)) return {};
    if (!core::is_valid_agent_id(agent_id)) return std::unexpected(std::string("invalid agent_id"));

    std::optional<stores::TaskStore::NextTask> pull;
    // Both results are moved out of the block below, so the tasks.db handle is gone before the
    // queue is opened.
    std::optional<stores::TaskStore::StalledTask> stall;
    {
        auto tasks = core::Db::open(tasks_path);
        if (!tasks) return std::unexpected(fmt::format("open tasks.db: {}", tasks.error().message));
        auto todo = stores::TaskStore::next_todo_in(*tasks, agent_id);
        if (!todo) return std::unexpected(fmt::format("query todo: {}", todo.error()));
        pull = std::move(*todo);
        auto stalled = stores::TaskStore::stalled_task_in(*tasks, agent_id, core::to_rfc3339(now - STALL_AFTER));
        if (!stalled) return std::unexpected(fmt::format("query stalled: {}", stalled.error()));
        stall = std::move(*stalled);
    }
    if (!pull && !stall) return {};

    auto queue = core::Db::open(queue_path);
    if (!queue) return std::unexpected(fmt::format("open message_queue.db: {}", queue.error().message));
    if (pull) {
        auto queued = queue_once(*queue, agent_id, pull_marker(pull->id), pull_wake_up_text(pull->id, pull->title, pull->priority), now);
        if (!queued) return std::unexpected(fmt::format("enqueue todo wake-up: {}", queued.error()));
        // The doorbell rings only for a newly queued message; a repeat within the hour leaves the
        // dispatcher alone.
        if (*queued) core::bus_file::dispatcher_doorbell().ring();
        if (*queued)
            log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat: enqueued todo wake-up",
                      {{"agent", std::string(agent_id)}, {"task_id", pull->id}, {"priority", pull->priority}});
    }
    if (stall) {
        auto queued = queue_once(*queue, agent_id, stall_marker(stall->id), stall_wake_up_text(stall->id, stall->title), now);
        if (!queued) return std::unexpected(fmt::format("enqueue stall wake-up: {}", queued.error()));
        if (*queued) core::bus_file::dispatcher_doorbell().ring();
        if (*queued)
            log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat: enqueued stalled-task wake-up",
                      {{"agent", std::string(agent_id)}, {"task_id", stall->id}});
    }
    return {};
}

}  // namespace vellomar::gateway::heartbeat
