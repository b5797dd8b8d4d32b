#include "core/runtime.hpp"
#include "core/blocking_pool.hpp"
#include "core/async.hpp"

#include "core/milestone.hpp"
#include "core/platform.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>

using namespace vellomar::core;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) for the shutdown signal; signals arrive asynchronously.
bool wait_for_stop(Runtime& rt) {
    for (int i = 0; i < 1000 && !rt.shutdown_source().stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    return rt.shutdown_source().stop_requested();
}

}  // namespace

TEST(BlockingPool, RunsOffTheIoThreadsAndResumesOnTheCallersStrand) {
    Runtime rt(2);
    auto strand = asio::make_strand(rt.io());
    auto task = [&]() -> asio::awaitable<int> {
        bool work_on_io_thread = true;
        int value = co_await on_blocking_pool([&] {
            work_on_io_thread = rt.io().get_executor().running_in_this_thread();
            return 42;
        });
        EXPECT_FALSE(work_on_io_thread);
        EXPECT_TRUE(strand.running_in_this_thread());
        co_await on_blocking_pool([] {});  // void results work too
        EXPECT_TRUE(strand.running_in_this_thread());
        co_return value;
    };
    auto result = rt.block_on(asio::co_spawn(strand, task(), asio::use_awaitable));
    EXPECT_EQ(result, 42);
}

