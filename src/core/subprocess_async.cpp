// The wait for a child on the caller's event loop: its exit (a process descriptor), its pipes and
// its limits are awaited as events on a strand, so a running child holds no thread. A turn waits
// for `claude` for minutes; on the blocking pool every such wait held one of its threads, and a
// burst of chats queued behind them.
#include "core/subprocess_async.hpp"

#include "core/subprocess_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
using detail::Reader;
using detail::Spawned;

// How often to look for the child's exit when the kernel offers no process descriptor.
constexpr auto EXIT_POLL = std::chrono::milliseconds(20);

// A descriptor object for waiting on `fd`'s readiness. It owns a duplicate, so the object can
// take the number out of the reactor before it is closed, whenever the owner of `fd` closes
// its own: a number closed under the reactor may be reused by another thread's socket, which the
// reactor's removal would then take out instead.
asio::posix::stream_descriptor watcher(const Strand& strand, int fd) {
    return asio::posix::stream_descriptor(strand, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Everything one wait touches; only the strand's handlers touch it.
struct Wait {
    explicit Wait(Strand s) : strand(s), wake(s, Clock::time_point::max()) {}

    Strand strand;
    asio::steady_timer wake;  // cancelled by every task that has news for the main loop
    Reader readers[2];
    std::optional<asio::posix::stream_descriptor> streams[2];
    std::optional<asio::posix::stream_descriptor> input, exit;
    std::string_view pending_input;
    int tasks = 0;  // pipe and exit tasks still running
    bool exited = false;
    bool killed = false;
    bool stop_requested = false;
    std::exception_ptr failure;  // a line callback threw

    void notify() { wake.cancel(); }
    bool output_open() const { return readers[0].fd || readers[1].fd; }
};

asio::awaitable<void> sleep_until_woken(Wait& w, Clock::time_point until) {
    w.wake.expires_at(until);
    boost::system::error_code ec;
    co_await w.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> pump_output(std::shared_ptr<Wait> w, int i) {
    boost::system::error_code ec;
    while (w->readers[i].fd && !w->killed) {
        co_await w->streams[i]->async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (w->killed) break;
        try {
            w->readers[i].pump();
        } catch (...) {
            w->failure = std::current_exception();
            w->killed = true;
        }
        if (ec && ec != asio::error::operation_aborted) break;
    }
    w->streams[i].reset();
    --w->tasks;
    w->notify();
}

asio::awaitable<void> feed_input(std::shared_ptr<Wait> w, UniqueFd fd) {
    boost::system::error_code ec;
    while (!w->pending_input.empty() && !w->killed) {
        co_await w->input->async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (w->killed || (ec && ec != asio::error::operation_aborted)) break;
        detail::SigpipeBlock sigpipe;
        ssize_t n = ::write(fd.get(), w->pending_input.data(), w->pending_input.size());
        if (n > 0) w->pending_input.remove_prefix(static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    // Closing both copies of the pipe is the child's end of input.
    w->input.reset();
    fd.reset();
    --w->tasks;
    w->notify();
}

// `child` outlives the task: the wait ends only after its tasks have.
asio::awaitable<void> watch_exit(std::shared_ptr<Wait> w, detail::Child* child) {
    boost::system::error_code ec;
    while (!w->exited) {
        if (w->exit) {
            co_await w->exit->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                w->exited = true;
                break;
            }
            if (ec != asio::error::operation_aborted) break;
            continue;
        }
        if (child->try_reap()) {
            w->exited = true;
            break;
        }
        asio::steady_timer poll(w->strand, EXIT_POLL);
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    --w->tasks;
    w->notify();
}

// The same contract as the blocking wait in core/subprocess.cpp: input fed, output collected or
// streamed, the child reaped once it has exited and its output has ended, or its group killed at
// the time limit, the linger limit or a stop.
asio::awaitable<Result<ProcessOutput>> wait_on_strand(Strand strand, Command c, const LineCallback* on_line) {
    if (c.stop.stop_requested()) {
        ProcessOutput out;
        out.status.cancelled = true;
        co_return out;
    }
    auto started = detail::spawn_child(c);
    if (!started) co_return fail(std::move(started.error()));

    ProcessOutput out;
    auto w = std::make_shared<Wait>(strand);
    const bool output_captured = static_cast<bool>(started->output);

    UniqueFd* fds[2] = {&started->output, &started->errors};
    for (int i = 0; i < 2; ++i) {
        if (!*fds[i]) continue;
        auto& r = w->readers[i];
        r.fd = std::move(*fds[i]);
        if (i == 0 && on_line) r.on_line = on_line;
        else r.sink = i == 0 ? &out.stdout_text : &out.stderr_text;
        if (c.capture_limit) r.sink_limit = *c.capture_limit;
        if (i == 1 && c.stderr_capture_limit) r.sink_limit = std::min(r.sink_limit, *c.stderr_capture_limit);
        detail::set_nonblocking(r.fd.get());
        w->streams[i].emplace(watcher(strand, r.fd.get()));
    }
    if (const int exit_fd = started->child.exit_fd(); exit_fd >= 0) w->exit.emplace(watcher(strand, exit_fd));

    for (int i = 0; i < 2; ++i)
        if (w->readers[i].fd) {
            ++w->tasks;
            asio::co_spawn(strand, pump_output(w, i), asio::detached);
        }
    if (started->input) {
        w->pending_input = c.stdin_text;
        if (w->pending_input.empty()) {
            started->input.reset();
        } else {
            detail::set_nonblocking(started->input.get());
            w->input.emplace(watcher(strand, started->input.get()));
            ++w->tasks;
            asio::co_spawn(strand, feed_input(w, std::move(started->input)), asio::detached);
        }
    }
    ++w->tasks;
    asio::co_spawn(strand, watch_exit(w, &started->child), asio::detached);

    // A stop may come from any thread; the main loop reads it on the strand.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (c.stop.stop_possible()) {
        on_stop.emplace(c.stop, std::function<void()>([w] {
            asio::post(w->strand, [w] {
                w->stop_requested = true;
                w->notify();
            });
        }));
    }

    constexpr auto NEVER = Clock::time_point::max();
    const auto deadline = c.timeout ? Clock::now() + *c.timeout : NEVER;
    auto linger_deadline = NEVER;
    for (;;) {
        if (w->killed) break;
        if (w->exited && !w->output_open()) break;
        if (w->stop_requested || c.stop.stop_requested()) {
            out.status.cancelled = w->killed = true;
            break;
        }
        if (output_captured && !w->readers[0].fd && c.exit_wait_after_output && linger_deadline == NEVER)
            linger_deadline = Clock::now() + *c.exit_wait_after_output;
        const auto now = Clock::now();
        if (deadline <= now) out.status.timed_out = w->killed = true;
        else if (linger_deadline <= now) out.status.lingered = w->killed = true;
        if (w->killed) break;
        co_await sleep_until_woken(*w, std::min(deadline, linger_deadline));
    }

    if (w->killed) {
        started->child.kill();
        for (auto& s : w->streams)
            if (s) s->cancel();
        if (w->input) w->input->cancel();
    }
    // The tasks end on the cancellations above or on their own; the child's exit ends the last.
    while (w->tasks > 0) co_await sleep_until_woken(*w, NEVER);
    if (w->killed) {
        // What the child wrote before it died is still in the pipes.
        for (auto& r : w->readers)
            if (r.fd) r.pump();
    }
    for (auto& r : w->readers)
        if (r.fd) r.finish();
    w->exit.reset();
    on_stop.reset();
    if (w->failure) std::rethrow_exception(w->failure);

    // The child has exited (the exit task ended), so this does not wait.
    auto status = started->child.try_reap();
    const int code = status ? *status : started->child.reap();
    if (WIFEXITED(code)) out.status.code = WEXITSTATUS(code);
    else if (WIFSIGNALED(code)) out.status.signal = WTERMSIG(code);
    co_return out;
}

asio::awaitable<Result<ProcessOutput>> run_async(Command command, LineCallback on_line) {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    const LineCallback* lines = on_line ? &on_line : nullptr;
    // The caller resumes on its own executor; the wait's handlers all run on the strand.
    co_return co_await asio::co_spawn(strand, wait_on_strand(strand, std::move(command), lines), asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> async_run_process(Command command) { return run_async(std::move(command), {}); }

asio::awaitable<Result<ProcessOutput>> async_run_process_streaming(Command command, LineCallback on_line) {
    return run_async(std::move(command), std::move(on_line));
}

}  // namespace vellomar::core
