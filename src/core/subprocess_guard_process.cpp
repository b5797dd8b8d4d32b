// The child guard's own loop. It is a fork of a process with other threads, whose locks this copy
// holds as they were: from its start on, only system calls (most made directly, past the
// sanitizers' wrappers, which take locks of their own), no allocation, no locks, no logging.
#include "core/subprocess_guard_process.hpp"

#include "core/subprocess_guard_wire.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace vellomar::core::child_guard::detail {

namespace {

namespace w = wire;

// Far more children than one process runs at once; past it a child is refused (it is then started
// by the process itself and watched).
constexpr std::size_t MAX_CHILDREN = 4096;
// How many processes one look at /proc takes in; a machine with more has the rest unlooked at.
constexpr std::size_t MAX_PROCESSES = 1u << 16;
// The end's rounds of stopping and killing, and how long it goes on at most.
constexpr int END_ROUND_MS = 2;
constexpr int END_LIMIT_MS = 10'000;

struct Started {
    pid_t pid;
    int channel;
};
struct Watched {
    pid_t pid;
    int pidfd;  // -1 without one
};

Started g_started[MAX_CHILDREN];
std::size_t g_started_count = 0;
Watched g_watched[MAX_CHILDREN];
std::size_t g_watched_count = 0;

pid_t g_pids[MAX_PROCESSES];
pid_t g_parents[MAX_PROCESSES];
bool g_marked[MAX_PROCESSES];
pid_t g_signalled[MAX_PROCESSES];
std::size_t g_signalled_count = 0;
alignas(8) char g_dirents[64 * 1024];
char g_text[1024];

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) { return ::syscall(number, a, b, c, d, e, f); }

