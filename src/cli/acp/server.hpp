// The agent-to-agent server over standard streams: one JSON-RPC request a line in, one response
// line out, strictly in order. Tasks live in memory for the life of the process; the table is
// bounded so a long session cannot grow without limit.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::cli::acp {

enum class TaskState : std::uint8_t { Working, Completed, Failed, Canceled, InputRequired };
std::string_view to_string(TaskState state);

struct Task {
    std::string id;
    std::string context_id;
    std::string description;
    std::optional<std::string> result;
    TaskState state = TaskState::Working;
    core::Timestamp created_at;
    core::Timestamp updated_at;
};

nlohmann::json to_json(const Task& task);

inline constexpr std::size_t MAX_TASKS = 10'000;
inline constexpr std::size_t MAX_LINE_BYTES = 16u << 20;

// Ids are "a2a_task_<n>" with n the creation time in milliseconds, or the next number after the
// last one given when that time is already taken, so no task replaces another.
class TaskManager {
public:
    explicit TaskManager(std::size_t capacity = MAX_TASKS) : capacity_(capacity) {}

    const Task& create_task(std::string context_id, std::string description, core::Timestamp now = core::now_utc());
    bool complete_task(std::string_view id, std::string result);
    bool cancel_task(std::string_view id);
    const Task* get(std::string_view id) const;
    std::size_t size() const { return tasks_.size(); }

private:
    // At capacity the oldest finished task goes first; only a table of working tasks loses its
    // oldest working one.
    void make_room();
    Task* find(std::string_view id);

    std::size_t capacity_;
    std::uint64_t last_number_ = 0;
    std::map<std::uint64_t, Task> tasks_;  // by number, so oldest first
};

// The discovery answer; `version` is the running program's.
nlohmann::json agent_card(std::string_view version);

class Server {
public:
    explicit Server(std::string version) : version_(std::move(version)) {}
    // The response for one trimmed, non-empty line.
    std::string handle_line(std::string_view line);
    // Reads until end of input (success) or an I/O fault (a gateway error).
    core::Result<void> serve(std::FILE* in, std::FILE* out);
    const TaskManager& tasks() const { return tasks_; }

private:
    nlohmann::json send(const nlohmann::json* id, const nlohmann::json* params);
    nlohmann::json get_or_cancel(const nlohmann::json* id, const nlohmann::json* params, bool cancel);

    std::string version_;
    TaskManager tasks_;
};

core::Result<void> run_acp_server(std::string version);

}  // namespace vellomar::cli::acp
