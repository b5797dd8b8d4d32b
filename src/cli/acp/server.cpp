/*
 * Answers JSON-RPC requests that arrive as lines on a descriptor and keeps the tasks they create.
 * serve() cuts the byte stream into lines, handle_line() parses one and picks a handler by method
 * name, and send() and get_or_cancel() work on the task table that the requests of one Server
 * share. A prompt's task is created and completed within the same call, so its response already
 * shows the finished state. Nothing is locked, as serve() handles one request at a time on the
 * calling thread. A bad request gets an error response and the loop goes on, while an I/O failure
 * or invalid UTF-8 ends serve().
 */
#include "cli/acp/server.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "net/jsonrpc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <vector>

namespace vellomar::cli::acp {

namespace {

constexpr std::string_view ACP_SERVER_TARGET = "vellomar_cli::acp::server";
constexpr std::string_view TASK_PREFIX = "a2a_task_";
// Within -32000 to -32099, the range JSON-RPC 2.0 leaves to servers for errors of their own.
constexpr std::int64_t TASK_NOT_FOUND = -32001;

using json = nlohmann::json;
namespace rpc = net;

std::string z_time(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::AutoSi, true); }

// Null covers absent params, params that are not an object, a missing key and a value of another
// type, so callers report a number given for a string as a missing parameter. The pointer leads
// into the request's JSON and must not outlive it.
const std::string* string_param(const json* params, std::string_view name) {
    if (!params || !params->is_object()) return nullptr;
    auto it = params->find(name);
    if (it == params->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Turns an id back into its key in the task table: "a2a_task_1700" gives 1700, while "a2a_task_",
// "a2a_task_01700" and "task_1700" give nothing.
std::optional<std::uint64_t> task_number(std::string_view id) {
    if (!id.starts_with(TASK_PREFIX)) return std::nullopt;
    id.remove_prefix(TASK_PREFIX.size());
    std::uint64_t n = 0;
    // Parsing stops at the first character that is not a digit without reporting an error ("12x"
    // yields 12), hence the comparison of `end` below. A number too large for 64 bits sets `ec`.
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // Only the canonical spelling names a task: no sign, no leading zeros.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty() || (id.size() > 1 && id[0] == '0'))
        return std::nullopt;
    return n;
}

// The text the prompt handler answers with until tasks reach an agent.
std::string acknowledgement(std::string_view task_id, const std::string* model) {
    return fmt::format("ACP response for session {}. Model: {}. Agent runner integration pending.", task_id,
                       model ? std::string_view(*model) : std::string_view("default"));
}

core::Error acp_io_error(std::string text) { return core::Error::gateway(std::move(text)); }

// One write may take only part of the text, so the rest is offered again until none is left. A
// return of 0 counts as a failure, which keeps the loop from spinning without progress; errno is
// read only for a negative return.
core::Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return core::fail(acp_io_error(fmt::format("Failed to write to stdout: {}",
                                                  n == 0 ? "failed to write whole buffer" : std::strerror(errno))));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::string_view to_string(TaskState state) {
    switch (state) {
        case TaskState::Working: return "working";
        case TaskState::Completed: return "completed";
        case TaskState::Failed: return "failed";
        case TaskState::Canceled: return "canceled";
        case TaskState::InputRequired: return "input_required";
    }
    // Reached only by a value outside the enumerators.
    return "working";
}

json to_json(const Task& task) {
    return json{{"id", task.id},
                {"context_id", task.context_id},
                {"description", task.description},
                {"result", task.result ? json(*task.result) : json(nullptr)},
                {"state", to_string(task.state)},
                {"created_at", z_time(task.created_at)},
                {"updated_at", z_time(task.updated_at)}};
}

// The returned reference points into the table and holds until that task is evicted, which a later
// create_task may do.
const Task& TaskManager::create_task(std::string context_id, std::string description, core::Timestamp now) {
    const auto ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
    // With 1000 as the last number, a second task in millisecond 1000 gets 1001, and one made
    // after the clock went back to 990 gets 1002. Numbers therefore keep rising, and the order of
    // the map stays the order of creation.
    const auto number = std::max(ms, last_number_ + 1);
    last_number_ = number;
    // Before the insertion, so the new task cannot be the one evicted: a table of capacity 3
    // holding 3 tasks drops to 2, then returns to 3.
    make_room();
    Task task{fmt::format("{}{}", TASK_PREFIX, number), std::move(context_id), std::move(description), std::nullopt,
              TaskState::Working, now, now};
    return tasks_.insert_or_assign(number, std::move(task)).first->second;
}

void TaskManager::make_room() {
    // The check for an empty table ends the loop when the capacity is 0; the new task is then
    // still stored.
    while (!tasks_.empty() && tasks_.size() >= capacity_) {
        // The map runs from the lowest number up, so the first match is the oldest. With 5
        // working, 6 completed and 7 canceled, 6 goes; if all three were working, 5 would. A task
        // waiting for input counts as not working here.
        auto victim = std::find_if(tasks_.begin(), tasks_.end(),
                                   [](const auto& entry) { return entry.second.state != TaskState::Working; });
        tasks_.erase(victim != tasks_.end() ? victim : tasks_.begin());
    }
}

Task* TaskManager::find(std::string_view id) {
    auto n = task_number(id);
    if (!n) return nullptr;
    auto it = tasks_.find(*n);
    return it == tasks_.end() ? nullptr : &it->second;
}

// The cast lets both lookups share one body; find() changes nothing, and the result is const again
// for the caller.
const Task* TaskManager::get(std::string_view id) const { return const_cast<TaskManager*>(this)->find(id); }

// False means the id is malformed or names no task in the table, for instance one already evicted.
bool TaskManager::complete_task(std::string_view id, std::string result) {
    auto* task = find(id);
    if (!task) return false;
    task->state = TaskState::Completed;
    task->result = std::move(result);
    task->updated_at = core::now_utc();
    return true;
}

bool TaskManager::cancel_task(std::string_view id) {
    auto* task = find(id);
    if (!task) return false;
    task->state = TaskState::Canceled;
    task->updated_at = core::now_utc();
    return true;
}

json agent_card(std::string_view version) {
    auto skill = [](std::string_view name, std::string_view description, std::string_view tag) {
        return json{{"name", name}, {"description", description}, {"tags", json::array({tag})}};
    };
    return json{{"name", "Vellomar Agent"},
                {"description", "Multi-Runtime AI Agent Platform with channel routing, memory, and self-evolution"},
                {"url", "stdio://vellomar-acp"},
                {"version", version},
                {"capabilities", {{"streaming", true}, {"multi_turn", true}, {"tool_use", true}}},
                {"skills", json::array({skill("chat", "Multi-turn conversation", "conversation"),
                                        skill("channel_messaging", "Telegram/LINE/Discord messaging", "messaging"),
                                        skill("memory", "Search and store memories", "memory")})}};
}

json Server::send(const json* id, const json* params) {
    const auto* message = string_param(params, "message");
    if (!message) return rpc::error(id, rpc::INVALID_PARAMS, "Missing required parameter: message");
    const auto* context = string_param(params, "context_id");
    const auto* model = string_param(params, "model");
    // A copy of the id, so the steps below do not depend on the reference into the table.
    const auto task_id = tasks_.create_task(context ? *context : "default", *message).id;
    log::emit(log::Level::Info, ACP_SERVER_TARGET, "ACP prompt received",
              {{"session_id", task_id},
               {"message_len", std::to_string(message->size())},
               {"model", model ? *model : std::string("None")}});
    log::debug(ACP_SERVER_TARGET, "Processing: {}", core::truncate_bytes(*message, 50));
    auto text = acknowledgement(task_id, model);
    // The text is copied into the task here because the response below moves it away.
    tasks_.complete_task(task_id, text);
    // Looked up after completion, so the response carries the final state, the result and the new
    // update time.
    const auto* task = tasks_.get(task_id);
    return rpc::response(id, json{{"artifacts", json::array({json{{"content", std::move(text)}, {"type", "text"}}})},
                                  {"task", task ? to_json(*task) : json(nullptr)}});
}

json Server::get_or_cancel(const json* id, const json* params, bool cancel) {
    const auto* task_id = string_param(params, "task_id");
    if (!task_id) return rpc::error(id, rpc::INVALID_PARAMS, "Missing required parameter: task_id");
    // The return value can be ignored: an unknown id also fails the lookup below, which gives the
    // error for both methods.
    if (cancel) tasks_.cancel_task(*task_id);
    const auto* task = tasks_.get(*task_id);
    if (!task) return rpc::error(id, TASK_NOT_FOUND, fmt::format("Task not found: {}", *task_id));
    return rpc::response(id, json{{"task", to_json(*task)}});
}

std::string Server::handle_line(std::string_view line) {
    rpc::Fault fault;
    auto request = rpc::parse(line, fault);
    if (!request) {
        log::warn(ACP_SERVER_TARGET, "ACP server: invalid JSON: {}", fault.message);
        return rpc::dump(rpc::refusal(fault));
    }
    const auto req = rpc::view(*request);
    json answer;
    if (req.method == "tasks/get") answer = get_or_cancel(req.id, req.params, false);
    else if (req.method == "tasks/send") answer = send(req.id, req.params);
    else if (req.method == "tasks/cancel") answer = get_or_cancel(req.id, req.params, true);
    else if (req.method == "agent/discover") answer = rpc::response(req.id, agent_card(version_));
    else answer = rpc::error(req.id, rpc::METHOD_NOT_FOUND, fmt::format("Method not found: {}", req.method));
    return rpc::dump(answer);
}

core::Result<void> Server::serve(std::FILE* in, std::FILE* out) {
    log::info(ACP_SERVER_TARGET, "Starting Vellomar ACP server (A2A protocol over stdio)");
    // Reading goes straight to the descriptor, past the stream's own buffer, so input already
    // buffered in `in` would not be seen here.
    const int in_fd = ::fileno(in);
    const int out_fd = ::fileno(out);
    std::vector<char> chunk(64 * 1024);
    // The bytes of `chunk` from `begin` up to `end` are read but not yet consumed; `line` gathers
    // a line that spans several chunks.
    std::size_t begin = 0, end = 0;
    std::string line;
    bool oversized = false;  // the current line passed the limit: its bytes are dropped up to its end
    bool at_eof = false;

    // Answers the gathered line. A blank line succeeds without any output; a failure returned from
    // here ends serve().
    auto answer_line = [&]() -> core::Result<void> {
        std::string response;
        // Tested first because the text of such a line was dropped: the empty `line` would
        // otherwise pass for a blank one and get no answer. Its id went with it, so the error is
        // given none.
        if (oversized) {
            log::warn(ACP_SERVER_TARGET, "ACP server: invalid JSON: line longer than {} bytes", MAX_LINE_BYTES);
            response = rpc::dump(rpc::error(nullptr, rpc::PARSE_ERROR, "Parse error"));
        } else {
            if (!core::is_valid_utf8(line))
                return core::fail(acp_io_error("Failed to read from stdin: stream did not contain valid UTF-8"));
            const auto trimmed = core::utf8::trim(line);
            if (trimmed.empty()) return {};
            response = handle_line(trimmed);
        }
        response.push_back('\n');
        // Pushes out what the stream still buffers, so it precedes the response written directly
        // to the descriptor.
        if (std::fflush(out) != 0)
            return core::fail(acp_io_error(fmt::format("Failed to flush stdout: {}", std::strerror(errno))));
        return write_all(out_fd, response);
    };

    for (;;) {
        if (begin == end) {
            if (at_eof) break;
            ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return core::fail(acp_io_error(fmt::format("Failed to read from stdin: {}", std::strerror(errno))));
            if (n == 0) {
                // Nothing is left to consume at this point, so the next pass leaves the loop.
                at_eof = true;
                continue;
            }
            begin = 0;
            end = static_cast<std::size_t>(n);
        }
        const char* from = chunk.data() + begin;
        const char* newline = static_cast<const char*>(std::memchr(from, '\n', end - begin));
        // For "ab\ncd" the first pass takes 2 bytes and skips the line feed; the second takes "cd"
        // and, finding no line feed, goes on to read more.
        const std::size_t take = newline ? static_cast<std::size_t>(newline - from) : end - begin;
        if (!oversized) {
            // Checked before appending, so `line` never exceeds the limit; a line of exactly
            // MAX_LINE_BYTES, line feed not counted, is still accepted.
            if (line.size() + take > MAX_LINE_BYTES) {
                oversized = true;
                line.clear();
                // clear() alone keeps the capacity, which may have grown to megabytes.
                line.shrink_to_fit();
            } else {
                line.append(from, take);
            }
        }
        begin += take;
        if (!newline) continue;
        ++begin;  // the line feed
        if (auto answered = answer_line(); !answered) return answered;
        line.clear();
        oversized = false;
    }
    // The last line may end without a line feed and is still answered. The flag needs its own
    // test, since an oversized line leaves `line` empty.
    if (oversized || !line.empty())
        if (auto answered = answer_line(); !answered) return answered;
    log::info(ACP_SERVER_TARGET, "ACP server: stdin closed, shutting down");
    return {};
}

core::Result<void> run_acp_server(std::string version) {
    // A client that closes its end must surface as a write error, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(std::move(version));
    return server.serve(stdin, stdout);
}

}  // namespace vellomar::cli::acp
