#include "core/runtime.hpp"
#include "core/blocking_pool.hpp"
#include "core/blocking_work.hpp"
#include "core/env.hpp"

#include "core/log.hpp"
#include "core/milestone.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <algorithm>
#include <mutex>
#include <vector>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <stdexcept>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

namespace vellomar::core {

namespace {

constexpr std::string_view RUNTIME_TARGET = "vellomar_core::runtime";

// Blocking work includes waits on child programs that run for minutes (a `claude` turn), so the
// pool's bound is sized for many concurrent waits rather than for the CPU count; its threads are
// only started as the work needs them.
constexpr unsigned BLOCKING_POOL_MIN_THREADS = 64;
// Threads the process-wide pool starts at once: two per CPU, and this many on one or two CPUs;
// past them, only for work that waits.
constexpr unsigned BLOCKING_POOL_PROMPT_THREADS = 4;

std::atomic<long> blocking_in_flight{0};

// A positive count from the environment, else 0.
unsigned thread_setting(const char* name) {
    const auto text = env::text(name);
    if (!text) return 0;
    std::string_view v(*text);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n == 0 || n > 1024) {
        log::warn(RUNTIME_TARGET, "Ignoring {}={:?}: not a thread count from 1 to 1024", name, v);
        return 0;
    }
    return n;
}

}  // namespace

// Never freed, not even at exit, when pool threads may still be finishing.
void abandon_io_context(std::unique_ptr<asio::io_context> io) {
    static std::mutex mu;
    static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
    std::lock_guard lock(mu);
    kept->push_back(std::move(io));
}

namespace {

unsigned affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Read on the main thread before main, before any thread of ours could have narrowed its mask.
[[maybe_unused]] const unsigned cpus_at_start = usable_cpus();

}  // namespace

unsigned usable_cpus() {
    static const unsigned cpus = affinity_cpus();
    return cpus;
}

unsigned default_io_threads() {
    if (unsigned n = thread_setting("VELLOMAR_IO_THREADS")) return n;
    return usable_cpus();
}

void detail::blocking_started() { blocking_in_flight.fetch_add(1); }
void detail::blocking_finished() { blocking_in_flight.fetch_sub(1); }
long blocking_work_in_flight() { return blocking_in_flight.load(); }

struct Runtime::Signals {
    explicit Signals(asio::io_context& io) : set(io, SIGINT, SIGTERM) {}
    asio::signal_set set;
};

// The concurrency hint of 1 keeps what a handler starts on the thread that runs it: Asio then
// wakes no other io thread for each completion the handler posts, which an idle gateway paid for
// on every timer and socket event (a ping-pong of two or more threads where one would do). The
// other threads still take completions that other threads post (the blocking pool's results),
// and the loops already run on a single io thread on a one-CPU host.
Runtime::Runtime(unsigned threads, unsigned first) : io_(std::make_unique<asio::io_context>(1)) {
    planned_ = threads == 0 ? default_io_threads() : threads;
    std::lock_guard lock(threads_mu_);
    threads_.reserve(planned_);
    start_threads_up_to(first == 0 ? planned_ : std::min(first, planned_));
}

void Runtime::start_threads_up_to(unsigned count) {
    while (threads_.size() < count) {
        threads_.emplace_back([this] {
            ::pthread_setname_np(::pthread_self(), "vellomar-io");
            // Keeps run() from returning while there is momentarily nothing queued.
            auto guard = asio::make_work_guard(*io_);
            io_->run();
        });
    }
}

void Runtime::start_all_threads() {
    std::lock_guard lock(threads_mu_);
    // None once the stop has begun: a thread started now would run the loop the stop is ending.
    if (shutdown_.stop_requested() || io_->stopped()) return;
    start_threads_up_to(planned_);
}

Runtime::~Runtime() {
    shutdown_.request_stop();
    io_->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    // The signal set goes before the io_context so that its service still exists.
    signals_.reset();
    if (blocking_in_flight.load() > 0) abandon_io_context(std::move(io_));
}

