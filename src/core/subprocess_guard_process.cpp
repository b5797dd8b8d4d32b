// The child guard's own loop. It is a fork of a process with other threads, whose locks this copy
// holds as they were: from its start on, only system calls (most made directly, past the
// sanitizers' wrappers, which take locks of their own), no allocation, no locks, no logging.
#include "core/subprocess_guard_process.hpp"

#include "core/subprocess_guard.hpp"
#include "core/subprocess_guard_wire.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <sched.h>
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

// What a holder tells its starter of its child, in memory the two share: a holder killed before
// its child ended is known for one by the state it left, and its starter carries out the stop.
enum SlotState : std::int32_t { SLOT_FREE = 0, SLOT_STARTING, SLOT_RUNNING, SLOT_ENDED };
struct Slot {
    std::int32_t state;
    std::int32_t child;
};

// A holder the starter forked, until it is reaped: its slot, and its end of the child's channel,
// kept so that the owner hears of the child's end from the starter when the holder is gone.
struct Started {
    pid_t pid;
    int slot;
    int channel;
};
// A holder reaped, with its wait status, until the starter has looked at what it left.
struct Reaped {
    Started holder;
    int status;
};
struct Watched {
    pid_t pid;
    int pidfd;  // -1 without one
};

Started g_started[MAX_CHILDREN];
std::size_t g_started_count = 0;
Slot* g_slots = nullptr;  // MAX_CHILDREN, shared by a starter and its holders; none where it could not be made
int g_slot = -1;          // in a holder, its own
Reaped g_reaped[MAX_CHILDREN];
std::size_t g_reaped_count = 0;
// Processes a holder left to its starter when it was killed after its child had ended on its
// own: what that child detached, which no later stop is to take.
pid_t g_released[MAX_CHILDREN];
std::size_t g_released_count = 0;
// Single children's groups ("child-<holder>") the starter removes once they are empty.
pid_t g_left_groups[MAX_CHILDREN];
std::size_t g_left_groups_count = 0;
// The child of a killed holder while its starter stops it, and its wait status once reaped.
pid_t g_orphaned_child = -1;
int g_orphaned_status = STATUS_UNKNOWN;
// The owner's limit on open descriptors, which the starter raises for the channels it keeps;
// the children start with the owner's.
rlimit g_owner_files{};
bool g_raised_files = false;
Watched g_watched[MAX_CHILDREN];
std::size_t g_watched_count = 0;
// In a holder: the child it holds, and its wait status once reaped.
pid_t g_held = -1;
int g_held_status = STATUS_UNKNOWN;
bool g_held_reaped = false;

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

