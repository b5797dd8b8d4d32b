// The coroutine helpers of the runtime that awaiting code uses: blocking work on the shared pool
// and a sleep that shutdown cuts short. Only Asio's awaitable is needed here; the Runtime itself
// (io_context, co_spawn) is in core/runtime.hpp, so files that only co_await stay light.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace vellomar::core {

namespace asio = boost::asio;

// The pool itself, and post_blocking for fire-and-forget work, are in core/blocking_pool.hpp.

namespace detail {

template <class R>
struct PoolOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct PoolOutcome<void> {
    std::exception_ptr error;
};

// Counts work on the blocking pool whose result has not been handed back yet.
void blocking_started();
void blocking_finished();

// Runs job(context) on the blocking pool and resumes the caller on its own executor afterwards.
// One instantiation of the Asio machinery serves every on_blocking_pool; job must not throw.
asio::awaitable<void> run_on_blocking_pool(void (*job)(void*), void* context);

}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with f's result; an
// exception thrown by f is rethrown in the caller. f is destroyed on the pool thread once it ran.
//
// g++ 12 destroys a lambda temporary twice when it is created inside a co_await expression and
// captures something with a destructor (GCC PR 101367; aggregate temporaries too). `[&]`
// captures are safe; otherwise name the lambda first:
//     auto work = [path = std::move(path)] { return scan(path); };
//     auto report = co_await on_blocking_pool(std::move(work));
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "return a value from blocking work, not a reference");
    // Lives in this frame, which the pending resumption keeps alive while the pool runs the job.
    struct Job {
        std::optional<F> fn;
        detail::PoolOutcome<R> out;
        static void run(void* self) {
            auto& job = *static_cast<Job*>(self);
            try {
                if constexpr (std::is_void_v<R>) (*job.fn)();
                else job.out.value.emplace((*job.fn)());
            } catch (...) {
                job.out.error = std::current_exception();
            }
            job.fn.reset();
        }
    };
    Job job;
    job.fn.emplace(std::move(f));
    co_await detail::run_on_blocking_pool(&Job::run, &job);
    if (job.out.error) std::rethrow_exception(job.out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job.out.value);
}

// Sleeps for d, returning early (without an error) as soon as stop is requested.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop);

// Wakes a reader that sleeps between passes over a store as soon as a writer of this process has
// written to it, so the reader can sleep long while nothing comes. A ring while the reader is
// awake is kept for its next sleep, which then ends at once. Copies share one bell.
class Doorbell {
public:
    Doorbell();
    void ring() const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// As sleep_for, and also ends early once `bell` rings (taking the ring).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop, const Doorbell& bell);

// Sleeps until `when`, returning early on the stop or once `bell` rings (taking the ring). True
// when the bell (or the stop) ended it, false when the time came.
asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point when, std::stop_token stop, const Doorbell& bell);
// Sleeps until `when`, returning early once stop is requested.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when, std::stop_token stop);

class Milestone;
// Resumes once `m` is reached (at once when it already is).
asio::awaitable<void> wait_for(const Milestone& m);
// As wait_for, but for no longer than `limit` or until `stop`: whether `m` was reached.
asio::awaitable<bool> wait_for(const Milestone& m, std::chrono::steady_clock::duration limit, std::stop_token stop);

// When a pause of `d` that starts now ends, moved back onto a grid of d's own length on the
// steady clock: loops that pause for the same length then wake at the same instant, which one
// timer expiry serves, instead of each waking the process at a moment of its own. Never later
// than now + d; only the first pause after a change of length is shorter.
std::chrono::steady_clock::time_point aligned_wake(std::chrono::steady_clock::duration d);

// The pause of a reader polling what another process may write: `base` after a pass that found
// something, doubling after each pass that found nothing, up to `ceiling`.
class PollBackoff {
public:
    using Duration = std::chrono::steady_clock::duration;
    PollBackoff(Duration base, Duration ceiling) : base_(base), ceiling_(std::max(base, ceiling)), current_(base) {}
    Duration current() const { return current_; }
    // The end of the current pause on the shared grid (see aligned_wake).
    std::chrono::steady_clock::time_point wake_at() const { return aligned_wake(current_); }
    // After a pass: back to `base` when it found something, else twice as long (capped).
    void after_pass(bool found) { current_ = found ? base_ : std::min(ceiling_, current_ * 2); }

private:
    Duration base_;
    Duration ceiling_;
    Duration current_;
};

}  // namespace vellomar::core
