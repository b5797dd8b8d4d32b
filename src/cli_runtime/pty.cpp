#include "cli_runtime/pty.hpp"

#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view PTY_TARGET = "vellomar_cli_runtime::pty";
constexpr std::size_t READ_CHUNK = 4096;
// Fewer undecodable bytes than this may still be the start of a character split across reads.
constexpr std::size_t MAX_PENDING_PARTIAL = 8;
// How often the blocked reader and writer look up to see whether the handle is going away.
constexpr int POLL_SLICE_MS = 100;

std::string errno_text(int err) { return std::strerror(err); }

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A coroutine waiting for output, woken from the reader thread; it takes its entry out when its
// wait ends, so no entry outlives the event loop whose strand it holds.
struct OutputWaiter {
    const void* id;
    std::function<void()> wake;
};

}  // namespace

std::string format_secs(Duration d) {
    return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

std::string PtyError::message() const {
    switch (kind) {
    case Kind::OpenPty: return "failed to open PTY: " + text;
    case Kind::SpawnChild: return fmt::format("failed to spawn child process `{}`: {}", program, text);
    case Kind::Io: return "PTY I/O error: " + text;
    case Kind::Closed: return "PTY closed unexpectedly";
    case Kind::ReadTimeout: return "read timed out after " + format_secs(timeout);
    case Kind::WriteTimeout: return "write timed out after " + format_secs(timeout);
    case Kind::TaskPanicked: return "background task panicked: " + text;
    }
    return text;
}

struct PtyHandle::Inner {
    int master = -1;
    pid_t pid = -1;

    std::mutex child_mu;
    std::optional<core::child_guard::StartedChild> child;
    bool reaped = false;

    std::timed_mutex reader_turn;  // one read_until at a time
    mutable std::mutex buf_mu;
    std::condition_variable buf_cv;
    std::string buffer;                 // decoded text, always valid UTF-8
    bool ended = false;                 // the reader thread has stopped
    std::optional<std::string> error;   // a read error not yet reported to a reader
    std::vector<OutputWaiter> waiters;  // under buf_mu; woken by every change of the above

    std::mutex write_mu;
    std::atomic<bool> write_closed{false};
    std::atomic<bool> stopping{false};
    std::thread reader;

    ~Inner() {
        write_closed = true;
        stopping = true;
        kill_and_reap();
        if (reader.joinable()) reader.join();
        if (master >= 0) ::close(master);
    }

    void kill_and_reap() {
        std::lock_guard lock(child_mu);
        if (reaped || !child) return;
        if (const int err = child->kill(); err != 0)
            log::emit(log::Level::Warn, PTY_TARGET, "pty: kill failed (already exited?)", {{"error", errno_text(err)}});
        (void)child->reap();
        reaped = true;
    }

    void deliver(std::string text) {
        if (text.empty()) return;
        log::emit(log::Level::Trace, PTY_TARGET, "pty: read chunk", {{"bytes", std::to_string(text.size())}});
        std::unique_lock lock(buf_mu);
        buffer += text;
        buf_cv.notify_all();
        wake_waiters(lock);
    }

    void finish(std::optional<std::string> err) {
        std::unique_lock lock(buf_mu);
        ended = true;
        error = std::move(err);
        buf_cv.notify_all();
        wake_waiters(lock);
    }

    // What a reader takes now, with buf_mu held: all the text there is, else a read error not yet
    // reported, else Closed once the output has ended; none while the reader may still bring more.
    std::optional<PtyResult<std::string>> take_ready() {
        if (!buffer.empty()) return std::exchange(buffer, std::string());
        if (error) {
            auto text = std::move(*error);
            error.reset();
            return std::unexpected(PtyError::io(std::move(text)));
        }
        if (ended) return std::unexpected(PtyError::closed());
        return std::nullopt;
    }

    void end_reads() {
        std::unique_lock lock(buf_mu);
        ended = true;
        buf_cv.notify_all();
        wake_waiters(lock);
    }

    void wake_waiters(std::unique_lock<std::mutex>& lock) {
        auto woken = std::exchange(waiters, {});
        lock.unlock();
        for (auto& w : woken) w.wake();
    }

    void pump() {
        std::string pending;
        char block[READ_CHUNK];
        for (;;) {
            if (stopping) return finish(std::nullopt);
            pollfd p{master, POLLIN, 0};
            const int ready = ::poll(&p, 1, POLL_SLICE_MS);
            if (ready < 0 && errno != EINTR) return finish(errno_text(errno));
            if (ready <= 0) continue;
            const ssize_t n = ::read(master, block, sizeof block);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                // The kernel reports a terminal whose other side is closed as EIO: end of stream.
                if (errno == EIO) {
                    deliver(core::utf8_lossy(pending));
                    log::emit(log::Level::Debug, PTY_TARGET, "pty: reader EOF");
                    return finish(std::nullopt);
                }
                const std::string text = errno_text(errno);
                log::emit(log::Level::Warn, PTY_TARGET, "pty: reader error", {{"error", text}});
                return finish(text);
            }
            if (n == 0) {
                deliver(core::utf8_lossy(pending));
                log::emit(log::Level::Debug, PTY_TARGET, "pty: reader EOF");
                return finish(std::nullopt);
            }
            pending.append(block, static_cast<std::size_t>(n));
            const auto bad = core::utf8::first_invalid(pending);
            if (!bad) {
                deliver(std::move(pending));
                pending.clear();
            } else if (*bad > 0) {
                deliver(pending.substr(0, *bad));
                pending.erase(0, *bad);
            } else if (pending.size() > MAX_PENDING_PARTIAL) {
                deliver(core::utf8_lossy(pending));
                pending.clear();
            }
        }
    }
};

