#include "core/blocking_pool.hpp"
#include "core/blocking_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace vellomar::core;
using namespace std::chrono_literals;

namespace {

// For the tests that count threads: an idle one stays as long as any test runs.
constexpr auto KEEP_IDLE = std::chrono::hours(1);

// Polls a condition with a limit no loaded machine reaches.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Jobs that hold their thread until the test opens the gate. Declared before the pool, so the
// pool's threads are joined while it still exists.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};

    void pass() {
        ++waiting;
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// Makes `count` threads of `pool` and lets them go idle.
void make_idle_threads(BlockingPool& pool, Gate& gate, int count) {
    for (int i = 0; i < count; ++i) pool.post([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == count; }));
    gate.release();
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == static_cast<unsigned>(count); }));
}

}  // namespace

TEST(OnDemandPool, JobsPostedFromManyThreadsEachRunExactlyOnce) {
    constexpr int POSTERS = 8;
    constexpr int JOBS_EACH = 500;
    std::vector<std::atomic<int>> runs(POSTERS * JOBS_EACH);
    std::atomic<int> done{0};
    {
        BlockingPool pool(4, BlockingPool::Priority::Normal, KEEP_IDLE);
        std::vector<std::thread> posters;
        for (int p = 0; p < POSTERS; ++p) {
            posters.emplace_back([&, p] {
                for (int j = 0; j < JOBS_EACH; ++j) {
                    // Move-only, as a completion handler is.
                    auto slot = std::make_unique<int>(p * JOBS_EACH + j);
                    pool.post([&, slot = std::move(slot)] {
                        ++runs[*slot];
                        ++done;
                    });
                }
            });
        }
        for (auto& t : posters) t.join();
        ASSERT_TRUE(eventually([&] { return done.load() == POSTERS * JOBS_EACH; }));
        EXPECT_LE(pool.thread_count(), 4u);
        EXPECT_GE(pool.thread_count(), 1u);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
}

TEST(OnDemandPool, AJobThatBlocksGetsASecondThreadStartedForTheNext) {
    Gate gate;
    BlockingPool pool(8, BlockingPool::Priority::Normal, KEEP_IDLE);
    EXPECT_EQ(pool.thread_count(), 0u);  // nothing is started before the first job
    pool.post([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 1; }));
    std::atomic<bool> second{false};
    pool.post([&] { second = true; });
    EXPECT_TRUE(eventually([&] { return second.load(); }));
    EXPECT_EQ(pool.thread_count(), 2u);
    gate.release();
}

TEST(OnDemandPool, StartsNoMoreThreadsThanItsBoundAndQueuesTheRest) {
    Gate gate;
    std::atomic<int> later{0};
    BlockingPool pool(3, BlockingPool::Priority::Normal, KEEP_IDLE);
    for (int i = 0; i < 3; ++i) pool.post([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 3; }));
    // A job that throws does not cost its thread.
    pool.post([] { throw std::runtime_error("a failing job"); });
    for (int i = 0; i < 5; ++i) pool.post([&] { ++later; });
    EXPECT_EQ(pool.thread_count(), 3u);
    EXPECT_EQ(later.load(), 0);  // every thread is held: they wait their turn
    gate.release();
    EXPECT_TRUE(eventually([&] { return later.load() == 5; }));
    EXPECT_EQ(pool.thread_count(), 3u);
    EXPECT_TRUE(eventually([&] { return pool.idle_count() == 3; }));
}

TEST(OnDemandPool, IdleThreadsAreReusedInsteadOfNewOnesStarted) {
    Gate gate;
    Gate wide;
    BlockingPool pool(16, BlockingPool::Priority::Normal, KEEP_IDLE);
    ASSERT_NO_FATAL_FAILURE(make_idle_threads(pool, gate, 4));
    ASSERT_EQ(pool.thread_count(), 4u);

    for (int i = 0; i < 50; ++i) {
        std::atomic<bool> ran{false};
        pool.post([&] { ran = true; });
        ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle_count() == 4; })) << "job " << i;
    }
    EXPECT_EQ(pool.thread_count(), 4u);

    // A burst wider than the idle threads starts only what the burst lacks.
    for (int i = 0; i < 6; ++i) pool.post([&] { wide.pass(); });
    ASSERT_TRUE(eventually([&] { return wide.waiting.load() == 6; }));
    EXPECT_EQ(pool.thread_count(), 6u);
    wide.release();
}

