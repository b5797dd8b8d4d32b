// The asynchronous runtime every long-lived command runs on: one io_context driven by one thread
// per CPU (a handler's own continuations stay on its thread) and the single shutdown signal
// (SIGINT/SIGTERM) that every loop observes. The blocking
// pool's helper and the sleep that shutdown cuts short are in core/async.hpp, which files that
// only co_await include instead of this one.
#pragma once

#include "core/async.hpp"
#include "core/cpus.hpp"

#include <boost/asio/awaitable.hpp>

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

namespace boost::asio {
class io_context;
}

namespace vellomar::core {

namespace asio = boost::asio;

// The io thread count: `VELLOMAR_IO_THREADS` when it is a positive number, else usable_cpus().
unsigned default_io_threads();

class Runtime {
public:
    // 0 threads means default_io_threads(). Of them `first` (0: all) start now and the rest at
    // start_all_threads(), so a start that is waited on makes only the threads it needs first:
    // each thread made in a running process costs every other one a round of address-space
    // changes.
    explicit Runtime(unsigned threads = 0, unsigned first = 0);
    void start_all_threads();
    // Requests the stop, stops the io_context and joins its threads. Coroutines still suspended
    // are destroyed with it, so the owner ends its loops first (request the stop, wait with a
    // deadline). While blocking-pool work is still running, the io_context is kept (not run) so
    // that its late result has somewhere to go.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return *io_; }
    // The io threads it runs with once all have started.
    unsigned thread_count() const { return planned_; }

    // Runs the coroutine on the io threads and blocks the calling thread until it finishes;
    // its exception, if any, is rethrown here. Must not be called from an io thread.
    template <class T>
    T block_on(asio::awaitable<T> task);

    // The one cancellation signal of the process: loops take shutdown_source().get_token().
    std::stop_source& shutdown_source() { return shutdown_; }

    // SIGINT and SIGTERM request the stop instead of ending the process.
    void install_signal_handlers();

private:
    // Runs the coroutine on the io threads and blocks until it finishes; rethrows its exception.
    void wait_for(asio::awaitable<void> task);
    // With threads_mu_ held.
    void start_threads_up_to(unsigned count);

    std::unique_ptr<asio::io_context> io_;
    std::stop_source shutdown_;
    struct Signals;
    std::unique_ptr<Signals> signals_;
    unsigned planned_ = 0;
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
};

namespace detail {

// The one coroutine per result type that block_on needs; co_spawn and the wait stay in
// runtime.cpp, instantiated once.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        wait_for(std::move(task));
    } else {
        // Written on an io thread before the coroutine completes; wait_for returns only after
        // the completion, so the caller reads a finished value.
        std::optional<T> out;
        wait_for(detail::store_result(std::move(task), out));
        return std::move(*out);
    }
}

}  // namespace vellomar::core
