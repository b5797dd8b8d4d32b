/*
 * Picks the background work that follows a reply and runs it with a limit on how much runs at
 * once. submit_after_reply walks a table of rows and hands the tasks that apply to
 * AfterReplyTasks, which starts them or keeps them in a first-in, first-out queue. Its pending_
 * counts waiting and running tasks together; room holds turns back by it and drain waits for it to
 * reach zero. MemoryEngines keeps opened memory engines by path and reuses one only while the same
 * file is still there.
 */
#include "gateway/channel_reply/after_reply.hpp"

#include "core/async.hpp"
#include "gateway/channel_reply/task_rows.hpp"
#include "core/log.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include <sys/stat.h>

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::string_view AFTER_REPLY_TARGET = "vellomar_gateway::channel_reply";

bool always(const AfterReplyInput&) { return true; }
bool first_message(const AfterReplyInput& in) { return !in.history_flag; }
// The length is in bytes, so text with multi-byte characters gets there with fewer characters.
bool teaches_key_facts(const AfterReplyInput& in) { return in.memory_db && in.reply.size() >= KEY_FACT_MIN_REPLY_BYTES; }
// make_wiki_ingest_task calls the member without checking it, so this test has to come first.
bool has_wiki_ingest(const AfterReplyInput& in) { return static_cast<bool>(in.wiki_ingest); }
bool has_learning(const AfterReplyInput& in) { return static_cast<bool>(in.learning); }

// The closure shares ownership of the input, which therefore outlives the turn while the task
// waits in the queue.
AfterReplyTasks::Task make_wiki_ingest_task(std::shared_ptr<const AfterReplyInput> input) {
    return [input] { return input->wiki_ingest(input); };
}

AfterReplyTasks::Task make_learning_task(std::shared_ptr<const AfterReplyInput> input) {
    return [input] { return input->learning(input); };
}

}  // namespace

// Row order is submission order, so it decides who gets a free slot first.
const std::array<AfterReplyRow, 6> AFTER_REPLY_ROWS = {{
    {"learning trajectory", always, make_trajectory_task},
    {"pinned instructions", first_message, make_pinned_task},
    {"key facts", teaches_key_facts, make_key_fact_task},
    {"wiki ingest", has_wiki_ingest, make_wiki_ingest_task},
    {"prediction learning", has_learning, make_learning_task},
    {"session compression", always, make_compression_task},
}};

std::size_t submit_after_reply(AfterReplyTasks& tasks, const boost::asio::any_io_executor& ex,
                               std::shared_ptr<const AfterReplyInput> input) {
    std::size_t queued = 0;
    for (const auto& row : AFTER_REPLY_ROWS) {
        // make is tested before applies, so a row left empty is skipped without calling its null
        // predicate.
        if (!row.make || !row.applies(*input)) continue;
        tasks.submit(ex, std::string(row.name), row.make(input));
        ++queued;
    }
    return queued;
}

namespace {

std::expected<std::shared_ptr<memory::SqliteMemoryEngine>, std::string> open_engine(const std::filesystem::path& path) {
    auto opened = memory::SqliteMemoryEngine::open(path);
    if (!opened) return std::unexpected(opened.error().to_string());
    return std::move(*opened);
}

}  // namespace

