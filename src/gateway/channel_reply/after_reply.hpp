// The background work a reply turn leaves behind (key facts, learning trajectory, pinned
// instructions, wiki ingest, session compression): one executor per gateway that runs at most
// a few tasks at once, so a burst of replies cannot start a burst of `claude` children, and
// queues the rest rather than dropping them. The gateway's stop waits for it (bounded).
#pragma once

#include "gateway/model/call_options.hpp"
#include "gateway/skill_lifecycle/compression.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {
class SqliteMemoryEngine;
}
namespace vellomar::memory::wiki {
class CitationTracker;
}

namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::gateway::learning {
class SkillLifecycle;
class LearningAudit;
}  // namespace vellomar::gateway::learning

namespace vellomar::gateway::channel_reply {

class AfterReplyTasks : public std::enable_shared_from_this<AfterReplyTasks> {
public:
    using Task = std::function<boost::asio::awaitable<void>()>;
    static constexpr std::size_t DEFAULT_CONCURRENCY = 4;
    // Tasks queued or running past which a new turn waits for room (some 400 turns' work): a
    // burst of new chats fits, a stream of turns faster than their work is not kept in memory.
    static constexpr std::size_t DEFAULT_BACKLOG = 2048;

    // `stop`: the gateway's stop, which the tasks' model calls end with (CallOptions::stop).
    static std::shared_ptr<AfterReplyTasks> create(std::size_t concurrency = DEFAULT_CONCURRENCY, std::stop_token stop = {},
                                                   std::size_t backlog = DEFAULT_BACKLOG);
    const std::stop_token& stop() const { return stop_; }

    // Runs the task on `ex` as soon as fewer than `concurrency` tasks run; never drops it. A
    // task that throws is logged and counted as done.
    void submit(const boost::asio::any_io_executor& ex, std::string name, Task task);

    // Submitted and not yet finished.
    std::size_t pending() const { return pending_.load(); }
    // Returns once fewer than the backlog's tasks are pending, or at once when `turn` or the
    // gateway's stop is requested. A turn waits here before it starts work that queues more.
    boost::asio::awaitable<void> room(std::stop_token turn) const;
    std::size_t running() const;

    // Returns once `stop` is requested and every submitted task has finished: the gateway
    // registers this as a loop, so its stop waits for the tasks within its drain limit.
    boost::asio::awaitable<void> drain(std::stop_token stop);

private:
    AfterReplyTasks(std::size_t concurrency, std::stop_token stop, std::size_t backlog)
        : concurrency_(concurrency == 0 ? 1 : concurrency), backlog_(backlog == 0 ? 1 : backlog), stop_(std::move(stop)) {}
    struct Queued {
        boost::asio::any_io_executor ex;
        std::string name;
        Task task;
    };
    void start(Queued job);
    void finished();

    const std::size_t concurrency_;
    const std::size_t backlog_;
    const std::stop_token stop_;
    mutable std::mutex mu_;
    std::size_t running_ = 0;
    std::deque<Queued> waiting_;
    std::atomic<std::size_t> pending_{0};
};

// The memory engines the turns and their background work share, one per file for the process's
// life, each opened on first use. An open applies the schema and rebuilds the key-fact index,
// and closing a file's last connection copies its WAL back with syncs: opened for each reply's
// episodic note, that cost far more than the note itself.
class MemoryEngines {
public:
    // The open's error while the file cannot be opened; the next call tries again.
    // A file removed or replaced since (an agent deleted and made again) is opened anew.
    std::expected<std::shared_ptr<memory::SqliteMemoryEngine>, std::string> get(const std::filesystem::path& path);

private:
    struct Open {
        std::shared_ptr<memory::SqliteMemoryEngine> engine;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    std::mutex mu_;
    std::map<std::filesystem::path, Open> engines_;
};

// Through `engines` when given, else a connection of its own for the caller's use (blocking).
std::expected<std::shared_ptr<memory::SqliteMemoryEngine>, std::string> open_memory_engine(
    MemoryEngines* engines, const std::filesystem::path& path);

// What a finished turn hands to its background work.
struct AfterReplyInput {
    std::string turn_id;
    std::string session_id;
    std::string user_id;
    std::string agent_id;
    std::string model;
    std::string text;                 // the message as received
    std::string stored_user_content;  // as the session keeps it
    std::string reply;
    std::filesystem::path home;
    std::optional<std::filesystem::path> agent_dir;
    std::optional<std::filesystem::path> memory_db;
    // Where memory_db and the agents' own memory files are opened; none: each use opens its own.
    std::shared_ptr<MemoryEngines> memory_engines;
    bool history_flag = false;
    std::shared_ptr<chat::SessionManager> sessions;
    // How the tasks' model calls run: the turn's own options (its runner context).
    model::CallOptions run_options;
    // The wiki ingest of the finished turn, which lives above this library; none: not queued.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const AfterReplyInput>)> wiki_ingest;
    // The prediction and learning pass, given by the gateway; none: not queued.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const AfterReplyInput>)> learning;
    // The skills this turn's prompt was built from, and the stores the learning pass updates.
    std::vector<skill_lifecycle::CompressedSkill> turn_skills;
    std::shared_ptr<gateway::learning::SkillLifecycle> skill_learning;
    std::shared_ptr<gateway::learning::LearningAudit> learning_audit;
    // Where the turn's wiki citations wait for its learning pass.
    std::shared_ptr<memory::wiki::CitationTracker> citations;
};

// One kind of background work, in the order they are queued: the learning trajectory, the
// pinned instructions of a first message, key facts of a long enough reply, the wiki ingest,
// then the session compression. A row without `make` is not part of this build yet.
struct AfterReplyRow {
    std::string_view name;
    bool (*applies)(const AfterReplyInput& input);
    AfterReplyTasks::Task (*make)(std::shared_ptr<const AfterReplyInput> input);
};

extern const std::array<AfterReplyRow, 6> AFTER_REPLY_ROWS;

// Replies shorter than this teach no key facts.
inline constexpr std::size_t KEY_FACT_MIN_REPLY_BYTES = 101;

// Queues the rows that apply and are built; gives how many were queued.
std::size_t submit_after_reply(AfterReplyTasks& tasks, const boost::asio::any_io_executor& ex,
                               std::shared_ptr<const AfterReplyInput> input);

}  // namespace vellomar::gateway::channel_reply