void close_fd(int fd) {
    if (fd >= 0) sys(SYS_close, fd);
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const long n = sys(SYS_write, fd, reinterpret_cast<long>(at), static_cast<long>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const long n = sys(SYS_read, fd, reinterpret_cast<long>(at), static_cast<long>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One note on a socket, with a descriptor attached when `fd` is one.
void send_note(int socket, const w::Note& note, int fd = -1) {
    iovec part{const_cast<w::Note*>(&note), sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    while (sys(SYS_sendmsg, socket, reinterpret_cast<long>(&message), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void sleep_ms(int ms) {
    timespec pause{0, static_cast<long>(ms) * 1'000'000};
    sys(SYS_nanosleep, reinterpret_cast<long>(&pause), 0);
}

long now_ms() {
    timespec t{};
    sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&t));
    return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
}

// Digits of a non-negative number at `out`; the count written.
std::size_t put_number(char* out, long value) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof digits);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// The signals the guard sets aside for itself: a terminal's Ctrl-C, a stop sent to a group, a
// closed terminal are its owner's to handle; the guard ends when its owner's end of the socket
// closes. A child starts with them as they ship.
constexpr int IGNORED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU};

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    ::sigaction(sig, &action, nullptr);
}

// The starting child, between the fork and the program. `failed` gets the error number when it
// cannot become the program.
[[noreturn]] void become(const GuardSetup& setup, const w::Note& note, const int streams[3], char* path, char* cwd, char** argv,
                         char** envp, int failed) {
    sigset_t none;
    sigemptyset(&none);
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof(long) * 1);
    // What the guard and its owner set aside (an ignored signal stays ignored across exec).
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) set_disposition(sig, SIG_DFL);
    int err = 0;
    for (int i = 0; i < 3 && err == 0; ++i)
        if (sys(SYS_dup2, streams[i], i) < 0) err = errno;
    if (err == 0) {
        if (note.session == w::OWN_TERMINAL) {
            if (sys(SYS_setsid) < 0 || sys(SYS_ioctl, STDOUT_FILENO, TIOCSCTTY, 0) < 0) err = errno;
        } else if (sys(SYS_setpgid, 0, 0) < 0) {
            err = errno;
        }
    }
    // Where the group cannot be joined, the guard's subreaping still holds the child.
    if (setup.cgroup_procs >= 0) (void)write_all(setup.cgroup_procs, "0", 1);
    if (err == 0 && note.nice > 0) (void)sys(SYS_setpriority, PRIO_PROCESS, 0, note.nice);
    if (err == 0 && cwd[0] != '\0' && sys(SYS_chdir, reinterpret_cast<long>(cwd)) < 0) err = errno;
    // Nothing of the guard's reaches the program: its control socket, the channels, the group.
    if (err == 0 && sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
        sys(SYS_close_range, 3, static_cast<unsigned>(failed - 1), 0);
        sys(SYS_close_range, static_cast<unsigned>(failed + 1), ~0U, 0);
    }
    if (err == 0) {
        sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp));
        err = errno;
    }
    (void)write_all(failed, &err, sizeof err);
    sys(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Reads a START request's strings from the channel and starts the child; its answer goes back on
// the channel, which the guard then keeps until the child has ended.
void start_child(const GuardSetup& setup, const w::Note& note, int channel, const int streams[3]) {
    auto refuse = [&](int err) {
        send_note(channel, w::Note{.op = w::FAILED, .value = err});
        close_fd(channel);
    };
    if (note.length == 0 || note.length > w::MAX_REQUEST || note.argc == 0 || note.argc > w::MAX_STRINGS ||
        note.envc > w::MAX_STRINGS)
        return refuse(E2BIG);
    if (g_started_count == MAX_CHILDREN) return refuse(EAGAIN);
    const std::size_t pointers = (static_cast<std::size_t>(note.argc) + note.envc + 2) * sizeof(char*);
    const std::size_t size = pointers + note.length + 1;
    void* region = reinterpret_cast<void*>(sys(SYS_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) return refuse(ENOMEM);
    struct Unmap {
        void* at;
        std::size_t size;
        ~Unmap() { sys(SYS_munmap, reinterpret_cast<long>(at), static_cast<long>(size)); }
    } unmap{region, size};
    auto** table = static_cast<char**>(region);
    char* text = static_cast<char*>(region) + pointers;
    if (!read_all(channel, text, note.length)) return refuse(EPIPE);
    text[note.length] = '\0';
    // The program, the folder, then the arguments and the environment, each ended by a NUL.
    char* strings[2];
    char* at = text;
    char* const end = text + note.length;
    const std::size_t wanted = 2 + note.argc + note.envc;
    std::size_t found = 0;
    for (; found < wanted && at < end; ++found) {
        char* nul = static_cast<char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
        if (!nul) break;
        if (found < 2) strings[found] = at;
        else if (found < 2 + note.argc) table[found - 2] = at;
        else table[found - 1] = at;
        at = nul + 1;
    }
    if (found != wanted) return refuse(EINVAL);
    table[note.argc] = nullptr;
    table[note.argc + 1 + note.envc] = nullptr;

    int failed_pipe[2];
    if (sys(SYS_pipe2, reinterpret_cast<long>(failed_pipe), O_CLOEXEC) < 0) return refuse(errno);
    // A fork made directly: past the wrappers that would take locks this copy may hold.
    const long pid = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        close_fd(failed_pipe[0]);
        become(setup, note, streams, strings[0], strings[1], table, table + note.argc + 1, failed_pipe[1]);
    }
    close_fd(failed_pipe[1]);
    if (pid < 0) {
        close_fd(failed_pipe[0]);
        return refuse(errno);
    }
    int err = 0;
    const bool exec_failed = read_all(failed_pipe[0], &err, sizeof err);
    close_fd(failed_pipe[0]);
    if (exec_failed) {
        while (sys(SYS_wait4, pid, 0, 0, 0) < 0 && errno == EINTR) {
        }
        return refuse(err);
    }
    const int pidfd = static_cast<int>(sys(SYS_pidfd_open, pid, 0));
    send_note(channel, w::Note{.op = w::STARTED, .value = static_cast<std::int32_t>(pid)}, pidfd);
    close_fd(pidfd);
    g_started[g_started_count++] = Started{static_cast<pid_t>(pid), channel};
}

// Every ended child reaped; a started one's wait status goes to its owner.
void reap_ended() {
    for (;;) {
        int status = 0;
        const long pid = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        for (std::size_t i = 0; i < g_started_count; ++i) {
            if (g_started[i].pid != pid) continue;
            send_note(g_started[i].channel, w::Note{.op = w::ENDED, .value = status});
            close_fd(g_started[i].channel);
            g_started[i] = g_started[--g_started_count];
            break;
        }
    }
}

void watch(pid_t pid, int pidfd) {
    if (g_watched_count == MAX_CHILDREN || pid <= 1) return close_fd(pidfd);
    g_watched[g_watched_count++] = Watched{pid, pidfd};
}

void forget(pid_t pid) {
    for (std::size_t i = g_watched_count; i-- > 0;)
        if (g_watched[i].pid == pid) {
            close_fd(g_watched[i].pidfd);
            g_watched[i] = g_watched[--g_watched_count];
        }
}

// Every process's id and its parent's, read from /proc; the count.
std::size_t list_processes() {
    const int proc = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc < 0) return 0;
    std::size_t count = 0;
    for (;;) {
        const long got = sys(SYS_getdents64, proc, reinterpret_cast<long>(g_dirents), sizeof g_dirents);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(g_dirents + at);
            at += entry->d_reclen;
            long pid = 0;
            const char* name = entry->d_name;
            for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
            if (*name != '\0' || pid <= 0 || count == MAX_PROCESSES) continue;
            // "/proc/<pid>/stat": the parent is the second field after the command's closing ")".
            char path[40] = "/proc/";
            std::size_t n = 6 + put_number(path + 6, pid);
            std::memcpy(path + n, "/stat", 6);
            const int fd = static_cast<int>(sys(SYS_openat, proc, reinterpret_cast<long>(path + 6), O_RDONLY | O_CLOEXEC));
            if (fd < 0) continue;
            const long read = sys(SYS_read, fd, reinterpret_cast<long>(g_text), sizeof g_text - 1);
            close_fd(fd);
            if (read <= 0) continue;
            g_text[read] = '\0';
            const char* close = nullptr;
            for (const char* c = g_text; *c; ++c)
                if (*c == ')') close = c;
            if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') continue;
            long parent = 0;
            for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
            g_pids[count] = static_cast<pid_t>(pid);
            g_parents[count] = static_cast<pid_t>(parent);
            ++count;
        }
    }
    close_fd(proc);
    return count;
}

