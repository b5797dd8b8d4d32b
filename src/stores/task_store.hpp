// The shared task board: `tasks.db` with the task cards and the activity feed beside them. The
// gateway shares one store; every MCP tool call opens its own on the same file, so all writers
// meet in SQLite (WAL, busy timeout) rather than in memory.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {
class SqliteStore;
class Db;
}

namespace vellomar::stores {

struct TaskRow {
    std::string id;
    std::string title;
    std::string description;
    std::string status;
    std::string priority;
    std::string assigned_to;
    std::string created_by;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> blocked_reason;
    std::optional<std::string> parent_task_id;
    std::string tags;
    std::optional<std::string> message_id;

    // A fresh "todo" card; both times are the same reading of the clock.
    static TaskRow make(std::string id, std::string title, std::string description, std::string priority,
                        std::string assigned_to, std::string created_by);
};

struct ActivityRow {
    std::string id;
    std::string event_type;
    std::string agent_id;
    std::optional<std::string> task_id;
    std::string summary;
    std::string timestamp;
    std::optional<std::string> metadata;
};

struct TaskFilter {
    std::optional<std::string> status;
    std::optional<std::string> assigned_to;
    std::optional<std::string> priority;
};

struct TaskPage {
    std::vector<TaskRow> tasks;
    std::int64_t total = 0;
};

struct ActivityPage {
    std::vector<ActivityRow> activities;
    std::int64_t total = 0;
};

template <class T>
using BoardResult = std::expected<T, std::string>;

// The current UTC time as every board file stores it ("+00:00", 3/6/9 fraction digits or none),
// so text order is time order.
std::string board_now();

class TaskStore {
public:
    static BoardResult<std::shared_ptr<TaskStore>> open(const std::filesystem::path& home);
    ~TaskStore();
    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    BoardResult<void> insert_task(const TaskRow& row);
    BoardResult<std::optional<TaskRow>> get_task(std::string_view id);
    // Every match, newest `updated_at` first.
    BoardResult<std::vector<TaskRow>> list_tasks(const TaskFilter& filter);
    // The first `limit` matches and the number of all matches, read in one snapshot, so a large
    // board is never held in memory for a short page.
    BoardResult<TaskPage> list_tasks_page(const TaskFilter& filter, std::int64_t limit);
    // Applies the recognised string members of `updates` and reads the row back in the same
    // transaction; none when no task has the id.
    BoardResult<std::optional<TaskRow>> update_task(std::string_view id, const nlohmann::json& updates);
    BoardResult<bool> delete_task(std::string_view id);

    BoardResult<void> append_activity(const ActivityRow& row);
    BoardResult<ActivityPage> list_activity(const std::optional<std::string>& agent_id,
                                            const std::optional<std::string>& event_type, std::int64_t limit,
                                            std::int64_t offset);

    // The heartbeat's reads: the agent's next "todo" task by priority rank then age, and its
    // oldest "in_progress" task not touched since `stalled_before`.
    struct NextTask {
        std::string id;
        std::string title;
        std::string priority;
    };
    struct StalledTask {
        std::string id;
        std::string title;
    };
    // On a connection of the caller's: the heartbeat's polls open tasks.db only when it exists and
    // never apply the schema.
    static BoardResult<std::optional<NextTask>> next_todo_in(core::Db& db, std::string_view agent_id);
    static BoardResult<std::optional<StalledTask>> stalled_task_in(core::Db& db, std::string_view agent_id,
                                                                   std::string_view stalled_before);

private:
    TaskStore(std::filesystem::path path, std::unique_ptr<core::SqliteStore> store);
    std::filesystem::path path_;
    std::unique_ptr<core::SqliteStore> store_;
};

}  // namespace vellomar::stores