void Runtime::wait_for(asio::awaitable<void> task) {
    if (io_->get_executor().running_in_this_thread())
        throw std::logic_error("Runtime::block_on called from an io thread");
    // Shared with the completion handler so that the notifying side never touches a frame the
    // woken caller has already left.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    asio::co_spawn(*io_, std::move(task), [state](std::exception_ptr e) {
        std::lock_guard lock(state->mu);
        state->error = e;
        state->done = true;
        state->cv.notify_one();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
}

void Runtime::install_signal_handlers() {
    if (signals_) return;
    signals_ = std::make_unique<Signals>(*io_);
    struct Waiter {
        Runtime* rt;
        void operator()(const boost::system::error_code& ec, int signo) const {
            if (ec) return;  // the set was cancelled or destroyed
            log::debug(RUNTIME_TARGET, "Received signal {}, requesting shutdown", signo);
            rt->shutdown_.request_stop();
            rt->signals_->set.async_wait(*this);
        }
    };
    signals_->set.async_wait(Waiter{this});
}

BlockingPool& blocking_pool() {
    // Never destroyed: joining it at exit would wait for whatever child process a pool thread
    // is still waiting on.
    static BlockingPool* pool = [] {
        const unsigned cpus = usable_cpus();
        unsigned n = thread_setting("VELLOMAR_BLOCKING_THREADS");
        if (n == 0) n = std::max(BLOCKING_POOL_MIN_THREADS, 4 * cpus);
        // A burst of short jobs (a turn's writes as it ends) had started a thread each, and every
        // thread keeps the allocator's cache of the blocks it freed: 30-50 threads for 8 turns at
        // a time, and the memory with them.
        return new BlockingPool(n, BlockingPool::Priority::Normal, BlockingPool::RETIRE_AFTER,
                                std::max(BLOCKING_POOL_PROMPT_THREADS, 2 * cpus));
    }();
    return *pool;
}

void run_in_parallel(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    // Shared with the posted helpers, which may only start after the caller has returned.
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable done;
        std::size_t active = 0;
        bool closed = false;
        std::exception_ptr error;
        const std::function<void(std::size_t)>* job = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    shared->job = &job;
    auto take_items = [count](Shared& s) {
        for (std::size_t i; (i = s.next.fetch_add(1)) < count;) {
            try {
                (*s.job)(i);
            } catch (...) {
                std::lock_guard lock(s.mutex);
                if (!s.error) s.error = std::current_exception();
            }
        }
    };
    // The caller takes a share itself and then waits only for helpers that have started: one still
    // queued is never waited for, since on a small pool every thread may be such a caller, each
    // waiting for help that only a free thread could give.
    const std::size_t helpers = std::min(count, std::max<std::size_t>(width, 1)) - 1;
    for (std::size_t w = 0; w < helpers; ++w) {
        post_beside([shared, take_items] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed) return;
                ++shared->active;
            }
            take_items(*shared);
            std::lock_guard lock(shared->mutex);
            if (--shared->active == 0) shared->done.notify_all();
        });
    }
    take_items(*shared);
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->done.wait(lock, [&] { return shared->active == 0; });
    if (shared->error) std::rethrow_exception(shared->error);
}