TEST(BlockingPool, PropagatesExceptionsToTheAwaitingCoroutineAndBlockOn) {
    Runtime rt(2);
    auto caught = rt.block_on([]() -> asio::awaitable<std::string> {
        try {
            co_await on_blocking_pool([]() -> int { throw std::runtime_error("pool failure"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "not thrown";
    }());
    EXPECT_EQ(caught, "pool failure");

    auto failing = []() -> asio::awaitable<void> {
        co_await on_blocking_pool([] { throw std::invalid_argument("void failure"); });
    };
    EXPECT_THROW(rt.block_on(failing()), std::invalid_argument);
}

TEST(BlockingPool, MoveOnlyWorkIsReleasedOnThePoolAndAMoveOnlyResultReachesBlockOn) {
    Runtime rt(2);
    std::atomic<bool> released = false;
    std::atomic<bool> released_on_io_thread = true;
    auto release = [&](int* p) {
        released_on_io_thread = rt.io().get_executor().running_in_this_thread();
        released = true;
        delete p;
    };
    auto task = [&]() -> asio::awaitable<std::unique_ptr<int>> {
        std::unique_ptr<int, decltype(release)> held(new int(7), release);
        auto work = [held = std::move(held)] { return std::make_unique<int>(*held * 6); };
        co_return co_await on_blocking_pool(std::move(work));
    };
    auto result = rt.block_on(task());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    EXPECT_TRUE(released);
    EXPECT_FALSE(released_on_io_thread);
}

TEST(BlockingPool, WorkOutlivingItsRuntimeDeliversItsResultHarmlessly) {
    std::atomic<bool> started{false}, release{false}, finished{false};
    {
        Runtime rt(1);
        asio::co_spawn(
            rt.io(),
            [&]() -> asio::awaitable<void> {
                co_await on_blocking_pool([&] {
                    started = true;
                    while (!release) std::this_thread::sleep_for(1ms);
                    finished = true;
                });
            },
            asio::detached);
        while (!started) std::this_thread::sleep_for(1ms);
    }
    release = true;
    while (!finished) std::this_thread::sleep_for(1ms);
    // The result is posted back to the stopped runtime's io_context, which must still exist.
    std::this_thread::sleep_for(100ms);
}

TEST(SleepFor, ReturnsEarlyWhenStopIsRequested) {
    Runtime rt(2);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(sleep_for(120s, stop.get_token()));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    // Already stopped: no wait at all, and a plain sleep still sleeps.
    rt.block_on(sleep_for(120s, stop.get_token()));
    const auto plain = std::chrono::steady_clock::now();
    rt.block_on(sleep_for(20ms, std::stop_token{}));
    EXPECT_GE(std::chrono::steady_clock::now() - plain, 20ms);
}

TEST(SleepFor, ADoorbellEndsTheSleepAndARingWhileAwakeEndsTheNextOne) {
    Runtime rt(2);
    Doorbell bell;
    std::thread ringer([&] {
        std::this_thread::sleep_for(50ms);
        bell.ring();
    });
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(sleep_for(120s, std::stop_token{}, bell));
    ringer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    // Rung while nobody slept: the next sleep ends at once, and takes the ring.
    bell.ring();
    const auto kept = std::chrono::steady_clock::now();
    rt.block_on(sleep_for(120s, std::stop_token{}, bell));
    EXPECT_LT(std::chrono::steady_clock::now() - kept, 60s);
    const auto taken = std::chrono::steady_clock::now();
    rt.block_on(sleep_for(20ms, std::stop_token{}, bell));
    EXPECT_GE(std::chrono::steady_clock::now() - taken, 20ms);

    // Rings racing the start of the wait from another thread: every sleep still ends.
    for (int i = 0; i < 200; ++i) {
        std::thread t([&] { bell.ring(); });
        rt.block_on(sleep_for(120s, std::stop_token{}, bell));
        t.join();
        bell.ring();  // a ring the sleep above may have missed is taken by this one's end
        rt.block_on(sleep_for(120s, std::stop_token{}, bell));
    }
}

TEST(SleepFor, ABellOutlivesTheLoopsOfItsSleepers) {
    Doorbell bell;
    {
        Runtime rt(1);
        boost::asio::co_spawn(rt.io(), sleep_for(120s, std::stop_token{}, bell), boost::asio::detached);
        std::this_thread::sleep_for(50ms);  // the sleep is listed with the bell
    }
    bell.ring();  // the sleeper's loop is gone: nothing of it may be touched
    Runtime rt(1);
    rt.block_on(sleep_for(120s, std::stop_token{}, bell));  // the ring was kept for the next sleep
}

// Unlike a doorbell's ring, a milestone is not taken by the first waiter that wakes: every
// waiter, those already asleep and those that come later, goes on.
TEST(Milestone, EveryWaiterGoesOnOnceReachedAndAStopReachesIt) {
    Runtime rt(2);
    Milestone opened;
    std::atomic<int> resumed = 0;
    auto waiter = [&]() -> boost::asio::awaitable<void> {
        co_await wait_for(opened);
        ++resumed;
    };
    for (int i = 0; i < 8; ++i) boost::asio::co_spawn(rt.io(), waiter(), boost::asio::detached);
    EXPECT_FALSE(opened.reached());
    std::thread([&] { opened.reach(); }).join();
    rt.block_on(waiter());
    while (resumed.load() < 9) std::this_thread::sleep_for(1ms);
    opened.reach();  // again: nothing changes
    EXPECT_TRUE(opened.reached());

    // Reached from another thread while the waits start.
    for (int i = 0; i < 100; ++i) {
        Milestone racing;
        boost::asio::co_spawn(rt.io(), [racing]() -> boost::asio::awaitable<void> { co_await wait_for(racing); }, boost::asio::detached);
        std::thread t([&] { racing.reach(); });
        rt.block_on(wait_for(racing));
        t.join();
    }

    std::stop_source stop;
    Milestone until_stop(stop.get_token());
    std::thread stopper([&] { stop.request_stop(); });
    rt.block_on(wait_for(until_stop));
    stopper.join();
    EXPECT_TRUE(until_stop.reached());
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(Milestone(stopped.get_token()).reached());
}

// The bounded wait ends with the milestone, the stop or the bound, whichever comes first, and says
// which it was.
TEST(Milestone, ABoundedWaitEndsAtTheMilestoneTheStopOrTheBound) {
    Runtime rt(2);
    Milestone never;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.block_on(wait_for(never, 20ms, std::stop_token{})));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

    Milestone reached;
    std::thread reacher([&] {
        std::this_thread::sleep_for(10ms);
        reached.reach();
    });
    EXPECT_TRUE(rt.block_on(wait_for(reached, 120s, std::stop_token{})));
    reacher.join();
    EXPECT_TRUE(rt.block_on(wait_for(reached, 120s, std::stop_token{})));  // at once, again

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    EXPECT_FALSE(rt.block_on(wait_for(never, 120s, stop.get_token())));
    stopper.join();
}

TEST(PollBackoff, DoublesWhileIdleUpToTheCeilingAndResetsOnWork) {
    PollBackoff pause(2s, 30s);
    std::vector<std::chrono::seconds> seen;
    for (int i = 0; i < 6; ++i) {
        seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause.current()));
        pause.after_pass(false);
    }
    EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s}));
    pause.after_pass(true);
    EXPECT_EQ(pause.current(), std::chrono::steady_clock::duration(2s));
}

TEST(SleepUntil, TellsARingFromTheTimeComing) {
    Runtime rt(2);
    Doorbell bell;
    EXPECT_FALSE(rt.block_on(sleep_until(std::chrono::steady_clock::now() + 20ms, std::stop_token{}, bell)));
    bell.ring();
    EXPECT_TRUE(rt.block_on(sleep_until(std::chrono::steady_clock::now() + 120s, std::stop_token{}, bell)));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(rt.block_on(sleep_until(std::chrono::steady_clock::now() + 120s, stop.get_token(), bell)));
}