PtyResult<PtyHandle> PtyHandle::spawn(const PtyCommand& command) {
    core::child_guard::ChildSpec spec;
    spec.argv.push_back(command.program);
    spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
    std::map<std::string, std::string> env;
    if (!command.env_clear) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& [k, v] : command.env) env[k] = v;
    for (const auto& [k, v] : env) spec.env.push_back(k + "=" + v);
    if (command.cwd) spec.cwd = command.cwd->string();
    // A name is looked up on the child's PATH, as execvp would in the child.
    spec.path = command.program;
    if (command.program.find('/') == std::string::npos) {
        const auto path = env.find("PATH");
        auto found = core::find_on_path(command.program, path != env.end() ? path->second : "/bin:/usr/bin");
        if (!found) return std::unexpected(PtyError{PtyError::Kind::SpawnChild, errno_text(ENOENT), command.program, {}});
        spec.path = std::move(*found);
    }

    winsize size{command.rows, command.cols, 0, 0};
    int master = -1, terminal = -1;
    if (::openpty(&master, &terminal, nullptr, nullptr, &size) != 0)
        return std::unexpected(PtyError{PtyError::Kind::OpenPty, errno_text(errno), {}, {}});
    core::UniqueFd terminal_end(terminal);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    if (!command.echo) {
        termios mode{};
        if (::tcgetattr(terminal, &mode) == 0) {
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            ::tcsetattr(terminal, TCSANOW, &mode);
        }
    }
    spec.fds[0] = command.stdin_fd >= 0 ? command.stdin_fd : terminal;
    spec.fds[1] = spec.fds[2] = terminal;
    // It leads a session of its own with the terminal as its own; it goes with the gateway,
    // however that ends.
    spec.session = core::child_guard::Session::Terminal;
    auto started = core::child_guard::start_child(spec);
    terminal_end.reset();
    if (!started) {
        ::close(master);
        return std::unexpected(PtyError{PtyError::Kind::SpawnChild, errno_text(started.error()), command.program, {}});
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    auto inner = std::make_shared<Inner>();
    inner->master = master;
    inner->pid = started->pid();
    inner->child.emplace(std::move(*started));
    try {
        inner->reader = std::thread([raw = inner.get()] { raw->pump(); });
    } catch (const std::system_error& e) {
        return std::unexpected(PtyError{PtyError::Kind::OpenPty, std::string("reader thread: ") + e.what(), {}, {}});
    }
    return PtyHandle(std::move(inner));
}

