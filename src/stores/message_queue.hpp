// <home>/message_queue.db: the rows through which agents hand each other work outside the bus
// file, with their answers, and the delegation callbacks that say which chat an answer goes to.
// Each process keeps one MessageQueue: the gateway opens it (making the tables) and hands it to
// the dispatcher, the forwarding and the autopilot; the MCP server and the `reforward` command
// attach to the file as the gateway made it.
// Methods are blocking; async callers go through core::on_blocking_pool.
#pragma once

#include "core/time.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {
class SqliteStore;
class Db;
}  // namespace vellomar::core

namespace vellomar::stores {

inline constexpr std::string_view QUEUE_FILE = "message_queue.db";

template <class T>
using QueueResult = std::expected<T, std::string>;

// What every timestamp of the file is taken from; tests pass their own.
using Clock = std::function<core::Timestamp()>;
std::string rfc3339_of(core::Timestamp t);

enum class MessageStatus : std::uint8_t { Pending, Acked, Processing, Done, Failed };
std::string_view status_text(MessageStatus s);
// The exact lower-case texts; anything else reads as Pending.
MessageStatus status_from_text(std::string_view text);

struct QueueMessage {
    std::string id, sender, target, payload;
    MessageStatus status = MessageStatus::Pending;
    std::int32_t retry_count = 0;
    std::int32_t delegation_depth = 0;
    std::optional<std::string> origin_agent, sender_agent, error, response;
    std::string created_at;
    std::optional<std::string> acked_at, completed_at, reply_channel, turn_id, session_id;
};

// One row of delegation_callbacks.
struct DelegationCallback {
    std::string message_id, agent_id, channel_type, channel_id;
    std::optional<std::string> thread_id;
    std::int64_t retry_count = 0;
};

// The chat a reply-channel text names when a callback is registered for it: at least two parts
// and one of the six chat services; "<type>:thread:<id>" names the thread as the channel.
std::optional<DelegationCallback> callback_target_of(std::string_view reply_channel);

inline constexpr std::int64_t MAX_CALLBACKS_PER_AGENT = 100;

// A message delegated with send_to_agent: the queue row and, for a turn that answers a chat,
// its callback.
struct DelegatedMessage {
    std::string id, sender, target, payload, origin, created_at;
    std::uint8_t depth = 0;
    std::optional<std::string> reply_channel, turn_id, session_id;
};

// What `reforward` reads of a message, and whether it took the callback.
struct ReclaimedMessage {
    bool found = false;  // false: no such row, or the file could not be read
    std::string status, target, response, sender;
    std::optional<std::string> reply_channel;
    std::optional<DelegationCallback> callback;  // the row that was there
    std::string error;                           // set when taking the callback failed
};

class MessageQueue {
public:
    // The gateway's queue: the tables are made and an older file gains the newer columns.
    static QueueResult<std::shared_ptr<MessageQueue>> open(const std::filesystem::path& home, Clock clock = {});
    // Another process's connection to the gateway's file (the MCP server, `reforward`): nothing
    // is made or migrated, so a home whose gateway never ran takes no message.
    static QueueResult<std::shared_ptr<MessageQueue>> attach(const std::filesystem::path& home, Clock clock = {});
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    const std::filesystem::path& path() const { return path_; }
    core::Timestamp now() const { return clock_(); }

    QueueResult<void> enqueue(const QueueMessage& m);
    // Oldest created_at first; rows that do not read are skipped with a warning.
    QueueResult<std::vector<QueueMessage>> pending_messages(std::size_t limit);
    // Acked rows whose acked_at is more than `age_secs` before now.
    QueueResult<std::vector<QueueMessage>> stale_messages(std::int64_t age_secs);
    QueueResult<void> ack(std::string_view id);
    QueueResult<void> complete(std::string_view id, std::string_view response);
    QueueResult<void> fail(std::string_view id, std::string_view error);
    QueueResult<void> reset_to_pending(std::string_view id);

    // The queue row and, when the reply channel names a chat, its callback, in one immediate
    // transaction: the callback exists only for a queued message, and the per-agent count cannot
    // be raced past. False when no row was written (a duplicate id, a file whose table the
    // gateway has not created yet).
    bool queue_delegated(const DelegatedMessage& m);
    // A wake-up turn of the heartbeat scheduler.
    QueueResult<void> queue_heartbeat(std::string_view id, std::string_view target, std::string_view payload,
                                      std::string_view created_at);

    // Deletes the callback and answers it, so that of several callers only one gets it.
    std::optional<DelegationCallback> take_callback(std::string_view message_id);
    // Puts a callback back with a new retry count; an existing row is left alone. Errors are ignored.
    void reinsert_callback(const DelegationCallback& cb, std::string_view created_at);
    // Deletes callbacks created before `cutoff`; the number deleted, none on any error.
    std::optional<std::int64_t> delete_callbacks_before(std::string_view cutoff);
    // Whether the message has a callback row; false on any error.
    bool has_callback(std::string_view message_id);
    // The non-empty origin_agent of a message.
    std::optional<std::string> origin_agent(std::string_view message_id);
    // Reads a message and its callback and, when `take` and the message is done with an answer,
    // deletes that callback, all in one immediate transaction, so a dispatcher forward of the same
    // message cannot slip in between.
    ReclaimedMessage reclaim(std::string_view id, bool take);
    // Callbacks put back after a failed forward, oldest first; read errors give none.
    std::vector<DelegationCallback> retried_callbacks();
    // The stored answer of a done row and the agent that gave it.
    struct StoredAnswer {
        std::string responder, text;
    };
    std::optional<StoredAnswer> done_answer(std::string_view id);

    // For readers that open the file for one look instead of keeping a queue (the heartbeat's
    // board look, the MCP tools' answer search).
    // Queues a heartbeat wake-up for `target` unless a row whose payload holds `marker` was
    // created after `since`; the check and the insert are one immediate transaction, so two
    // overlapping looks queue one row. The marker is a plain substring, never a LIKE pattern.
    // False when an earlier one was found.
    static QueueResult<bool> queue_wake_up_once_in(core::Db& db, std::string_view target, std::string_view marker,
                                                   std::string_view payload, core::Timestamp now, core::Timestamp since);
    // The newest answered rows for `target`, at most `limit`: when each was created, the first
    // 500 characters of its answer and the answer's whole length in characters. Unreadable rows
    // are skipped; a failed read gives what was read before it.
    struct DoneResponse {
        std::string created_at, head;
        std::uint64_t length = 0;
    };
    static std::vector<DoneResponse> done_responses_in(core::Db& db, std::string_view target, std::int64_t limit);

private:
    MessageQueue(std::filesystem::path path, std::unique_ptr<core::SqliteStore> store, Clock clock);
    QueueResult<std::vector<QueueMessage>> read_rows(std::string_view sql, std::string_view bound, std::int64_t limit,
                                                     std::string_view what, std::string_view skip_log);
    QueueResult<void> update(std::string_view what, std::string_view sql, std::initializer_list<std::string_view> values);

    std::filesystem::path path_;
    std::unique_ptr<core::SqliteStore> store_;
    Clock clock_;
};

}  // namespace vellomar::stores
