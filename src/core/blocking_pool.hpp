// The process-wide pool for blocking work (SQLite, file scans, child-process waits, hashing) and
// the pool type behind it. Light on purpose: no Asio, so any file can hand work to the pool.
#pragma once

#include <functional>
#include <memory>

namespace vellomar::core {

// Move-only, as completion handlers are.
using BlockingJob = std::move_only_function<void()>;

// Starts its threads as work needs them, up to a bound: a job posted while no thread is idle
// starts one, else it wakes an idle one; beyond the bound jobs wait their turn. Threads never
// retire and idle ones sleep with no timed wake-up, so an idle process stays asleep.
class BlockingPool {
public:
    explicit BlockingPool(unsigned max_threads);
    // Joins the threads once the queued jobs have run. Only for pools whose jobs end (tests): the
    // process-wide pool is never destroyed.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job on a pool thread. A job that throws is logged and the thread goes on. Throws only
    // when no thread exists and none can be started (the job is then dropped).
    void post(BlockingJob job);

    unsigned max_threads() const { return max_threads_; }
    // Threads started so far, and those of them asleep waiting for work.
    unsigned thread_count() const;
    unsigned idle_count() const;

    struct State;

private:
    unsigned max_threads_;
    std::unique_ptr<State> state_;
};

// The process-wide pool: VELLOMAR_BLOCKING_THREADS threads at most when set, else
// max(64, 4 x usable CPUs). Made on first use, with no thread until the first job.
BlockingPool& blocking_pool();

// blocking_pool().post(job).
void post_blocking(BlockingJob job);

}  // namespace vellomar::core