bool is_root(pid_t pid, pid_t self) {
    if (pid == self) return true;
    for (std::size_t i = 0; i < g_watched_count; ++i)
        if (g_watched[i].pid == pid) return true;
    return false;
}

pid_t g_tree[MAX_PROCESSES];

// The guard's descendants and the watched children with theirs, as /proc lists them now: their
// entries marked.
void mark_descendants(std::size_t count, pid_t self) {
    std::size_t in_tree = 0;
    const auto below = [&](pid_t parent) {
        if (is_root(parent, self)) return true;
        for (std::size_t j = 0; j < in_tree; ++j)
            if (g_tree[j] == parent) return true;
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        g_marked[i] = g_pids[i] != self && is_root(g_pids[i], self);
        if (g_marked[i]) g_tree[in_tree++] = g_pids[i];
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (g_marked[i] || g_pids[i] == self || !below(g_parents[i])) continue;
            g_marked[i] = grew = true;
            g_tree[in_tree++] = g_pids[i];
        }
    }
}

bool signalled(pid_t pid) {
    for (std::size_t i = 0; i < g_signalled_count; ++i)
        if (g_signalled[i] == pid) return true;
    return false;
}


sigset_t g_child_ended;

void drain(int signal_fd) {
    signalfd_siginfo info;
    while (sys(SYS_read, signal_fd, reinterpret_cast<long>(&info), sizeof info) > 0) {
    }
}