TEST(OnDemandPool, TheThreadThatWentIdleLastTakesTheNextJob) {
    Gate gate;
    BlockingPool pool(8, BlockingPool::Priority::Normal, KEEP_IDLE);
    ASSERT_NO_FATAL_FAILURE(make_idle_threads(pool, gate, 4));
    std::mutex mu;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        pool.post([&] {
            std::lock_guard lock(mu);
            ran_on.push_back(std::this_thread::get_id());
            ran = true;
        });
        ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle_count() == 4; })) << "job " << i;
    }
    EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), ran_on.front()), 20) << "one warm thread serves a steady trickle";
}

TEST(OnDemandPool, IdleThreadsRetireAndLaterWorkStartsThreadsAgain) {
    Gate gate;
    std::atomic<int> later{0};
    BlockingPool pool(4, BlockingPool::Priority::Normal, 20ms);
    for (int i = 0; i < 4; ++i) pool.post([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 4; }));
    EXPECT_EQ(pool.thread_count(), 4u) << "a thread that is busy does not retire";
    gate.release();
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 10; ++i) pool.post([&] { ++later; });
        ASSERT_TRUE(eventually([&] { return later.load() == 10 * round; })) << "round " << round;
        ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "round " << round;
    }
}

// Past its prompt threads, work that waits still gets threads up to the bound, one each
// GROWTH_WAIT: six jobs that each wait until all six run (as jobs waiting on queued work do) all
// get going on a pool that starts two at once, and more work than the bound waits its turn.
TEST(OnDemandPool, PastThePromptThreadsWorkThatWaitsGetsAThreadEachGrowthWait) {
    Gate gate;
    std::atomic<int> later{0};
    BlockingPool pool(6, BlockingPool::Priority::Normal, KEEP_IDLE, 2);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) pool.post([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 6; })) << "work waiting on queued work was stranded";
    // Four threads past the prompt two, none before its job had waited and a growth wait apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * BlockingPool::GROWTH_WAIT);
    EXPECT_EQ(pool.thread_count(), 6u);
    for (int i = 0; i < 3; ++i) pool.post([&] { ++later; });
    std::this_thread::sleep_for(10 * BlockingPool::GROWTH_WAIT);
    EXPECT_EQ(pool.thread_count(), 6u);
    EXPECT_EQ(later.load(), 0);
    gate.release();
    EXPECT_TRUE(eventually([&] { return later.load() == 3; }));
    EXPECT_TRUE(eventually([&] { return pool.idle_count() == 6; }));
}

// The thread that starts threads for waiting work leaves with the pool, whether the pool is
// destroyed with work still queued or ended.
TEST(OnDemandPool, APoolThatGrewForWaitingWorkEndsAndRunsWhatWasQueued) {
    std::atomic<int> ran{0};
    {
        Gate gate;
        BlockingPool pool(4, BlockingPool::Priority::Normal, KEEP_IDLE, 1);
        for (int i = 0; i < 4; ++i) pool.post([&] { gate.pass(); });
        ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 4; }));
        for (int i = 0; i < 20; ++i) pool.post([&] { ++ran; });
        gate.release();
    }
    EXPECT_EQ(ran.load(), 20);
    Gate gate;
    auto pool = std::make_unique<BlockingPool>(4, BlockingPool::Priority::Normal, KEEP_IDLE, 1);
    for (int i = 0; i < 2; ++i) pool->post([&] { gate.pass(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 2; }));
    pool->end();
    gate.release();
    pool.reset();
}