TEST(AlignedWake, PausesOfOneLengthEndTogetherAndNeverLate) {
    for (auto d : {std::chrono::steady_clock::duration(30s), std::chrono::steady_clock::duration(7ms)}) {
        const auto before = std::chrono::steady_clock::now();
        const auto a = aligned_wake(d);
        const auto b = aligned_wake(d);
        const auto after = std::chrono::steady_clock::now();
        EXPECT_EQ(a.time_since_epoch() % d, std::chrono::steady_clock::duration::zero());
        EXPECT_LE(a, after + d);
        EXPECT_GT(a, before);
        EXPECT_TRUE(a == b || b - a == d);
    }
    const auto now = std::chrono::steady_clock::now();
    EXPECT_LE(aligned_wake(std::chrono::steady_clock::duration::zero()), std::chrono::steady_clock::now());
    EXPECT_GE(aligned_wake(std::chrono::steady_clock::duration::zero()), now);
}

TEST(SleepFor, StopRacingTheStartOfTheWaitIsSafe) {
    Runtime rt(4);
    // Stops land before, during and after the timer's wait starts; every sleep must end.
    for (int i = 0; i < 200; ++i) {
        std::stop_source stop;
        std::thread stopper([&] { stop.request_stop(); });
        rt.block_on(sleep_for(120s, stop.get_token()));
        stopper.join();
    }
}

TEST(Runtime, SigtermRequestsShutdown) {
    Runtime rt(1);
    rt.install_signal_handlers();
    auto token = rt.shutdown_source().get_token();
    ASSERT_FALSE(token.stop_requested());
    ::raise(SIGTERM);
    EXPECT_TRUE(wait_for_stop(rt));
}

TEST(Runtime, SelfInterruptRequestsShutdownAndEndsSleepingLoops) {
    Runtime rt(2);
    rt.install_signal_handlers();
    auto token = rt.shutdown_source().get_token();
    std::atomic<int> passes{0};
    std::atomic<bool> ended{false};
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
            while (!token.stop_requested()) {
                ++passes;
                co_await sleep_for(1h, token);
            }
            ended = true;
        },
        asio::detached);
    for (int i = 0; i < 1000 && passes == 0; ++i) std::this_thread::sleep_for(1ms);
    platform::self_interrupt();
    ASSERT_TRUE(wait_for_stop(rt));
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(passes.load(), 1);
}

// Every pool is sized from the mask the process started with: a thread that narrows its own mask
// later (as `taskset -p` of one thread would) sizes nothing differently.
TEST(Runtime, SizesItsIoThreadsFromTheStartsAffinityMaskOrTheSetting) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const auto at_start = static_cast<unsigned>(CPU_COUNT(&before));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) { CPU_SET(cpu, &one); break; }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), at_start);
    EXPECT_EQ(Runtime().thread_count(), at_start);
    EXPECT_EQ(blocking_pool().max_threads(), std::max(64u, 4 * at_start));

    ::setenv("VELLOMAR_IO_THREADS", "3", 1);
    EXPECT_EQ(Runtime().thread_count(), 3u);
    for (const char* bad : {"0", "-2", "3x", "100000"}) {
        ::setenv("VELLOMAR_IO_THREADS", bad, 1);
        EXPECT_EQ(default_io_threads(), at_start) << bad;
    }
    ::unsetenv("VELLOMAR_IO_THREADS");
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

// A runtime started with fewer threads than it runs with works on those, and takes on the rest
// when asked: three handlers that can only finish together finish once all three threads run.
TEST(Runtime, ThreadsHeldBackStartWhenAsked) {
    Runtime rt(3, 1);
    EXPECT_EQ(rt.thread_count(), 3u);
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    std::atomic<int> arrived{0};
    std::atomic<int> together{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i)
        asio::post(rt.io(), [&] {
            arrived.fetch_add(1);
            // Bounded, so that a failed run still lets the runtime stop.
            for (int spin = 0; spin < 60000 && arrived.load() < 3; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (arrived.load() == 3) together.fetch_add(1);
            finished.fetch_add(1);
        });
    rt.start_all_threads();
    for (int spin = 0; spin < 60000 && finished.load() < 3; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(finished.load(), 3);
    // All three ran at once, so none gave up waiting for the others.
    EXPECT_EQ(together.load(), 3);
}