asio::awaitable<void> detail::run_on_blocking_pool(void (*job)(void*), void* context) {
    auto start = [job, context](auto handler) {
        // Tracked work keeps the caller's executor alive until the result is delivered.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        blocking_started();
        post_blocking([job, context, handler = std::move(handler), home = std::move(home)]() mutable {
            job(context);
            {
                auto back = std::move(home);  // released before the count drops
                asio::post(back, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            }
            blocking_finished();
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
}

namespace {

// The stop may be requested, or a bell rung, from any thread while the timer's wait is being
// started on an io thread; a timer object is not safe for concurrent use, so every side takes the lock.
struct SleepState {
    SleepState(asio::any_io_executor ex, std::chrono::steady_clock::time_point when) : timer(ex, when) {}
    std::mutex mu;
    bool stopped = false;
    asio::steady_timer timer;
};

}  // namespace

// Lock order: the bell's, then a sleeper's.
struct Doorbell::Impl {
    std::mutex mu;
    bool rung = false;
    // A milestone's bell: its ring is never taken, so every sleeper, now or later, sees it.
    bool stays_rung = false;
    std::vector<std::shared_ptr<SleepState>> sleepers;
};

Doorbell::Doorbell() : impl_(std::make_shared<Impl>()) {}

void Doorbell::ring() const {
    std::lock_guard lock(impl_->mu);
    impl_->rung = true;
    for (auto& s : impl_->sleepers) {
        std::lock_guard sl(s->mu);
        s->stopped = true;
        s->timer.cancel();
    }
}

namespace {

// True when the stop or the bell ended the sleep.
asio::awaitable<bool> sleep_until_woken(std::chrono::steady_clock::time_point when, std::stop_token stop, Doorbell::Impl* bell) {
    if (stop.stop_requested()) co_return true;
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<SleepState>(ex, when);
    std::stop_callback on_stop(stop, [state] {
        std::lock_guard lock(state->mu);
        state->stopped = true;
        state->timer.cancel();
    });
    auto start = [state, bell](auto handler) {
        std::unique_lock<std::mutex> bell_lock;
        if (bell) bell_lock = std::unique_lock(bell->mu);
        std::lock_guard lock(state->mu);
        if (state->stopped || (bell && bell->rung)) {
            auto home = asio::get_associated_executor(handler, state->timer.get_executor());
            asio::post(home, [handler = std::move(handler)]() mutable {
                std::move(handler)(boost::system::error_code(asio::error::operation_aborted));
            });
            return;
        }
        if (bell) bell->sleepers.push_back(state);
        state->timer.async_wait(std::move(handler));
    };
    // Leaves the bell's list however the frame ends, resumed or destroyed with its loop: a bell
    // outlives the loops whose sleepers it wakes.
    struct Listed {
        Doorbell::Impl* bell;
        std::shared_ptr<SleepState> state;
        ~Listed() {
            if (!bell) return;
            std::lock_guard lock(bell->mu);
            std::erase(bell->sleepers, state);
        }
    } listed{bell, state};
    boost::system::error_code ec;  // expiry and cancellation both just end the sleep
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
    bool woken = stop.stop_requested();
    if (bell) {
        std::lock_guard lock(bell->mu);
        woken = woken || bell->rung;
        if (!bell->stays_rung) bell->rung = false;
    }
    co_return woken;
}

}  // namespace

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
    co_await sleep_until_woken(std::chrono::steady_clock::now() + d, stop, nullptr);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop, const Doorbell& bell) {
    co_await sleep_until_woken(std::chrono::steady_clock::now() + d, stop, bell.impl().get());
}

asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point when, std::stop_token stop, const Doorbell& bell) {
    co_return co_await sleep_until_woken(when, stop, bell.impl().get());
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when, std::stop_token stop) {
    co_await sleep_until_woken(when, stop, nullptr);
}

struct Milestone::Impl {
    Doorbell bell;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

Milestone::Milestone() : impl_(std::make_shared<Impl>()) { impl_->bell.impl()->stays_rung = true; }

Milestone::Milestone(std::stop_token stop) : Milestone() {
    // The callback holds the bell, not the milestone, so the milestone's end is not kept waiting.
    impl_->on_stop.emplace(std::move(stop), [bell = impl_->bell] { bell.ring(); });
}

void Milestone::reach() const { impl_->bell.ring(); }

bool Milestone::reached() const {
    std::lock_guard lock(impl_->bell.impl()->mu);
    return impl_->bell.impl()->rung;
}

asio::awaitable<void> wait_for(const Milestone& m) {
    // A sleeper that starts after the ring ends at once, so a day's timer is only ever a bound.
    while (!m.reached()) co_await sleep_until_woken(std::chrono::steady_clock::now() + std::chrono::hours(24), {}, m.impl()->bell.impl().get());
}

asio::awaitable<bool> wait_for(const Milestone& m, std::chrono::steady_clock::duration limit, std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!m.reached() && !stop.stop_requested() && std::chrono::steady_clock::now() < until)
        co_await sleep_until_woken(until, stop, m.impl()->bell.impl().get());
    co_return m.reached();
}

std::chrono::steady_clock::time_point aligned_wake(std::chrono::steady_clock::duration d) {
    const auto now = std::chrono::steady_clock::now();
    if (d <= std::chrono::steady_clock::duration::zero()) return now;
    const auto end = now.time_since_epoch() + d;
    return std::chrono::steady_clock::time_point(end - end % d);
}

}  // namespace vellomar::core