namespace {

// What is at the path itself, a link not followed.
struct PathEntry {
    bool exists = false;
    bool regular = false;
    // An inode number is unique only within its device, so a file is identified by both.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

PathEntry entry_at(const std::filesystem::path& path) {
    struct stat st{};
    // Every lstat failure, not just a missing file, is reported as nothing there.
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string refuse_memory_file(const std::filesystem::path& path, std::string_view why) {
    log::warn(AFTER_REPLY_TARGET, "Memory file {} {}: not opened", path.string(), why);
    return fmt::format("memory file {} {}", path.string(), why);
}

}  // namespace

std::expected<std::shared_ptr<memory::SqliteMemoryEngine>, std::string> MemoryEngines::get(
    const std::filesystem::path& path) {
    // Held across the open as well, so two callers cannot open the same path twice.
    std::lock_guard lock(mu_);
    // A link (or anything but a plain file) where the memory file should be is never opened
    // through: the agent's program or another user could point it at a file of their choosing.
    const auto before = entry_at(path);
    if (before.exists && !before.regular) {
        // Only the cache's reference goes; callers that still hold the engine keep it alive.
        engines_.erase(path);
        return std::unexpected(refuse_memory_file(path, "is a link or not a regular file"));
    }
    auto found = engines_.find(path);
    if (found != engines_.end()) {
        // If inode 100 was cached and the path now holds inode 101, the entry is dropped and the
        // file opened anew.
        if (before.exists && before.device == found->second.device && before.inode == found->second.inode)
            return found->second.engine;
        engines_.erase(found);
    }
    auto opened = open_engine(path);
    if (!opened) return opened;
    // What is at the path now must be the file the open found there (or made): a file swapped
    // for a link, or for another file, while it opened is refused.
    const auto made = entry_at(path);
    if (!made.exists || !made.regular || (before.exists && (made.device != before.device || made.inode != before.inode)))
        return std::unexpected(refuse_memory_file(path, "was replaced while it opened"));
    // The identity stored is the one read after the open: for a file the open created, the earlier
    // one is all zeros and would never match.
    return engines_.insert_or_assign(path, Open{std::move(*opened), made.device, made.inode}).first->second.engine;
}

std::expected<std::shared_ptr<memory::SqliteMemoryEngine>, std::string> open_memory_engine(
    MemoryEngines* engines, const std::filesystem::path& path) {
    if (engines) return engines->get(path);
    if (const auto at = entry_at(path); at.exists && !at.regular)
        return std::unexpected(refuse_memory_file(path, "is a link or not a regular file"));
    return open_engine(path);
}

std::shared_ptr<AfterReplyTasks> AfterReplyTasks::create(std::size_t concurrency, std::stop_token stop, std::size_t backlog) {
    // start calls shared_from_this, which needs the object to be owned by a shared_ptr.
    return std::shared_ptr<AfterReplyTasks>(new AfterReplyTasks(concurrency, std::move(stop), backlog));
}

// With a backlog of 4, a turn waits at 4 pending tasks and passes at 3. A stop also ends the wait,
// so returning does not prove there is room.
boost::asio::awaitable<void> AfterReplyTasks::room(std::stop_token turn) const {
    // Only a gateway whose turns outrun their background work gets here, so a short poll costs
    // nothing the rest of the time.
    while (pending_.load() >= backlog_ && !turn.stop_requested() && !stop_.stop_requested())
        co_await core::sleep_for(std::chrono::milliseconds(10), stop_);
}

void AfterReplyTasks::submit(const boost::asio::any_io_executor& ex, std::string name, Task task) {
    // Counted before it is queued or started, so drain sees the task in either state.
    pending_.fetch_add(1);
    Queued job{ex, std::move(name), std::move(task)};
    {
        std::lock_guard lock(mu_);
        if (running_ >= concurrency_) {
            waiting_.push_back(std::move(job));
            return;
        }
        ++running_;
    }
    // Started after mu_ is released, since a task that ends quickly calls finished, which locks it
    // again.
    start(std::move(job));
}

std::size_t AfterReplyTasks::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void AfterReplyTasks::start(Queued job) {
    auto body = [self = shared_from_this(), name = std::move(job.name), task = std::move(job.task)]() -> boost::asio::awaitable<void> {
        try {
            co_await task();
        } catch (const std::exception& e) {
            // A failure stops here so that finished still runs; otherwise the slot would stay
            // taken and drain would not end.
            log::warn(AFTER_REPLY_TARGET, "After-reply task {} failed: {}", name, e.what());
        }
        self->finished();
    };
    boost::asio::co_spawn(job.ex, std::move(body), boost::asio::detached);
}

void AfterReplyTasks::finished() {
    std::optional<Queued> next;
    {
        std::lock_guard lock(mu_);
        // A waiting task inherits the slot, so running_ drops only when the queue is empty. With 2
        // running and 3 waiting, one finish leaves 2 running and 2 waiting.
        if (waiting_.empty()) {
            --running_;
        } else {
            next.emplace(std::move(waiting_.front()));
            waiting_.pop_front();
        }
    }
    pending_.fetch_sub(1);
    if (next) start(std::move(*next));
}

// Waits for the stop first, then for the tasks, which are not cancelled and must end by
// themselves. The second loop sleeps on an empty token because the requested stop would no longer
// let it pause.
boost::asio::awaitable<void> AfterReplyTasks::drain(std::stop_token stop) {
    while (!stop.stop_requested()) co_await core::sleep_for(std::chrono::hours(1), stop);
    while (pending_.load() > 0) co_await core::sleep_for(std::chrono::milliseconds(10), std::stop_token{});
}

}  // namespace vellomar::gateway::channel_reply
