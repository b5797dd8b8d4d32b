// One-shot reminders: the records of `<home>/reminders.jsonl`, the operations that change the file
// under the exclusive lock on `<home>/reminders.lock`, and the time texts users write ("5m",
// "1h30m", an RFC 3339 instant). Writers live in two processes (the gateway's reminder scheduler
// and the MCP server's reminder tools); every change re-reads the file under the lock and replaces
// it whole by renaming a complete temp file, so readers without the lock never see half a file.
// The operations block; callers on I/O threads run them through core::on_blocking_pool.
#pragma once

#include "core/async.hpp"
#include "core/time.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::stores {

template <class T>
using ReminderResult = std::expected<T, std::string>;

enum class ReminderMode { Direct, AgentCallback };
enum class ReminderStatus { Pending, Delivered, Failed, Cancelled };

std::string_view mode_name(ReminderMode mode);
std::string_view status_name(ReminderStatus status);
std::optional<ReminderStatus> parse_status(std::string_view name);

// The owner of a stored line that names none; stands for the main agent.
inline constexpr std::string_view DEFAULT_AGENT = "default";

struct Reminder {
    std::string id;
    std::string agent_id{DEFAULT_AGENT};
    core::Timestamp trigger_at{};
    std::string channel;
    std::string chat_id;
    std::optional<std::string> message;
    std::optional<std::string> prompt;
    ReminderMode mode = ReminderMode::Direct;
    ReminderStatus status = ReminderStatus::Pending;
    std::optional<std::string> created_at;
    std::optional<std::string> error;
};

// One line of the file: compact JSON in the record's key order, `trigger_at` with "Z", the
// absent optional texts as null and `error` only when present. No line feed.
std::string to_line(const Reminder& r);
// None for a line that is not a whole valid record (bad JSON, a required key missing, a wrong
// type, a repeated key, an unknown mode or status).
std::optional<Reminder> parse_line(std::string_view line);

// The outcome of one delivery, written back by mutate_reminders_sync.
struct DeliveryResult {
    std::string id;
    ReminderStatus status = ReminderStatus::Delivered;
    std::optional<std::string> error;
};

// `appended`, or refused because the owner already had `pending` pending reminders.
struct AppendResult {
    bool appended = false;
    std::size_t pending = 0;
};

// The held lock; closing the descriptor releases it.
class ReminderLock {
public:
    explicit ReminderLock(int fd) : fd_(fd) {}
    ReminderLock(ReminderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ReminderLock& operator=(ReminderLock&&) = delete;
    ~ReminderLock();

private:
    int fd_;
};

std::filesystem::path reminders_path(const std::filesystem::path& home);
// Rung after every write of the file in this process, so the scheduler reads it at once.
const core::Doorbell& reminders_doorbell();

ReminderResult<ReminderLock> acquire_lock(const std::filesystem::path& home);

// Every valid record in file order; a missing or unreadable file is an empty list. Takes no lock.
std::vector<Reminder> load_reminders_sync(const std::filesystem::path& home);

// Rewrites the file from the records (the caller holds the lock). Lines of the current file that
// are not valid records are kept as they are, ahead of the records: a newer writer's format or a
// damaged line is never thrown away by a rewrite.
ReminderResult<void> save_reminders_sync(const std::filesystem::path& home, const std::vector<Reminder>& records);

// Writes the outcomes of deliveries. A reminder cancelled meanwhile stays cancelled.
ReminderResult<void> mutate_reminders_sync(const std::filesystem::path& home, const std::vector<DeliveryResult>& updates);

// Appends `r` unless its owner already has `max_pending` pending reminders.
ReminderResult<AppendResult> append_reminder_checked(const std::filesystem::path& home, const Reminder& r,
                                                     std::size_t max_pending);

// Cancels the first pending reminder of that id: true when cancelled, false when there is none.
// With a requester, another agent's reminder is refused.
ReminderResult<bool> cancel_reminder(const std::filesystem::path& home, std::string_view id,
                                     std::optional<std::string_view> requester);

// Removes the finished reminders whose `created_at` (or, when that is missing or unreadable,
// `trigger_at`) is not later than the cut-off; pending ones always stay. Returns how many went.
ReminderResult<std::size_t> run_gc(const std::filesystem::path& home, core::Timestamp cutoff);

// The current status of the first reminder of that id, read without the lock.
std::optional<ReminderStatus> current_status(const std::filesystem::path& home, std::string_view id);


// The instant a user's time text names: an RFC 3339 instant, the same with an offset without a
// colon (+0800), or a relative span of number-unit groups (s, m, h, d) added to `now`.
ReminderResult<core::Timestamp> parse_time_spec(std::string_view text, core::Timestamp now);
ReminderResult<core::Timestamp> parse_time_spec(std::string_view text);

}  // namespace vellomar::stores
