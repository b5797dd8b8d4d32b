#include "core/wal_checkpoints.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vellomar::core::wal_checkpoints {

namespace {

std::int64_t page_size(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::int64_t size = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        size = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return size;
}

// One checkpoint of the file, on a connection of its own so that the store's stays free. Passive
// first: it copies what no reader still needs and waits for nobody, and the next commit starts
// the WAL over once it is all copied. A WAL file that a long reader let grow past the bound is
// then cut back to nothing if it can be right now; with no busy wait, it never holds the
// writers up for longer than the little the passive pass left to copy.
//
// A connection just opened has not read the file yet, so it does not know the file is in WAL
// mode, and a checkpoint through it copies nothing and still says it succeeded: one read of the
// header opens the WAL first. Without it every WAL grew to the bound, and then each commit past
// it ran the copy itself, syncs and all, on the thread serving a reply.
void checkpoint(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
        (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        std::error_code gone;
        const auto wal_bytes = std::filesystem::file_size(path + "-wal", gone);
        if (!gone && static_cast<std::int64_t>(wal_bytes) > WAL_BOUND_PAGES * page_size(db))
            (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close(db);
}

class Background {
public:
    void start() {
        std::lock_guard lock(mu_);
        on_ = true;
    }

    void stop() {
        std::thread running;
        {
            std::lock_guard lock(mu_);
            on_ = false;
            due_.clear();
            running = std::move(thread_);
        }
        wake_.notify_all();
        if (running.joinable()) running.join();
    }

    // False when the background is not taking checkpoints: the caller runs its own.
    bool offer(const char* path) {
        std::lock_guard lock(mu_);
        if (!on_) return false;
        if (std::find(due_.begin(), due_.end(), path) == due_.end()) due_.emplace_back(path);
        if (!thread_.joinable()) thread_ = std::thread([this] {
            // Its own name: a thread otherwise takes the name of the one that made it.
            ::pthread_setname_np(::pthread_self(), "vellomar-wal");
            run();
        });
        wake_.notify_one();
        return true;
    }

    std::uint64_t runs() {
        std::lock_guard lock(mu_);
        return runs_;
    }

    // A checkpoint the background is running holds the file's checkpoint lock, and a passive
    // one meanwhile returns at once having copied nothing.
    void wait_for_the_running_one() {
        std::unique_lock lock(mu_);
        done_.wait(lock, [this] { return !running_; });
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return !on_ || !due_.empty(); });
            if (!on_) return;
            auto path = std::move(due_.front());
            due_.erase(due_.begin());
            running_ = true;
            lock.unlock();
            checkpoint(path);
            lock.lock();
            running_ = false;
            ++runs_;
            done_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool on_ = false;
    bool running_ = false;
    std::vector<std::string> due_;  // the files waiting for a checkpoint, each once
    std::thread thread_;
    std::uint64_t runs_ = 0;
};

// Never destroyed: a connection may commit while the process's statics are being torn down.
Background& background() {
    static auto* const one = new Background;
    return *one;
}

int on_commit(void*, sqlite3* db, const char* name, int pages) {
    if (pages < WAL_CHECKPOINT_PAGES) return SQLITE_OK;
    const char* path = sqlite3_db_filename(db, name);
    if (pages < WAL_BOUND_PAGES && path && *path && background().offer(path)) return SQLITE_OK;
    // The background never waits on a lock, so this wait is short and cannot close a cycle.
    if (pages >= WAL_BOUND_PAGES) background().wait_for_the_running_one();
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

void start_background() { background().start(); }
void stop_background() { background().stop(); }
std::uint64_t background_runs() { return background().runs(); }

void watch(sqlite3* db, bool on) { (void)sqlite3_wal_hook(db, on ? on_commit : nullptr, nullptr); }

}  // namespace vellomar::core::wal_checkpoints