PtyResult<std::string> PtyHandle::read_until(std::string_view needle, Duration timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock turn(inner_->reader_turn, std::defer_lock);
    if (!turn.try_lock_until(deadline)) return std::unexpected(PtyError::read_timeout(timeout));
    std::unique_lock lock(inner_->buf_mu);
    for (;;) {
        if (const auto p = inner_->buffer.find(needle); p != std::string::npos) {
            std::string before = inner_->buffer.substr(0, p);
            inner_->buffer.erase(0, p + needle.size());
            return before;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(PtyError::read_timeout(timeout));
        if (inner_->error) {
            auto text = std::move(*inner_->error);
            inner_->error.reset();
            return std::unexpected(PtyError::io(std::move(text)));
        }
        if (inner_->ended) return std::unexpected(PtyError::closed());
        const std::size_t seen = inner_->buffer.size();
        inner_->buf_cv.wait_until(lock, deadline, [&] { return inner_->buffer.size() != seen || inner_->ended; });
    }
}

PtyResult<void> PtyHandle::write_all(std::string_view bytes) const {
    std::lock_guard lock(inner_->write_mu);
    while (!bytes.empty()) {
        if (inner_->write_closed) return std::unexpected(PtyError::closed());
        const ssize_t n = ::write(inner_->master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{inner_->master, POLLOUT, 0};
            ::poll(&p, 1, POLL_SLICE_MS);
            continue;
        }
        return std::unexpected(PtyError::io(errno_text(errno)));
    }
    return {};
}

std::string PtyHandle::drain_buffer() const {
    std::lock_guard lock(inner_->buf_mu);
    return std::exchange(inner_->buffer, std::string());
}

PtyResult<std::string> PtyHandle::read_some(Duration timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock turn(inner_->reader_turn, std::defer_lock);
    if (!turn.try_lock_until(deadline)) return std::unexpected(PtyError::read_timeout(timeout));
    std::unique_lock lock(inner_->buf_mu);
    inner_->buf_cv.wait_until(lock, deadline, [&] { return !inner_->buffer.empty() || inner_->ended; });
    if (auto ready = inner_->take_ready()) return std::move(*ready);
    return std::unexpected(PtyError::read_timeout(timeout));
}

namespace {

// Waits on `strand` until the reader has something for a reader or the deadline passes. Every
// step runs on the strand, so the reader's wake-up (posted there) cannot come between the look at
// the buffer and the start of the wait.
asio::awaitable<void> wait_on_strand(std::shared_ptr<PtyHandle::Inner> inner, asio::strand<asio::any_io_executor> strand,
                                     Clock::time_point deadline) {
    auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
    {
        std::lock_guard lock(inner->buf_mu);
        if (!inner->buffer.empty() || inner->ended) co_return;
        inner->waiters.push_back({timer.get(), [strand, weak = std::weak_ptr<asio::steady_timer>(timer)] {
                                      asio::post(strand, [weak] {
                                          if (auto t = weak.lock()) t->cancel();
                                      });
                                  }});
    }
    struct Unregister {
        PtyHandle::Inner& inner;
        const void* id;
        ~Unregister() {
            std::lock_guard lock(inner.buf_mu);
            std::erase_if(inner.waiters, [this](const OutputWaiter& w) { return w.id == id; });
        }
    } unregister{*inner, timer.get()};
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<PtyResult<std::string>> PtyHandle::async_read_some(Duration timeout) const {
    const auto deadline = Clock::now() + timeout;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(inner_->buf_mu);
            if (auto ready = inner_->take_ready()) co_return std::move(*ready);
        }
        if (Clock::now() >= deadline) co_return std::unexpected(PtyError::read_timeout(timeout));
        co_await asio::co_spawn(strand, wait_on_strand(inner_, strand, deadline), asio::use_awaitable);
    }
}

bool PtyHandle::is_alive() const {
    std::lock_guard lock(inner_->child_mu);
    if (inner_->reaped || !inner_->child) return false;
    if (!inner_->child->try_reap()) return true;
    inner_->reaped = true;
    return false;
}

void PtyHandle::shutdown() const {
    inner_->write_closed = true;
    // The whole group goes with the child: a program the child started may hold the terminal open
    // after the child is gone.
    inner_->kill_and_reap();
    // A reader waiting on the terminal ends now, not when the last holder of it has gone.
    inner_->end_reads();
}

std::optional<std::uint32_t> PtyHandle::pid() const {
    if (inner_->pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(inner_->pid);
}

ChildGroup PtyHandle::child_group() const { return ChildGroup{static_cast<std::uint32_t>(std::max(inner_->pid, 0)), inner_}; }

void ChildGroup::terminate() const {
    const auto id = std::to_string(pid);
    // Through the child's own handle, never by its bare id: the guard reaps a child that ends at
    // once, and its id may then lead another process's group.
    int err = ESRCH;
    if (const auto inner = child.lock()) {
        std::lock_guard lock(inner->child_mu);
        if (!inner->reaped && inner->child) err = inner->child->signal_group(SIGTERM);
    }
    if (err == 0) return log::emit(log::Level::Debug, PTY_TARGET, "ChildGroup::terminate killpg SIGTERM sent", {{"pid", id}});
    if (err == ESRCH) return log::emit(log::Level::Debug, PTY_TARGET, "ChildGroup::terminate pgrp gone (ESRCH)", {{"pid", id}});
    log::emit(log::Level::Warn, PTY_TARGET, "ChildGroup::terminate SIGTERM delivery failed", {{"pid", id}, {"error", errno_text(err)}});
}

}  // namespace vellomar::cli_runtime