// One note from the owner, carried out; false at the socket's end.
bool take_request(const GuardSetup& setup) {
    w::Note note{};
    int received[4] = {-1, -1, -1, -1};
    iovec part{&note, sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof received)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    long got;
    while ((got = sys(SYS_recvmsg, setup.control, reinterpret_cast<long>(&message), MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return false;
    std::size_t fd_count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < n && fd_count < 4; ++i) std::memcpy(&received[fd_count++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        }
    const bool whole = got == static_cast<long>(sizeof note);
    if (whole && note.op == w::START && fd_count == 4) {
        start_child(setup, note, received[0], received + 1);
        for (int i = 1; i < 4; ++i) close_fd(received[i]);
        return true;
    }
    if (whole && note.op == w::WATCH) {
        watch(note.value, fd_count > 0 ? received[0] : -1);
        for (std::size_t i = 1; i < fd_count; ++i) close_fd(received[i]);
        return true;
    }
    for (std::size_t i = 0; i < fd_count; ++i) close_fd(received[i]);
    if (whole && note.op == w::FORGET) forget(note.value);
    return true;
}

// The owner is gone: everything it started goes, whatever group or session it moved to. The
// control group is emptied at once where there is one; then every descendant of the guard (and of
// the watched children) is stopped, look after look until no new one turns up (a stopped process
// starts nothing, and a watched one's orphans would go to init, out of reach), and all of them
// are killed; orphans of the guard's own come back to it and are reaped.
void end_everything(const GuardSetup& setup) {
    if (setup.cgroup_kill >= 0) (void)write_all(setup.cgroup_kill, "1", 1);
    const pid_t self = static_cast<pid_t>(sys(SYS_getpid));
    const long until = now_ms() + END_LIMIT_MS;
    while (now_ms() < until) {
        g_signalled_count = 0;
        for (bool more = true; more && now_ms() < until;) {
            more = false;
            const std::size_t count = list_processes();
            mark_descendants(count, self);
            for (std::size_t i = 0; i < count; ++i) {
                if (!g_marked[i] || signalled(g_pids[i]) || g_signalled_count == MAX_PROCESSES) continue;
                sys(SYS_kill, g_pids[i], SIGSTOP);
                g_signalled[g_signalled_count++] = g_pids[i];
                more = true;
            }
        }
        for (std::size_t i = 0; i < g_signalled_count; ++i) sys(SYS_kill, g_signalled[i], SIGKILL);
        // A watched child that /proc no longer lists (or one past its size) still goes.
        for (std::size_t i = 0; i < g_watched_count; ++i)
            if (g_watched[i].pidfd >= 0) sys(SYS_pidfd_send_signal, g_watched[i].pidfd, SIGKILL, 0, 0);
        reap_ended();
        if (g_signalled_count == 0) {
            int status = 0;
            const long got = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
            if (got < 0 && errno == ECHILD) break;
        }
        sleep_ms(END_ROUND_MS);
    }
}

// The owner's system prompt files ("vellomar-prompt-<owner>-…"), which it could not remove itself.
void remove_prompt_files(const GuardSetup& setup) {
    if (!setup.temp_dir) return;
    char prefix[64] = "vellomar-prompt-";
    std::size_t length = 16 + put_number(prefix + 16, setup.owner);
    prefix[length++] = '-';
    const int dir = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(setup.temp_dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return;
    for (;;) {
        const long got = sys(SYS_getdents64, dir, reinterpret_cast<long>(g_dirents), sizeof g_dirents);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(g_dirents + at);
            at += entry->d_reclen;
            if (entry->d_type == DT_REG && std::strncmp(entry->d_name, prefix, length) == 0)
                sys(SYS_unlinkat, dir, reinterpret_cast<long>(entry->d_name), 0);
        }
    }
    close_fd(dir);
}

void remove_cgroup(const GuardSetup& setup) {
    if (!setup.cgroup_dir) return;
    // Removable once its last process has been reaped, which the kill above started.
    for (int i = 0; i < 500; ++i) {
        if (sys(SYS_unlinkat, AT_FDCWD, reinterpret_cast<long>(setup.cgroup_dir), AT_REMOVEDIR) == 0 || errno != EBUSY) return;
        sleep_ms(END_ROUND_MS);
    }
}

// Each of the descriptors to keep, and nothing else of the owner's (its listening socket, its
// databases, the pipes of whoever started it); the standard streams on /dev/null, so that a
// descriptor that arrives never takes their numbers.
void close_all_but(const int* keep, std::size_t count) {
    int sorted[8];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (keep[i] >= 0) sorted[n++] = keep[i];
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) {
            const int t = sorted[j];
            sorted[j] = sorted[j - 1];
            sorted[j - 1] = t;
        }
    unsigned from = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned>(sorted[i]) > from) sys(SYS_close_range, from, static_cast<unsigned>(sorted[i]) - 1, 0);
        from = static_cast<unsigned>(sorted[i]) + 1;
    }
    sys(SYS_close_range, from, ~0U, 0);
    const int null = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR));
    for (int fd = 0; fd < 3; ++fd)
        if (null >= 0 && null != fd) sys(SYS_dup3, null, fd, 0);
    if (null > 2) close_fd(null);
}

// A fork made directly, past the wrappers that would take locks this copy may hold: 0 in the
// child.
long fork_now() { return sys(SYS_clone, SIGCHLD, 0, 0, 0, 0); }

