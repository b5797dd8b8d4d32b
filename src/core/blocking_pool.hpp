// The process-wide pool for blocking work (SQLite, file scans, child-process waits, hashing) and
// the pool type behind it. Light on purpose: no Asio, so any file can hand work to the pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vellomar::core {

// Move-only, as completion handlers are.
using BlockingJob = std::move_only_function<void()>;

// Starts its threads as work needs them, up to a bound: a job posted while no thread is idle
// wakes the idle one that went idle last, else starts one while fewer than `prompt_threads`
// run; past those, a thread more starts only for a job that has waited GROWTH_WAIT for one, at
// most one each GROWTH_WAIT, so a burst of short jobs is served by the threads there are, while
// work held up behind a slow write (or waiting for other queued work) still gets threads up to
// the bound. A thread idle for `retire_after` leaves (and with it what its allocator cache
// holds), so after a burst the pool shrinks back to what the load needs, and an idle process
// ends with no pool thread and no timed wake-up.
class BlockingPool {
public:
    enum class Priority {
        Normal,
        // Ten nice levels below the process (at most 19): the pool's threads get about a tenth of
        // the CPU a usual thread gets beside them, so a request that wakes takes it from them, yet
        // they still move on a machine kept busy by other processes (SCHED_IDLE would all but stop
        // them there). An unprivileged thread cannot be given its priority back, so only a pool
        // that is ended once its work is over may have it; a thread that its work asks of any pool
        // is made by a helper at the usual priority, since a thread takes the priority of the
        // thread that makes it.
        Low,
    };
    // Short: a burst (work blocked behind a slow disk write) grows the pool to its bound, and
    // starting a thread again costs tens of microseconds against the memory an idle one keeps.
    static constexpr std::chrono::milliseconds RETIRE_AFTER{2'000};
    // Against the tens of microseconds most jobs take: a job that waits this long is held up
    // behind jobs that block, and only another thread gets it going.
    static constexpr std::chrono::milliseconds GROWTH_WAIT{2};
    // `prompt_threads` 0 (or past the bound) starts every thread at once. A low-priority pool
    // always does: the thread that would start the others later runs at the priority of the
    // one that made it.
    explicit BlockingPool(unsigned max_threads, Priority priority = Priority::Normal,
                          std::chrono::milliseconds retire_after = RETIRE_AFTER, unsigned prompt_threads = 0);
    // Joins the threads once the queued jobs have run. Only for pools whose jobs end (tests): the
    // process-wide pool is never destroyed.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job on a pool thread. A job that throws is logged and the thread goes on. Throws only
    // when no thread exists and none can be started (the job is then dropped).
    void post(BlockingJob job);

    // Lets the threads go once they have run what is queued; a job posted from then on runs on
    // the process-wide pool instead.
    void end();

    unsigned max_threads() const { return max_threads_; }
    // Threads running (started and not let go), and those of them asleep waiting for work.
    unsigned thread_count() const;
    unsigned idle_count() const;

    struct State;

private:
    // Whether the thread started; `first` null starts one that takes the queue's work.
    bool start_thread(std::unique_ptr<BlockingJob> first, bool may_throw);
    void start_grower();

    unsigned max_threads_;
    unsigned prompt_threads_;
    Priority priority_;
    std::chrono::milliseconds retire_after_;
    std::unique_ptr<State> state_;
};

// The process-wide pool: VELLOMAR_BLOCKING_THREADS threads at most when set, else
// max(64, 4 x usable CPUs), of which max(4, 2 x usable CPUs) start at once. Made on first use,
// with no thread until the first job.
BlockingPool& blocking_pool();

// blocking_pool().post(job).
void post_blocking(BlockingJob job);

// The gateway start's own work once its first requests can be answered (stores and files that
// only later steps take): low priority, so that requests are answered first on a small machine,
// at most two threads per usable CPU (16 at the most), ended by `end_start_pool` once the start
// is over.
BlockingPool& start_pool();
void end_start_pool();

// Posts to the pool whose thread calls it (the start pool's work fans out on the start pool), else
// to the process-wide pool.
void post_beside(BlockingJob job);

}  // namespace vellomar::core
