// The asynchronous runtime every long-lived command runs on: one io_context driven by one thread
// per CPU, the shared blocking pool with the one helper that awaits work on it, a sleep that
// shutdown cuts short, and the single shutdown signal (SIGINT/SIGTERM) that every loop observes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellomar::core {

namespace asio = boost::asio;

class Runtime {
public:
    // 0 threads means one per CPU.
    explicit Runtime(unsigned threads = 0);
    // Requests the stop, stops the io_context and joins its threads. Coroutines still suspended
    // are destroyed with it, so the owner ends its loops first (request the stop, wait with a
    // deadline). While blocking-pool work is still running, the io_context is kept (not run) so
    // that its late result has somewhere to go.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return *io_; }
    unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

    // Runs the coroutine on the io threads and blocks the calling thread until it finishes;
    // its exception, if any, is rethrown here. Must not be called from an io thread.
    template <class T>
    T block_on(asio::awaitable<T> task);

    // The one cancellation signal of the process: loops take shutdown_source().get_token().
    std::stop_source& shutdown_source() { return shutdown_; }

    // SIGINT and SIGTERM request the stop instead of ending the process.
    void install_signal_handlers();

private:
    void check_not_on_io_thread();

    std::unique_ptr<asio::io_context> io_;
    std::stop_source shutdown_;
    struct Signals;
    std::unique_ptr<Signals> signals_;
    std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work (SQLite, file scans, child-process waits, hashing).
// Created on first use, so short commands that never block pay nothing for it.
asio::thread_pool& blocking_pool();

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

template <class R, class F>
PoolOutcome<R> run_capturing(F& f) {
    PoolOutcome<R> out;
    try {
        if constexpr (std::is_void_v<R>) f();
        else out.value.emplace(f());
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with f's result; an
// exception thrown by f is rethrown in the caller.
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
    auto start = [f = std::move(f)](auto handler) mutable {
        // Tracked work keeps the caller's executor alive until the result is delivered.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        detail::blocking_started();
        asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler), home = std::move(home)]() mutable {
            auto out = detail::run_capturing<R>(f);
            {
                auto back = std::move(home);  // released before the count drops
                asio::post(back, [handler = std::move(handler), out = std::move(out)]() mutable {
                    std::move(handler)(std::move(out));
                });
            }
            detail::blocking_finished();
        });
    };
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::PoolOutcome<R>)>(
        std::move(start), asio::use_awaitable);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Sleeps for d, returning early (without an error) as soon as stop is requested.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop);

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
    check_not_on_io_thread();
    // Shared with the completion handler so that the notifying side never touches a frame the
    // woken caller has already left.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto state = std::make_shared<State>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(*io_, std::move(task), [state](std::exception_ptr e) {
            std::lock_guard lock(state->mu);
            state->error = e;
            state->done = true;
            state->cv.notify_one();
        });
    } else {
        asio::co_spawn(*io_, std::move(task), [state](std::exception_ptr e, T v) {
            std::lock_guard lock(state->mu);
            if (e) state->error = e;
            else state->value.emplace(std::move(v));
            state->done = true;
            state->cv.notify_one();
        });
    }
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace vellomar::core
