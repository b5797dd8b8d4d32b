#include "core/subprocess_guard.hpp"

#include "core/log.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace vellomar::core::child_guard {

namespace {

constexpr std::string_view GUARD_TARGET = "vellomar_core::subprocess_guard";

struct Note {
    std::int32_t op;
    std::int32_t group;
};
constexpr std::int32_t WATCH = 1;
constexpr std::int32_t FORGET = 2;
// Far more children than a gateway runs at once; past it a child is not guarded.
constexpr std::size_t MAX_GROUPS = 8192;

std::atomic<int> guard_socket{-1};
std::atomic<pid_t> guard_process{-1};
std::atomic<bool> send_failed_logged{false};
std::mutex start_mu;

// The forked guard. The parent has other threads, whose locks this copy holds as they were: only
// system calls from here on, no allocation, no locks, no logging.
[[noreturn]] void guard_main(int fd) {
    static pid_t groups[MAX_GROUPS];
    std::size_t count = 0;
    ::prctl(PR_SET_NAME, "vellomar-guard", 0, 0, 0);
    // A terminal's Ctrl-C or a stop sent to the gateway's group is the gateway's to handle; the
    // guard ends when the gateway's end of the socket closes.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &ignore, nullptr);
    // Nothing of the gateway's (its listening socket, its databases, the pipes of whoever started
    // it) stays open here.
    if (fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0U, 0U);
    for (;;) {
        Note note{};
        const auto got = ::syscall(SYS_recvfrom, fd, &note, sizeof note, 0, nullptr, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (got != static_cast<long>(sizeof note) || note.group <= 1) continue;
        if (note.op == WATCH) {
            if (count < MAX_GROUPS) groups[count++] = note.group;
        } else if (note.op == FORGET) {
            for (std::size_t i = count; i-- > 0;)
                if (groups[i] == note.group) {
                    groups[i] = groups[--count];
                    break;
                }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        ::kill(-groups[i], SIGKILL);
        // A child that moved itself to another group.
        ::kill(groups[i], SIGKILL);
    }
    ::_exit(0);
}

void send_note(std::int32_t op, pid_t group) {
    const int fd = guard_socket.load(std::memory_order_acquire);
    if (fd < 0 || group <= 1) return;
    const Note note{op, static_cast<std::int32_t>(group)};
    ssize_t sent;
    while ((sent = ::send(fd, &note, sizeof note, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent == static_cast<ssize_t>(sizeof note) || send_failed_logged.exchange(true)) return;
    log::emit(log::Level::Warn, GUARD_TARGET, "Child guard unreachable — children may outlive this process",
              {{"error", std::strerror(errno)}});
}

}  // namespace

std::expected<void, std::string> start() {
    std::lock_guard lock(start_mu);
    if (guard_socket.load() >= 0) return {};
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(fmt::format("socketpair: {}", std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return std::unexpected(fmt::format("fork: {}", std::strerror(err)));
    }
    if (pid == 0) {
        ::close(pair[0]);
        guard_main(pair[1]);
    }
    ::close(pair[1]);
    // A guard that stopped reading must not stall a start for long.
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    guard_process.store(pid);
    guard_socket.store(pair[0], std::memory_order_release);
    return {};
}

pid_t guard_pid() { return guard_process.load(); }

void watch(pid_t group) { send_note(WATCH, group); }

void forget(pid_t group) { send_note(FORGET, group); }

}  // namespace vellomar::core::child_guard