// One note on a socket, with `count` descriptors attached (at most four); what sendmsg returned.
long send_note_with(int socket, const w::Note& note, const int* fds, std::size_t count) {
    iovec part{const_cast<w::Note*>(&note), sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (count > 0 && count <= 4) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    long sent;
    while ((sent = sys(SYS_sendmsg, socket, reinterpret_cast<long>(&message), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent;
}

// One note on a socket, with a descriptor attached when `fd` is one.
void send_note(int socket, const w::Note& note, int fd = -1) { (void)send_note_with(socket, note, &fd, fd >= 0 ? 1 : 0); }

// One note from a socket, with up to four descriptors attached (`count` of them, closed on exec);
// what recvmsg returned.
long receive_note(int socket, w::Note& note, int (&received)[4], std::size_t& count) {
    iovec part{&note, sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof received)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    long got;
    while ((got = sys(SYS_recvmsg, socket, reinterpret_cast<long>(&message), MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    count = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < n && count < 4; ++i) std::memcpy(&received[count++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        }
    return got;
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
[[noreturn]] void become(int cgroup_procs, const w::Note& note, const int streams[3], char* path, char* cwd, char** argv,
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
    if (cgroup_procs >= 0) (void)write_all(cgroup_procs, "0", 1);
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

// What the starting child is handed, in the memory it shares with its holder until its exec.
struct Becoming {
    int cgroup_procs;
    const w::Note* note;
    const int* streams;
    char* path;
    char* cwd;
    char** argv;
    char** envp;
    int failed[2];
};

int become_from(void* arg) {
    const auto* b = static_cast<const Becoming*>(arg);
    close_fd(b->failed[0]);
    become(b->cgroup_procs, *b->note, b->streams, b->path, b->cwd, b->argv, b->envp, b->failed[1]);
}

long fork_now();

// The child's own stack while it shares the holder's memory (sanitized builds' frames are large).
constexpr std::size_t CHILD_STACK_BYTES = 256 * 1024;

// Starts the child as a vfork does: it runs in the holder's memory, on a stack of its own, until
// its program replaces it, and the holder waits meanwhile. A fork would copy the holder's page
// tables for a process that drops them at once, and the exec would tear them down again, both on
// the way to the program. A fork where no stack can be had. The pid, or -1 with errno set.
long start_in_shared_memory(Becoming& b) {
    void* stack = reinterpret_cast<void*>(
        sys(SYS_mmap, 0, CHILD_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
    if (stack == MAP_FAILED) {
        const long pid = fork_now();
        if (pid == 0) become_from(&b);
        return pid;
    }
    const long pid = ::clone(become_from, static_cast<char*>(stack) + CHILD_STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD, &b);
    const int err = errno;
    sys(SYS_munmap, reinterpret_cast<long>(stack), CHILD_STACK_BYTES);
    errno = err;
    return pid;
}

[[noreturn]] void hold(const GuardSetup& setup, int hand);

// The holder forked ahead for the next child, and the starter's end of the socket that hands it
// the child's request: the fork and the holder's own setting up are then off the start's path.
// None until the first is forked, or while one cannot be.
pid_t g_spare = -1;
int g_spare_hand = -1;
// Rung by a holder once its child has left the starting state (executed, or failed to): the
// starter forks the next spare only then, so that fork and the spare's setting up do not take
// the CPU from the child being started. -1 where it could not be made.
int g_started_ring = -1;

void fork_spare(const GuardSetup& setup) {
    int hand[2];
    if (sys(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reinterpret_cast<long>(hand)) < 0) return;
    // A fork made directly: past the wrappers that would take locks this copy may hold.
    const long pid = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        close_fd(hand[0]);
        hold(setup, hand[1]);
    }
    close_fd(hand[1]);
    if (pid < 0) return close_fd(hand[0]);
    g_spare = static_cast<pid_t>(pid);
    g_spare_hand = hand[0];
}

// Whether a note waits on the socket.
bool pending(int socket) {
    pollfd p{socket, POLLIN, 0};
    return sys(SYS_poll, reinterpret_cast<long>(&p), 1, 0) > 0;
}

// Whether a holder this starter handed a request to is still starting its child.
bool a_child_starting() {
    for (std::size_t i = 0; g_slots && i < g_started_count; ++i)
        if (g_started[i].slot >= 0 && __atomic_load_n(&g_slots[g_started[i].slot].state, __ATOMIC_ACQUIRE) == SLOT_STARTING) return true;
    return false;
}

void drain_ring() {
    std::uint64_t rung = 0;
    if (g_started_ring >= 0) (void)sys(SYS_read, g_started_ring, reinterpret_cast<long>(&rung), sizeof rung);
}

// Hands a START request to the spare holder (forking one first where there is none), which reads
// its strings from the channel, starts the child and answers on the channel. The starter keeps
// its copy of the channel.
void start_child(const GuardSetup& setup, const w::Note& note, int channel, const int streams[3]) {
    auto refuse = [&](int err) {
        send_note(channel, w::Note{.op = w::FAILED, .value = err});
        close_fd(channel);
    };
    if (note.length == 0 || note.length > w::MAX_REQUEST || note.argc == 0 || note.argc > w::MAX_STRINGS ||
        note.envc > w::MAX_STRINGS)
        return refuse(E2BIG);
    if (g_started_count == MAX_CHILDREN) return refuse(EAGAIN);

    int slot = -1;
    for (std::size_t i = 0; g_slots && i < MAX_CHILDREN && slot < 0; ++i)
        if (__atomic_load_n(&g_slots[i].state, __ATOMIC_ACQUIRE) == SLOT_FREE) slot = static_cast<int>(i);
    if (slot >= 0) {
        g_slots[slot].child = 0;
        __atomic_store_n(&g_slots[slot].state, SLOT_STARTING, __ATOMIC_RELEASE);
    }
    w::Note handed = note;
    handed.value = slot;
    const int fds[4] = {channel, streams[0], streams[1], streams[2]};
    // A spare that went (killed by someone who may) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (g_spare < 0) fork_spare(setup);
        if (g_spare < 0) break;
        const long sent = send_note_with(g_spare_hand, handed, fds, 4);
        const pid_t holder = g_spare;
        close_fd(std::exchange(g_spare_hand, -1));
        g_spare = -1;
        if (sent == static_cast<long>(sizeof handed)) {
            g_started[g_started_count++] = Started{holder, slot, channel};
            return;
        }
        // It made a group of its own, which nothing will use.
        if (g_left_groups_count < MAX_CHILDREN) g_left_groups[g_left_groups_count++] = holder;
    }
    if (slot >= 0) __atomic_store_n(&g_slots[slot].state, SLOT_FREE, __ATOMIC_RELEASE);
    refuse(EAGAIN);
}

// Every ended child reaped: a holder's own child's wait status kept, a starter's holder put aside
// for a look at what it left.
void reap_ended() {
    for (;;) {
        int status = 0;
        const long pid = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        if (pid == g_held) {
            g_held_status = status;
            g_held_reaped = true;
        }
        if (pid == g_orphaned_child) g_orphaned_status = status;
        if (pid == g_spare) {
            close_fd(std::exchange(g_spare_hand, -1));
            g_spare = -1;
            if (g_left_groups_count < MAX_CHILDREN) g_left_groups[g_left_groups_count++] = static_cast<pid_t>(pid);
        }
        for (std::size_t i = 0; i < g_started_count; ++i) {
            if (g_started[i].pid != pid) continue;
            if (g_reaped_count < MAX_CHILDREN) g_reaped[g_reaped_count++] = Reaped{g_started[i], status};
            else close_fd(g_started[i].channel);
            g_started[i] = g_started[--g_started_count];
            break;
        }
        for (std::size_t i = 0; i < g_released_count; ++i) {
            if (g_released[i] != pid) continue;
            g_released[i] = g_released[--g_released_count];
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

bool is_watched(pid_t pid) {
    for (std::size_t i = 0; i < g_watched_count; ++i)
        if (g_watched[i].pid == pid) return true;
    return false;
}

pid_t g_tree[MAX_PROCESSES];

// The descendants of `self` (-1: none) and the processes `is_root` names with theirs, as /proc
// lists them now: their entries marked.
template <class IsRoot>
void mark_descendants(std::size_t count, pid_t self, IsRoot is_root) {
    std::size_t in_tree = 0;
    const auto below = [&](pid_t parent) {
        if (parent == self || is_root(parent)) return true;
        for (std::size_t j = 0; j < in_tree; ++j)
            if (g_tree[j] == parent) return true;
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        g_marked[i] = g_pids[i] != self && is_root(g_pids[i]);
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
    std::size_t fd_count = 0;
    const long got = receive_note(setup.control, note, received, fd_count);
    if (got <= 0) return false;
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

// Every descendant of `self` (-1: none) and every process `is_root` names with its descendants
// is stopped, look after look until no new one turns up (a stopped process starts nothing, and an
// orphan whose parent went would be out of reach), and all of them are killed; orphans of this
// process's own come back to it and are reaped. With `everything`, also the watched children, and
// until this process has no child left.
template <class IsRoot>
void sweep(pid_t self, IsRoot is_root, bool everything) {
    // A subreaper with no child has nothing below it: what its children started came to it when
    // they went. A thousand holders at once would otherwise each read all of /proc.
    siginfo_t info{};
    if (everything && g_watched_count == 0 && sys(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT, 0) < 0 &&
        errno == ECHILD)
        return;
    const long until = now_ms() + END_LIMIT_MS;
    while (now_ms() < until) {
        g_signalled_count = 0;
        for (bool more = true; more && now_ms() < until;) {
            more = false;
            const std::size_t count = list_processes();
            mark_descendants(count, self, is_root);
            for (std::size_t i = 0; i < count; ++i) {
                if (!g_marked[i] || signalled(g_pids[i]) || g_signalled_count == MAX_PROCESSES) continue;
                sys(SYS_kill, g_pids[i], SIGSTOP);
                g_signalled[g_signalled_count++] = g_pids[i];
                more = true;
            }
        }
        for (std::size_t i = 0; i < g_signalled_count; ++i) sys(SYS_kill, g_signalled[i], SIGKILL);
        // A watched child that /proc no longer lists (or one past its size) still goes.
        for (std::size_t i = 0; everything && i < g_watched_count; ++i)
            if (g_watched[i].pidfd >= 0) sys(SYS_pidfd_send_signal, g_watched[i].pidfd, SIGKILL, 0, 0);
        reap_ended();
        if (g_signalled_count == 0) {
            if (!everything) break;
            int status = 0;
            const long got = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
            if (got < 0 && errno == ECHILD) break;
        }
        sleep_ms(END_ROUND_MS);
    }
}

// The owner is gone: everything it started goes, whatever group or session it moved to. The
// control group is emptied at once where there is one; then every descendant of the guard and of
// the watched children (whose orphans would go to init).
void end_everything(int cgroup_kill) {
    if (cgroup_kill >= 0) (void)write_all(cgroup_kill, "1", 1);
    sweep(static_cast<pid_t>(sys(SYS_getpid)), is_watched, true);
}

// The owner's system prompt files ("vellomar-prompt-<owner>-…"), which it could not remove itself.
// Each entry of the folder `path` (relative to `at`), to `on_entry(folder, entry)`.
template <class OnEntry>
void each_entry(int at, const char* path, OnEntry on_entry) {
    const int dir = static_cast<int>(sys(SYS_openat, at, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return;
    for (;;) {
        const long got = sys(SYS_getdents64, dir, reinterpret_cast<long>(g_dirents), sizeof g_dirents);
        if (got <= 0) break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(g_dirents + offset);
            offset += entry->d_reclen;
            on_entry(dir, *entry);
        }
    }
    close_fd(dir);
}

void remove_prompt_files(const GuardSetup& setup) {
    if (!setup.temp_dir) return;
    char prefix[64] = "vellomar-prompt-";
    std::size_t length = 16 + put_number(prefix + 16, setup.owner);
    prefix[length++] = '-';
    each_entry(AT_FDCWD, setup.temp_dir, [&](int dir, const dirent64& entry) {
        if (entry.d_type == DT_REG && std::strncmp(entry.d_name, prefix, length) == 0)
            sys(SYS_unlinkat, dir, reinterpret_cast<long>(entry.d_name), 0);
    });
}

// Every empty group below the group folder `at`/`path`, each one's own groups first: the single
// children's ("child-<holder>") and what a child's own process (as root) made in its group, which
// would keep that group. Bounded in depth; one page of entries on the stack for each level.
void remove_groups_below(int at, const char* path, int depth = 0) {
    const int dir = static_cast<int>(sys(SYS_openat, at, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir < 0) return;
    alignas(8) char entries[4096];
    for (long got; depth < 16 && (got = sys(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries)) > 0;) {
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            remove_groups_below(dir, entry->d_name, depth + 1);
            sys(SYS_unlinkat, dir, reinterpret_cast<long>(entry->d_name), AT_REMOVEDIR);
        }
    }
    close_fd(dir);
}

bool populated(int events);

// The children's group, once nothing runs in it any more, and every group below it. The wait is
// for the group's own word that it is empty, not a fixed time: a thousand children killed at once
// take a while to go on a busy machine.
void remove_cgroup(const GuardSetup& setup) {
    if (!setup.cgroup_dir) return;
    const int events = setup.cgroup_dir_fd >= 0 ? static_cast<int>(sys(SYS_openat, setup.cgroup_dir_fd, reinterpret_cast<long>("cgroup.events"),
                                                                      O_RDONLY | O_CLOEXEC))
                                                : -1;
    for (const long until = now_ms() + 6 * END_LIMIT_MS;;) {
        if (setup.cgroup_dir_fd >= 0) remove_groups_below(setup.cgroup_dir_fd, ".");
        if (sys(SYS_unlinkat, AT_FDCWD, reinterpret_cast<long>(setup.cgroup_dir), AT_REMOVEDIR) == 0 || errno != EBUSY) break;
        if (now_ms() >= until) break;
        if (events >= 0 && populated(events)) {
            pollfd p{events, POLLPRI, 0};
            sys(SYS_poll, reinterpret_cast<long>(&p), 1, 100);
            reap_ended();
        } else {
            sleep_ms(END_ROUND_MS);
        }
    }
    close_fd(events);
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

// Whether a group's "cgroup.events" says a process still runs in it or below it.
bool populated(int events) {
    const long n = sys(SYS_pread64, events, reinterpret_cast<long>(g_text), sizeof g_text - 1, 0);
    if (n <= 0) return false;
    g_text[n] = '\0';
    for (const char* line = g_text; line && *line;) {
        if (std::strncmp(line, "populated ", 10) == 0) return line[10] != '0';
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return false;
}

bool is_listed(const pid_t* list, std::size_t count, pid_t pid) {
    for (std::size_t i = 0; i < count; ++i)
        if (list[i] == pid) return true;
    return false;
}

bool is_holder(pid_t pid) {
    if (pid == g_spare) return true;
    for (std::size_t i = 0; i < g_started_count; ++i)
        if (g_started[i].pid == pid) return true;
    return false;
}

// "child-<holder>", or a file in it, relative to the children's group.
void child_group_path(char* out, pid_t holder, const char* file) {
    std::memcpy(out, "child-", 6);
    std::size_t n = 6 + put_number(out + 6, holder);
    if (file) {
        out[n++] = '/';
        const std::size_t length = std::strlen(file);
        std::memcpy(out + n, file, length);
        n += length;
    }
    out[n] = '\0';
}

int open_child_group_file(const GuardSetup& setup, pid_t holder, const char* file, int flags) {
    if (setup.cgroup_dir_fd < 0) return -1;
    char path[64];
    child_group_path(path, holder, file);
    return static_cast<int>(sys(SYS_openat, setup.cgroup_dir_fd, reinterpret_cast<long>(path), flags | O_CLOEXEC));
}

// Removes a holder's group now, or once it is empty (at a later look).
void remove_child_group(const GuardSetup& setup, pid_t holder) {
    if (setup.cgroup_dir_fd < 0) return;
    char path[64];
    child_group_path(path, holder, nullptr);
    remove_groups_below(setup.cgroup_dir_fd, path);
    if (sys(SYS_unlinkat, setup.cgroup_dir_fd, reinterpret_cast<long>(path), AT_REMOVEDIR) == 0 || errno != EBUSY) return;
    if (!is_listed(g_left_groups, g_left_groups_count, holder) && g_left_groups_count < MAX_CHILDREN)
        g_left_groups[g_left_groups_count++] = holder;
}

void remove_left_groups(const GuardSetup& setup) {
    for (std::size_t i = g_left_groups_count; i-- > 0;) {
        char path[64];
        child_group_path(path, g_left_groups[i], nullptr);
        remove_groups_below(setup.cgroup_dir_fd, path);
        if (sys(SYS_unlinkat, setup.cgroup_dir_fd, reinterpret_cast<long>(path), AT_REMOVEDIR) == 0 || errno != EBUSY)
            g_left_groups[i] = g_left_groups[--g_left_groups_count];
    }
}

pid_t g_roots[MAX_CHILDREN];
std::size_t g_roots_count = 0;

// What a killed holder left to this process, its subreaper: its children that came here, but for
// the holders still running and what a holder left here before.
void take_left_processes() {
    const pid_t self = static_cast<pid_t>(sys(SYS_getpid));
    g_roots_count = 0;
    const std::size_t count = list_processes();
    for (std::size_t i = 0; i < count && g_roots_count < MAX_CHILDREN; ++i)
        if (g_parents[i] == self && !is_holder(g_pids[i]) && !is_listed(g_released, g_released_count, g_pids[i]))
            g_roots[g_roots_count++] = g_pids[i];
}

// A holder killed before its child ended: that is the child's stop, which this process carries
// out. The child's own group is emptied where it has one; else what the holder left here goes,
// with everything below it. The child's wait status, once this process reaped it.
int stop_left_child(const GuardSetup& setup, const Reaped& reaped) {
    g_orphaned_child = reaped.holder.slot >= 0 ? __atomic_load_n(&g_slots[reaped.holder.slot].child, __ATOMIC_ACQUIRE) : 0;
    g_orphaned_status = STATUS_UNKNOWN;
    const long until = now_ms() + END_LIMIT_MS;
    const int kill_fd = open_child_group_file(setup, reaped.holder.pid, "cgroup.kill", O_WRONLY);
    const int events = open_child_group_file(setup, reaped.holder.pid, "cgroup.events", O_RDONLY);
    if (kill_fd >= 0 && events >= 0 && write_all(kill_fd, "1", 1)) {
        while (populated(events) && now_ms() < until) {
            pollfd p{events, POLLPRI, 0};
            sys(SYS_poll, reinterpret_cast<long>(&p), 1, 10);
            reap_ended();
        }
    } else {
        take_left_processes();
        sweep(-1, [](pid_t pid) { return is_listed(g_roots, g_roots_count, pid); }, false);
    }
    close_fd(kill_fd);
    close_fd(events);
    // Its end is the last of it that comes here, while it is this process's child (its holder may
    // have reaped it just before it was killed).
    for (siginfo_t info{}; g_orphaned_child > 1 && g_orphaned_status == STATUS_UNKNOWN && now_ms() < until; sleep_ms(1)) {
        if (sys(SYS_waitid, P_PID, g_orphaned_child, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT, 0) < 0) break;
        reap_ended();
    }
    reap_ended();
    remove_child_group(setup, reaped.holder.pid);
    g_orphaned_child = -1;
    return g_orphaned_status;
}

// What the holders reaped since the last look left. A holder killed before its child ended: the
// child is stopped, and its owner told of its end. A holder killed after that: what the child
// detached stays, set apart from what a later killed holder leaves. The stops come first, so that
// nothing of a stopped child's is set apart among the rest.
void settle_reaped(const GuardSetup& setup) {
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < g_reaped_count;) {
            const Reaped reaped = g_reaped[i];
            const std::int32_t state = reaped.holder.slot >= 0 ? __atomic_load_n(&g_slots[reaped.holder.slot].state, __ATOMIC_ACQUIRE)
                                       : WIFSIGNALED(reaped.status) ? SLOT_RUNNING
                                                                    : SLOT_ENDED;
            const bool stopped = state == SLOT_STARTING || state == SLOT_RUNNING;
            if (stopped != (pass == 0)) {
                ++i;
                continue;
            }
            g_reaped[i] = g_reaped[--g_reaped_count];
            if (stopped) {
                const int status = stop_left_child(setup, reaped);
                send_note(reaped.holder.channel, state == SLOT_STARTING ? w::Note{.op = w::FAILED, .value = ECHILD}
                                                                        : w::Note{.op = w::ENDED, .value = status});
            } else if (WIFSIGNALED(reaped.status)) {
                take_left_processes();
                for (std::size_t r = 0; r < g_roots_count && g_released_count < MAX_CHILDREN; ++r)
                    g_released[g_released_count++] = g_roots[r];
                remove_child_group(setup, reaped.holder.pid);
            }
            close_fd(reaped.holder.channel);
            if (reaped.holder.slot >= 0) __atomic_store_n(&g_slots[reaped.holder.slot].state, SLOT_FREE, __ATOMIC_RELEASE);
        }
    }
    if (g_left_groups_count > 0) remove_left_groups(setup);
}

// A holder stopped (by its child's own command, say) would hold up its child's stop and keep what
// it holds from ending: it goes on at once. Only holders: what else came here may stop itself.
void continue_stopped_holders() {
    for (;;) {
        siginfo_t info{};
        if (sys(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info), WSTOPPED | WNOHANG, 0) < 0 || info.si_pid == 0) return;
        if (is_holder(info.si_pid)) sys(SYS_kill, info.si_pid, SIGCONT);
    }
}

// Tells the starter how the held child is.
void tell_starter(SlotState state, pid_t child) {
    if (!g_slots || g_slot < 0) return;
    const std::int32_t was = __atomic_load_n(&g_slots[g_slot].state, __ATOMIC_ACQUIRE);
    __atomic_store_n(&g_slots[g_slot].child, child, __ATOMIC_RELEASE);
    __atomic_store_n(&g_slots[g_slot].state, state, __ATOMIC_RELEASE);
    if (was == SLOT_STARTING && state != SLOT_STARTING && g_started_ring >= 0) {
        const std::uint64_t one = 1;
        (void)sys(SYS_write, g_started_ring, reinterpret_cast<long>(&one), sizeof one);
    }
}

// A child's holder: the process between the starter and one child, the subreaper of everything
// the child starts, so that a stop of the child (the owner's KILL on the channel, or the owner
// gone before the child ended) can end all of that, whatever group or session it moved to, and
// nothing else. Where it may, it makes the child a control group of its own and empties that.
// A child that ends on its own leaves what it detached running, and the holder stays until that
// has ended (with a group, until the group is empty, and then removes it). A holder killed before
// its child ended leaves the stop to its starter, which is the subreaper of what it held.
[[noreturn]] void hold(const GuardSetup& setup, int hand) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // What the starter held is not this process's to act on.
    g_started_count = 0;
    g_watched_count = 0;
    g_reaped_count = 0;
    g_released_count = 0;
    g_left_groups_count = 0;
    g_spare = -1;
    g_spare_hand = -1;
    if (g_raised_files) sys(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&g_owner_files), 0);
    const int keep[] = {hand, setup.cgroup_procs, setup.cgroup_dir_fd, g_started_ring};
    close_all_but(keep, sizeof keep / sizeof keep[0]);
    const int ended = static_cast<int>(sys(SYS_signalfd4, -1, reinterpret_cast<long>(&g_child_ended), sizeof(long) * 1, SFD_CLOEXEC | SFD_NONBLOCK));

    char group[32] = "child-";
    group[6 + put_number(group + 6, sys(SYS_getpid))] = '\0';
    int group_procs = setup.cgroup_procs, group_kill = -1, group_events = -1;
    bool own_group = false;
    if (setup.cgroup_dir_fd >= 0 && sys(SYS_mkdirat, setup.cgroup_dir_fd, reinterpret_cast<long>(group), 0755) == 0) {
        char file[64];
        const auto open_in_group = [&](const char* name, int flags) {
            const std::size_t length = std::strlen(group);
            std::memcpy(file, group, length);
            file[length] = '/';
            std::memcpy(file + length + 1, name, std::strlen(name) + 1);
            return static_cast<int>(sys(SYS_openat, setup.cgroup_dir_fd, reinterpret_cast<long>(file), flags | O_CLOEXEC));
        };
        const int procs = open_in_group("cgroup.procs", O_WRONLY);
        group_kill = open_in_group("cgroup.kill", O_WRONLY);
        group_events = open_in_group("cgroup.events", O_RDONLY);
        if (procs >= 0 && group_kill >= 0 && group_events >= 0) {
            group_procs = procs;
            own_group = true;
        } else {
            for (int fd : {procs, group_kill, group_events}) close_fd(fd);
            group_kill = group_events = -1;
            sys(SYS_unlinkat, setup.cgroup_dir_fd, reinterpret_cast<long>(group), AT_REMOVEDIR);
        }
    }
    const auto remove_group = [&] {
        if (!own_group) return;
        for (int i = 0; i < 500; ++i) {
            remove_groups_below(setup.cgroup_dir_fd, group);
            if (sys(SYS_unlinkat, setup.cgroup_dir_fd, reinterpret_cast<long>(group), AT_REMOVEDIR) == 0 || errno != EBUSY) return;
            sleep_ms(END_ROUND_MS);
        }
    };

    // Set up ahead, it waits for its child's request: the START note (`value` its slot), the
    // child's channel and its three standard streams. The socket's end is the starter's.
    w::Note note{};
    int received[4] = {-1, -1, -1, -1};
    std::size_t fd_count = 0;
    {
        const long got = receive_note(hand, note, received, fd_count);
        close_fd(hand);
        if (got != static_cast<long>(sizeof note) || fd_count != 4) {
            for (int fd : received) close_fd(fd);
            remove_group();
            sys(SYS_exit_group, 0);
        }
    }
    g_slot = note.value;
    const int channel = received[0];
    const int* const streams = received + 1;
    const auto refuse = [&](int err) {
        tell_starter(SLOT_ENDED, 0);
        send_note(channel, w::Note{.op = w::FAILED, .value = err});
        remove_group();
        sys(SYS_exit_group, 0);
        __builtin_unreachable();
    };

    // The program, the folder, then the arguments and the environment, each ended by a NUL.
    const std::size_t pointers = (static_cast<std::size_t>(note.argc) + note.envc + 2) * sizeof(char*);
    const std::size_t size = pointers + note.length + 1;
    void* region = reinterpret_cast<void*>(sys(SYS_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) refuse(ENOMEM);
    auto** table = static_cast<char**>(region);
    char* text = static_cast<char*>(region) + pointers;
    if (!read_all(channel, text, note.length)) refuse(EPIPE);
    text[note.length] = '\0';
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
    if (found != wanted) refuse(EINVAL);
    table[note.argc] = nullptr;
    table[note.argc + 1 + note.envc] = nullptr;
    char* const path = strings[0];
    char* const cwd = strings[1];
    char** const argv = table;
    char** const envp = table + note.argc + 1;

    int failed_pipe[2];
    if (sys(SYS_pipe2, reinterpret_cast<long>(failed_pipe), O_CLOEXEC) < 0) {
        const int err = errno;
        tell_starter(SLOT_ENDED, 0);
        send_note(channel, w::Note{.op = w::FAILED, .value = err});
        remove_group();
        sys(SYS_exit_group, 0);
    }
    Becoming becoming{group_procs, &note, streams, path, cwd, argv, envp, {failed_pipe[0], failed_pipe[1]}};
    const long pid = start_in_shared_memory(becoming);
    const int fork_error = errno;
    close_fd(failed_pipe[1]);
    // The child's streams are the child's alone: a copy here would hold its pipes open.
    for (int i = 0; i < 3; ++i) close_fd(streams[i]);
    int err = pid < 0 ? fork_error : 0;
    if (pid > 0 && read_all(failed_pipe[0], &err, sizeof err)) {
        while (sys(SYS_wait4, pid, 0, 0, 0) < 0 && errno == EINTR) {
        }
    } else if (pid > 0) {
        err = 0;
    }
    close_fd(failed_pipe[0]);
    if (err != 0) {
        tell_starter(SLOT_ENDED, 0);
        send_note(channel, w::Note{.op = w::FAILED, .value = err});
        remove_group();
        sys(SYS_exit_group, 0);
    }
    g_held = static_cast<pid_t>(pid);
    tell_starter(SLOT_RUNNING, g_held);
    const int pidfd = static_cast<int>(sys(SYS_pidfd_open, pid, 0));
    send_note(channel, w::Note{.op = w::STARTED, .value = static_cast<std::int32_t>(pid)}, pidfd);
    close_fd(pidfd);

    // The owner's notes, carried out: a signal reaches the child (or its group) only while it is
    // unreaped, so its id is its own. A KILL before the child has been told ended is a stop, and
    // so is the channel's end: the owner went without waiting for the child.
    const auto stop_asked = [&] {
        for (;;) {
            pollfd p{channel, POLLIN, 0};
            if (sys(SYS_poll, reinterpret_cast<long>(&p), 1, 0) <= 0) return false;
            w::Note asked{};
            const long got = sys(SYS_recvfrom, channel, reinterpret_cast<long>(&asked), sizeof asked, MSG_DONTWAIT, 0, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
            if (got <= 0 || asked.op == w::KILL) return true;
            if (g_held_reaped || asked.value <= 0 || asked.value >= NSIG) continue;
            if (asked.op == w::SIGNAL_GROUP && sys(SYS_kill, -pid, asked.value) == 0) continue;
            if (asked.op == w::SIGNAL || asked.op == w::SIGNAL_GROUP) sys(SYS_kill, pid, asked.value);
        }
    };
    bool stop = false;
    while (!stop) {
        pollfd fds[2] = {{channel, POLLIN, 0}, {ended, POLLIN, 0}};
        const long ready = sys(SYS_poll, reinterpret_cast<long>(fds), ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) sleep_ms(END_ROUND_MS);
        if (ended >= 0 && fds[1].revents) drain(ended);
        reap_ended();
        // The owner asks for the stop before it kills the child itself, so a child that died of
        // it finds the ask here.
        if (g_held_reaped || fds[0].revents) stop = stop_asked();
        if (g_held_reaped) break;
    }
    if (stop) {
        if (group_kill >= 0) (void)write_all(group_kill, "1", 1);
        if (!g_held_reaped) {
            sys(SYS_kill, pid, SIGKILL);
            int status = 0;
            long got;
            while ((got = sys(SYS_wait4, pid, reinterpret_cast<long>(&status), 0, 0)) < 0 && errno == EINTR) {
            }
            if (got == pid) g_held_status = status;
            g_held_reaped = true;
        }
    }
    // Orphans of the child came here, whatever session they made: all of them go, before the
    // owner hears of the end, so that a stopped child's end is the end of all it started. The
    // group says when all in it have gone; what is left below this process after that goes too.
    if (stop && own_group) {
        for (const long until = now_ms() + END_LIMIT_MS; populated(group_events) && now_ms() < until;) {
            pollfd fds[2] = {{group_events, POLLPRI, 0}, {ended, POLLIN, 0}};
            sys(SYS_poll, reinterpret_cast<long>(fds), ended >= 0 ? 2 : 1, 10);
            if (ended >= 0 && fds[1].revents) drain(ended);
            reap_ended();
        }
        reap_ended();
    }
    if (stop) end_everything(-1);
    tell_starter(SLOT_ENDED, g_held);
    send_note(channel, w::Note{.op = w::ENDED, .value = g_held_status});
    close_fd(channel);
    // The owner has what it waited for; what is left here (the group's removal, this process's
    // own end) gives the CPU to the owner's answer rather than share it.
    (void)sys(SYS_setpriority, PRIO_PROCESS, 0, 19);
    // What the child detached stays below this process, so that a later stop of another child
    // never takes it for that child's.
    if (own_group) {
        while (populated(group_events)) {
            pollfd fds[2] = {{group_events, POLLPRI, 0}, {ended, POLLIN, 0}};
            sys(SYS_poll, reinterpret_cast<long>(fds), ended >= 0 ? 2 : 1, 1000);
            if (ended >= 0 && fds[1].revents) drain(ended);
            reap_ended();
        }
        reap_ended();
        remove_group();
    } else {
        while (sys(SYS_wait4, -1, 0, 0, 0) > 0 || errno == EINTR) {
        }
    }
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

// The starter: takes the owner's requests, starts the children and tells their ends. When the
// owner's end closes it ends what it was handed and, without a keeper above it, everything.
[[noreturn]] void starter_main(const GuardSetup& setup, bool announce) {
    // A fork does not inherit it: the children's orphans come here first, and to the keeper only
    // when this has gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int ended = static_cast<int>(sys(SYS_signalfd4, -1, reinterpret_cast<long>(&g_child_ended), sizeof(long) * 1, SFD_CLOEXEC | SFD_NONBLOCK));
    void* slots = reinterpret_cast<void*>(
        sys(SYS_mmap, 0, sizeof(Slot) * MAX_CHILDREN, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    g_slots = slots == MAP_FAILED ? nullptr : static_cast<Slot*>(slots);
    // A channel kept for each running child, beside the four descriptors each start brings.
    if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&g_owner_files)) == 0 &&
        g_owner_files.rlim_cur < g_owner_files.rlim_max) {
        rlimit raised = g_owner_files;
        raised.rlim_cur = raised.rlim_max;
        g_raised_files = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&raised), 0) == 0;
    }
    if (announce)
        send_note(setup.control, w::Note{.op = w::READY,
                                         .value = setup.cgroup_kill >= 0 ? w::CONTAINED_BY_CGROUP : w::CONTAINED_BY_SUBREAPER,
                                         .pid = static_cast<std::int32_t>(sys(SYS_getpid))});
    g_started_ring = static_cast<int>(sys(SYS_eventfd2, 0, EFD_CLOEXEC | EFD_NONBLOCK));
    for (;;) {
        // The next child's holder, forked while no request waits and no child is starting: a
        // start still on its way to its program is not made to share the CPU with the fork. A
        // request that finds no spare forks one itself. Without the ring, a look every 20 ms.
        const bool starting = a_child_starting();
        if (g_spare < 0 && !starting && !pending(setup.control)) fork_spare(setup);
        const bool waits = g_spare < 0 && starting;
        pollfd fds[3] = {{setup.control, POLLIN, 0}, {ended, POLLIN, 0}, {g_started_ring, POLLIN, 0}};
        const long ready = sys(SYS_poll, reinterpret_cast<long>(fds), 3, waits && g_started_ring < 0 ? 20 : ended >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (fds[2].revents) drain_ring();
        if (ended >= 0 && fds[1].revents) drain(ended);
        reap_ended();
        settle_reaped(setup);
        continue_stopped_holders();
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!take_request(setup)) break;
    }
    // Its keeper (when it still has one) waits for this, then sweeps what is left below it.
    end_everything(setup.cgroup_kill);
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
    const int keep[] = {given.control, given.cgroup_procs, given.cgroup_kill, given.cgroup_dir_fd};
    close_all_but(keep, sizeof keep / sizeof keep[0]);
    GuardSetup setup = given;
    if (!cgroup_usable(setup)) {
        close_fd(std::exchange(setup.cgroup_procs, -1));
        close_fd(std::exchange(setup.cgroup_kill, -1));
        close_fd(std::exchange(setup.cgroup_dir_fd, -1));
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
    end_everything(setup.cgroup_kill);
    remove_prompt_files(setup);
    remove_cgroup(setup);
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace vellomar::core::child_guard::detail