// Whether the children's control group takes a process: a child joins it and reports.
bool cgroup_usable(const GuardSetup& setup) {
    if (setup.cgroup_procs < 0 || setup.cgroup_kill < 0) return false;
    const long pid = fork_now();
    if (pid == 0) sys(SYS_exit_group, write_all(setup.cgroup_procs, "0", 1) ? 0 : 1);
    if (pid < 0) return false;
    int status = 0;
    while (sys(SYS_wait4, pid, reinterpret_cast<long>(&status), 0, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The starter: takes the owner's requests, starts the children and tells their ends. When the
// owner's end closes it ends what it was handed and, without a keeper above it, everything.
[[noreturn]] void starter_main(const GuardSetup& setup, bool announce) {
    // A fork does not inherit it: the children's orphans come here first, and to the keeper only
    // when this has gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int ended = static_cast<int>(sys(SYS_signalfd4, -1, reinterpret_cast<long>(&g_child_ended), sizeof(long) * 1, SFD_CLOEXEC | SFD_NONBLOCK));
    if (announce)
        send_note(setup.control, w::Note{.op = w::READY,
                                         .value = setup.cgroup_kill >= 0 ? w::CONTAINED_BY_CGROUP : w::CONTAINED_BY_SUBREAPER,
                                         .pid = static_cast<std::int32_t>(sys(SYS_getpid))});
    for (;;) {
        pollfd fds[2] = {{setup.control, POLLIN, 0}, {ended, POLLIN, 0}};
        const long ready = sys(SYS_poll, reinterpret_cast<long>(fds), ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (ended >= 0 && fds[1].revents) drain(ended);
        reap_ended();
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!take_request(setup)) break;
    }
    // Its keeper (when it still has one) waits for this, then sweeps what is left below it.
    end_everything(setup);
    remove_prompt_files(setup);
    remove_cgroup(setup);
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace

[[noreturn]] void guard_main(const GuardSetup& given) {
    ::prctl(PR_SET_NAME, "vellomar-guard", 0, 0, 0);
    // Out of its owner's process group and session: a kill of that group, or the closing of its
    // terminal, ends the owner and not the guard, which then ends what the owner started.
    sys(SYS_setsid);
    // Every orphan below the guard (a child's child that left for a session of its own, whose
    // parent then ended) comes back to it rather than to init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (int sig : IGNORED) set_disposition(sig, SIG_IGN);
    const int keep[] = {given.control, given.cgroup_procs, given.cgroup_kill};
    close_all_but(keep, sizeof keep / sizeof keep[0]);
    GuardSetup setup = given;
    if (!cgroup_usable(setup)) {
        close_fd(std::exchange(setup.cgroup_procs, -1));
        close_fd(std::exchange(setup.cgroup_kill, -1));
    }
    sigemptyset(&g_child_ended);
    sigaddset(&g_child_ended, SIGCHLD);
    sys(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&g_child_ended), 0, sizeof(long) * 1);

    // Two of it: this keeper, above the starter that does the work. A starter that is killed
    // leaves its children to the keeper, which is their ancestor and subreaper too, and starts
    // another; a keeper that is killed leaves the starter, which goes on alone.
    const auto start_starter = [&](bool announce) {
        const long pid = fork_now();
        if (pid == 0) starter_main(setup, announce);
        return static_cast<pid_t>(pid);
    };
    pid_t starter = start_starter(true);
    const int ended = static_cast<int>(sys(SYS_signalfd4, -1, reinterpret_cast<long>(&g_child_ended), sizeof(long) * 1, SFD_CLOEXEC | SFD_NONBLOCK));
    for (;;) {
        // The owner's end closing is all it waits for on the socket, which the starter reads.
        pollfd fds[2] = {{setup.control, 0, 0}, {ended, POLLIN, 0}};
        const long ready = sys(SYS_poll, reinterpret_cast<long>(fds), ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLHUP | POLLERR)) break;
        if (ended >= 0 && fds[1].revents) drain(ended);
        for (;;) {
            int status = 0;
            const long pid = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
            if (pid < 0 && errno == EINTR) continue;
            if (pid <= 0) break;
            if (pid == starter) starter = start_starter(true);
        }
        if (starter < 0) {
            sleep_ms(100);
            starter = start_starter(true);
        }
    }
    // The starter ends what it was handed first (it must not be stopped halfway), then everything
    // below goes.
    for (const long until = now_ms() + END_LIMIT_MS; starter > 0 && now_ms() < until;) {
        int status = 0;
        const long pid = sys(SYS_wait4, starter, reinterpret_cast<long>(&status), WNOHANG, 0);
        if (pid == starter || (pid < 0 && errno == ECHILD)) break;
        sleep_ms(END_ROUND_MS);
    }
    end_everything(setup);
    remove_prompt_files(setup);
    remove_cgroup(setup);
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace vellomar::core::child_guard::detail
