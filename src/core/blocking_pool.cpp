#include "core/blocking_pool.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vellomar::core {

namespace {

constexpr std::string_view POOL_TARGET = "vellomar_core::blocking_pool";

}  // namespace

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<BlockingJob> queue;
    // Threads started, and those of them asleep in `wake`.
    unsigned threads = 0;
    unsigned idle = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    static void run(BlockingJob& job) {
        try {
            job();
        } catch (const std::exception& e) {
            log::error(POOL_TARGET, "A blocking job failed: {}", e.what());
        } catch (...) {
            log::error(POOL_TARGET, "A blocking job failed");
        }
    }

    void work(std::unique_ptr<BlockingJob> first) {
        run(*first);
        first.reset();  // what it holds goes before the next job, outside the lock
        std::unique_lock lock(mu);
        for (;;) {
            if (!queue.empty()) {
                BlockingJob job = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                run(job);
                job = nullptr;
                lock.lock();
                continue;
            }
            if (stopping) return;
            ++idle;
            wake.wait(lock, [this] { return !queue.empty() || stopping; });
            --idle;
        }
    }
};

BlockingPool::BlockingPool(unsigned max_threads)
    : max_threads_(std::max(1u, max_threads)), state_(std::make_unique<State>()) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        workers = std::move(state_->workers);
    }
    state_->wake.notify_all();
    for (auto& t : workers) t.join();
}

unsigned BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

unsigned BlockingPool::idle_count() const {
    std::lock_guard lock(state_->mu);
    return state_->idle;
}

void BlockingPool::post(BlockingJob job) {
    auto& s = *state_;
    {
        std::unique_lock lock(s.mu);
        // Each queued job has a sleeper of its own to take it, or this one needs a thread.
        if (s.idle > s.queue.size() || s.threads >= max_threads_) {
            s.queue.push_back(std::move(job));
            const bool wake = s.idle >= s.queue.size();
            lock.unlock();
            if (wake) s.wake.notify_one();
            return;
        }
        ++s.threads;
    }
    // Started outside the lock: creating a thread takes long enough that other posters and
    // finishing threads should not wait for it. The new thread's first job is this one; it stays
    // ours until the thread exists, so a thread that cannot start loses no job. The thread takes
    // no signal: one started before a command set its handling up (a registry scan before the
    // interactive agent's interrupt guard) would otherwise take a Ctrl-C meant for the guard and
    // end the process with its child still running. Children started from it get a clean mask.
    auto first = std::make_unique<BlockingJob>(std::move(job));
    try {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        struct Restore {
            sigset_t* mask;
            ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
        } restore{&before};
        std::thread t([&s, f = first.get()] { s.work(std::unique_ptr<BlockingJob>(f)); });
        (void)first.release();
        std::lock_guard lock(s.mu);
        s.workers.push_back(std::move(t));
    } catch (const std::system_error& e) {
        std::unique_lock lock(s.mu);
        --s.threads;
        if (s.threads == 0) {
            log::error(POOL_TARGET, "Cannot start a blocking-pool thread: {}", e.what());
            throw;
        }
        log::warn(POOL_TARGET, "Cannot start another blocking-pool thread ({} running): {}", s.threads, e.what());
        s.queue.push_back(std::move(*first));
        const bool wake = s.idle >= s.queue.size();
        lock.unlock();
        if (wake) s.wake.notify_one();
    }
}

void post_blocking(BlockingJob job) { blocking_pool().post(std::move(job)); }

}  // namespace vellomar::core