// Every pool thread inside a nested parallel run, each with its helper still queued: the runs end,
// since a caller does the items itself and never waits for a helper that has not started.
TEST(RunInParallel, NestedRunsThatFillEveryPoolThreadEnd) {
    const std::size_t outer = vellomar::core::blocking_pool().max_threads() + 8;
    auto sum = std::make_shared<std::atomic<std::size_t>>(0);
    auto finished = std::make_shared<std::promise<void>>();
    auto ended = finished->get_future();
    std::thread([outer, sum, finished] {
        vellomar::core::run_in_parallel(outer, outer, [&](std::size_t) {
            vellomar::core::run_in_parallel(2, 2, [&](std::size_t j) { sum->fetch_add(j + 1); });
        });
        finished->set_value();
    }).detach();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the nested runs deadlocked";
    EXPECT_EQ(sum->load(), outer * 3);
}

namespace {

// The calling thread's nice level.
int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// A low-priority pool's thread's nice level, seen from a thread at `usual`.
int low(int usual) { return std::min(usual + 10, 19); }

// The nice levels of the threads that ran a job, as the jobs saw them.
struct Seen {
    std::mutex mu;
    std::vector<int> levels;
    void note() {
        std::lock_guard lock(mu);
        levels.push_back(nice_of_this_thread());
    }
    std::vector<int> taken() {
        std::lock_guard lock(mu);
        return levels;
    }
};

}  // namespace

// The start's work after the sign-in runs at low priority, so that requests come first; the
// threads that fan its work out must be the same kind, and once ended the pool leaves nothing
// behind at low priority (an unprivileged thread could never be given its priority back).
TEST(LowPriorityPool, RunsItsWorkAndItsFanOutAtLowPriorityAndAfterItsEndOnTheProcessPool) {
    const int usual = nice_of_this_thread();
    auto seen = std::make_shared<Seen>();
    std::promise<void> done;
    auto over = done.get_future();
    std::promise<int> after;
    auto nice_after = after.get_future();
    {
        BlockingPool pool(4, BlockingPool::Priority::Low);
        pool.post([seen, &done] {
            seen->note();
            run_in_parallel(3, 3, [&](std::size_t) { seen->note(); });
            done.set_value();
        });
        ASSERT_EQ(over.wait_for(60s), std::future_status::ready);
        for (const int seen_nice : seen->taken()) EXPECT_EQ(seen_nice, low(usual));
        // Its helpers were posted to this pool, which had no idle thread for them.
        EXPECT_GE(pool.thread_count(), 2u) << "the fan-out went to another pool";

        pool.end();
        EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "the pool's threads stayed after its end";
        pool.post([&after] { after.set_value(nice_of_this_thread()); });
        ASSERT_EQ(nice_after.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(nice_after.get(), usual) << "a job posted after the end ran at low priority";
    }
}

// An end while a job runs lets that job finish; the pool's destructor then waits for the thread
// it no longer holds, rather than leaving it to run over a freed pool.
TEST(LowPriorityPool, AnEndDuringAJobLetsItFinishAndTheDestructorWaitsForItsThread) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    Gate gate;
    std::thread opener;
    {
        BlockingPool pool(2, BlockingPool::Priority::Low);
        pool.post([&gate, ran] {
            gate.pass();
            ran->store(true);
        });
        ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 1; }));
        pool.end();
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(20ms);
            gate.release();
        });
    }
    EXPECT_TRUE(ran->load());
    opener.join();
}

// A thread takes the priority of the thread that makes it and could never be given the usual one
// back: a pool thread that a job at low priority asked for must still run at the usual priority.
TEST(LowPriorityPool, AThreadAskedForFromItsWorkRunsAtTheUsualPriority) {
    const int usual = nice_of_this_thread();
    std::promise<int> seen;
    auto nice = seen.get_future();
    BlockingPool normal(2);
    BlockingPool low_pool(2, BlockingPool::Priority::Low);
    low_pool.post([&normal, &seen] { normal.post([&seen] { seen.set_value(nice_of_this_thread()); }); });
    ASSERT_EQ(nice.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(nice.get(), usual);
}
