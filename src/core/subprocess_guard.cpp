#include "core/subprocess_guard.hpp"

#include "core/log.hpp"
#include "core/subprocess_guard_process.hpp"
#include "core/subprocess_guard_wire.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::core::child_guard {

namespace {

namespace w = wire;

constexpr std::string_view GUARD_TARGET = "vellomar_core::subprocess_guard";
// A new guard says it runs at once; one that does not within this is taken for one that failed.
constexpr int READY_WAIT_MS = 10'000;
// How long after a failed start the next is tried.
constexpr auto RESTART_PAUSE = std::chrono::seconds(2);

// A started child not yet reaped: by which guard (its generation; 0: this process) it was started,
// and which guard was last handed it.
struct LiveChild {
    pid_t pid;
    int pidfd;
    int started_by;
    int watched_by;
};

struct GuardState {
    std::mutex mu;
    bool wanted = false;  // start() was called: a guard that ends is replaced
    // start_later() was called and the guard has not been started yet: the first that needs it
    // starts it.
    bool deferred = false;
    int control = -1;
    // The guard is two processes: the keeper (this process's child) and the starter below it,
    // which takes the notes; the keeper replaces a starter that ends.
    pid_t guard = -1;  // the keeper
    int keeper_pidfd = -1;
    pid_t starter = -1;
    int starter_pidfd = -1;
    int generation = 0;  // of the running guard; counts up, and is 0 while none runs
    int last_generation = 0;
    std::int32_t contained_by = 0;
    bool failure_logged = false;
    std::vector<LiveChild> live;
    // Made once, before the first guard, for every guard after it.
    int cgroup_procs = -1;
    int cgroup_kill = -1;
    int cgroup_dir_fd = -1;
    std::string cgroup_dir;
    std::string temp_dir;
};

// Never destroyed: children are reaped, and the monitor waits, until the process has gone.
GuardState& guard_state() {
    static auto* state = new GuardState;
    return *state;
}

bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unified control group hierarchy's folder for this process: its mount point and the
// process's own group in it; none where there is no such mount (or it is a view from another
// group's root).
std::optional<std::filesystem::path> own_cgroup() {
    std::string group;
    for (std::istringstream in(read_text("/proc/self/cgroup")); std::getline(in, group);)
        if (group.starts_with("0::")) break;
    if (!group.starts_with("0::")) return std::nullopt;
    group.erase(0, 3);
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        // id parent major:minor root mount-point options... - type source super-options
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (root != "/") continue;
        return std::filesystem::path(point) / std::filesystem::path(group).relative_path();
    }
    return std::nullopt;
}

// A control group of this process's children, under its own where it may make one (root, or a
// group delegated to its user). The groups of owners that are gone go first (an empty one is
// removable; one still holding processes stays).
void make_cgroup(GuardState& s) {
    const auto own = own_cgroup();
    if (!own) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*own, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with("vellomar-") || name.find_first_not_of("0123456789", 9) != std::string::npos || name.size() == 9) continue;
        if (process_alive(std::strtol(name.c_str() + 9, nullptr, 10))) continue;
        // The groups below it first, deepest first: a group with groups below it is not removable.
        std::vector<std::filesystem::path> groups;
        std::error_code below;
        for (std::filesystem::recursive_directory_iterator child(it->path(), below), none; !below && child != none; child.increment(below))
            if (child->is_directory(below) && !child->is_symlink(below)) groups.push_back(child->path());
        for (auto group = groups.rbegin(); group != groups.rend(); ++group) ::rmdir(group->c_str());
        ::rmdir(it->path().c_str());
    }
    const auto dir = *own / fmt::format("vellomar-{}", ::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) {
        log::emit(log::Level::Debug, GUARD_TARGET, "No control group for the children: the guard holds them as their subreaper",
                  {{"path", dir.string()}, {"error", std::strerror(errno)}});
        return;
    }
    s.cgroup_procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    s.cgroup_kill = ::open((dir / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    s.cgroup_dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.cgroup_procs < 0 || s.cgroup_kill < 0 || s.cgroup_dir_fd < 0) {
        for (int* fd : {&s.cgroup_procs, &s.cgroup_kill, &s.cgroup_dir_fd})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        ::rmdir(dir.c_str());
        return;
    }
    s.cgroup_dir = dir.string();
}

// A note (and a descriptor) on the control socket; false when the guard did not take it.
bool send_control(const GuardState& s, const w::Note& note, const int* fds = nullptr, std::size_t fd_count = 0) {
    if (s.control < 0) return false;
    iovec part{const_cast<w::Note*>(&note), sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd_count > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, fd_count * sizeof(int));
    }
    ssize_t sent;
    while ((sent = ::sendmsg(s.control, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof note);
}

// One note from a socket, with the descriptor that came with it (-1 for none); false at its end.
bool receive_note(int socket, w::Note& note, int& fd, int flags = 0) {
    fd = -1;
    iovec part{&note, sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS && header->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (got != static_cast<ssize_t>(sizeof note)) {
        if (fd >= 0) ::close(std::exchange(fd, -1));
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = EAGAIN;
        else errno = 0;
        return false;
    }
    return true;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Hands every running child the running guard did not start, and was not handed yet, to it.
void hand_over_children(GuardState& s) {
    for (auto& child : s.live) {
        if (child.started_by == s.generation || child.watched_by == s.generation) continue;
        const w::Note note{.op = w::WATCH, .value = static_cast<std::int32_t>(child.pid)};
        if (send_control(s, note, &child.pidfd, child.pidfd >= 0 ? 1 : 0)) child.watched_by = s.generation;
    }
}

// Forks a guard and waits for it to say it runs. With the state's lock held.
std::expected<void, std::string> fork_guard(GuardState& s) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(fmt::format("socketpair: {}", std::strerror(errno)));
    detail::GuardSetup setup;
    setup.control = pair[1];
    setup.cgroup_procs = s.cgroup_procs;
    setup.cgroup_kill = s.cgroup_kill;
    setup.cgroup_dir_fd = s.cgroup_dir_fd;
    setup.cgroup_dir = s.cgroup_dir.empty() ? nullptr : s.cgroup_dir.c_str();
    setup.owner = ::getpid();
    setup.temp_dir = s.temp_dir.empty() ? nullptr : s.temp_dir.c_str();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return std::unexpected(fmt::format("fork: {}", std::strerror(err)));
    }
    if (pid == 0) detail::guard_main(setup);
    ::close(pair[1]);
    UniqueFd control(pair[0]);
    pollfd ready{control.get(), POLLIN, 0};
    w::Note note{};
    int fd = -1;
    if (::poll(&ready, 1, READY_WAIT_MS) <= 0 || !receive_note(control.get(), note, fd) || note.op != w::READY || note.pid <= 1) {
        if (fd >= 0) ::close(fd);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::string("the guard did not start"));
    }
    // A guard that stopped reading must not stall a start for long.
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(control.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    s.control = control.release();
    s.guard = pid;
    s.keeper_pidfd = pidfd_open(pid);
    s.starter = note.pid;
    s.starter_pidfd = pidfd_open(note.pid);
    s.generation = ++s.last_generation;
    s.contained_by = note.value;
    s.failure_logged = false;
    hand_over_children(s);
    return {};
}

std::string wait_text(int status) {
    return WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status)) : fmt::format("exit {}", WEXITSTATUS(status));
}

// Follows the guard's two processes, whatever ends them: a starter the keeper replaced is taken
// up from its note, and when both have gone another guard is started and handed the children
// still running. For the process's life.
void monitor() {
    // Its own name: a thread otherwise takes the name of the one that made it.
    ::pthread_setname_np(::pthread_self(), "vellomar-watch");
    auto& s = guard_state();
    for (;;) {
        pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard lock(s.mu);
            if (s.guard < 0 && s.starter < 0) {
                if (s.control >= 0) {
                    ::close(std::exchange(s.control, -1));
                    s.generation = 0;
                    s.contained_by = 0;
                    log::emit(log::Level::Warn, GUARD_TARGET, "Child guard ended — starting another; until it runs, children may outlive this process");
                }
                if (auto started = fork_guard(s); !started && !std::exchange(s.failure_logged, true))
                    log::emit(log::Level::Warn, GUARD_TARGET, "Child guard not started — children may outlive this process",
                              {{"error", started.error()}});
            }
            fds[0].fd = s.control;
            fds[1].fd = s.keeper_pidfd;
            fds[2].fd = s.starter_pidfd;
        }
        if (fds[0].fd < 0) {
            std::this_thread::sleep_for(RESTART_PAUSE);
            continue;
        }
        // Without process descriptors the keeper is waited for alone.
        if (fds[1].fd < 0 && fds[2].fd < 0) {
            int status = 0;
            pid_t keeper;
            {
                std::lock_guard lock(s.mu);
                keeper = s.guard;
            }
            while (keeper > 0 && ::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(s.mu);
            s.guard = s.starter = -1;
            continue;
        }
        while (::poll(fds, 3, -1) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(s.mu);
        if (fds[0].revents) {
            w::Note note{};
            int fd = -1;
            if (receive_note(s.control, note, fd, MSG_DONTWAIT)) {
                if (note.op == w::READY && note.pid > 1) {
                    if (s.starter_pidfd >= 0) ::close(s.starter_pidfd);
                    s.starter = note.pid;
                    s.starter_pidfd = pidfd_open(note.pid);
                    s.contained_by = note.value;
                }
            } else if (errno != EAGAIN) {
                // Nothing holds the guard's end any more.
                s.starter = -1;
                if (s.starter_pidfd >= 0) ::close(std::exchange(s.starter_pidfd, -1));
            }
            if (fd >= 0) ::close(fd);
        }
        if (fds[1].revents && s.guard > 0) {
            int status = 0;
            while (::waitpid(s.guard, &status, 0) < 0 && errno == EINTR) {
            }
            ::close(std::exchange(s.keeper_pidfd, -1));
            log::emit(log::Level::Warn, GUARD_TARGET, "Child guard's keeper ended; its starter goes on alone",
                      {{"pid", std::to_string(s.guard)}, {"status", wait_text(status)}});
            s.guard = -1;
        }
        if (fds[2].revents && s.starter > 0) {
            ::close(std::exchange(s.starter_pidfd, -1));
            s.starter = -1;
        }
    }
}

void drop(GuardState& s, pid_t pid) {
    const auto at = std::find_if(s.live.begin(), s.live.end(), [pid](const LiveChild& c) { return c.pid == pid; });
    if (at == s.live.end()) return;
    // A guard handed it lets go of its id before it can be handed out again.
    if (at->watched_by != 0 && at->watched_by == s.generation && at->started_by != s.generation)
        (void)send_control(s, w::Note{.op = w::FORGET, .value = static_cast<std::int32_t>(pid)});
    s.live.erase(at);
}

void keep(pid_t pid, int pidfd, int started_by) {
    auto& s = guard_state();
    std::lock_guard lock(s.mu);
    s.live.push_back(LiveChild{pid, pidfd, started_by, started_by});
    // Its guard may have ended, and another taken over, while it started.
    hand_over_children(s);
}

bool ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// The child started here (no guard runs, or it cannot take it): its id and process descriptor.
std::expected<std::pair<pid_t, UniqueFd>, int> start_here(const ChildSpec& spec, std::vector<char*>& argv, std::vector<char*>& envp);

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// With the state's lock held.
std::expected<void, std::string> begin(GuardState& s) {
    s.wanted = true;
    s.deferred = false;
    make_cgroup(s);
    std::error_code ec;
    s.temp_dir = std::filesystem::temp_directory_path(ec).string();
    auto started = fork_guard(s);
    if (!started) s.failure_logged = true;
    // The monitor takes no signal meant for the process: a Ctrl-C its owner handles on a thread
    // of its own would otherwise end the process here, by default.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(monitor).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

// A start put off by start_later() is made now, by the first that needs the guard. With the
// state's lock held.
void begin_deferred(GuardState& s) {
    if (!s.deferred) return;
    if (auto started = begin(s); !started)
        log::emit(log::Level::Warn, GUARD_TARGET, "Child guard not started — children may outlive this process",
                  {{"error", started.error()}});
}

}  // namespace

std::expected<void, std::string> start() {
    auto& s = guard_state();
    std::lock_guard lock(s.mu);
    if (s.wanted && !s.deferred) return {};
    return begin(s);
}

void start_later() {
    auto& s = guard_state();
    std::lock_guard lock(s.mu);
    if (s.wanted) return;
    s.wanted = true;
    s.deferred = true;
}

pid_t guard_pid() {
    auto& s = guard_state();
    std::lock_guard lock(s.mu);
    return s.guard > 0 ? s.guard : s.starter;
}

std::string containment() {
    auto& s = guard_state();
    std::lock_guard lock(s.mu);
    if (s.deferred) return "starting";
    if (s.starter < 0) return "none";
    return s.contained_by == w::CONTAINED_BY_CGROUP ? "cgroup" : "subreaper";
}

std::size_t live_children() {
    auto& s = guard_state();
    std::lock_guard lock(s.mu);
    return s.live.size();
}

StartedChild::StartedChild(StartedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      channel_(std::move(o.channel_)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_) {}

StartedChild::~StartedChild() {
    if (pid_ <= 0 || reaped_) return;
    // Dropped unreaped: the process is going away (its end leaves what is left of the tree to the
    // guard), so the child and its group go now, and the helpers a child left to clean up after it
    // (a removed run folder) still can.
    (void)kill();
    (void)reap();
}

bool StartedChild::ask_holder(std::int32_t op, std::int32_t value) {
    const w::Note note{.op = op, .value = value};
    ssize_t sent;
    while ((sent = ::send(channel_.get(), &note, sizeof note, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof note);
}

int StartedChild::kill() {
    if (pid_ <= 0 || reaped_) return ESRCH;
    // Its holder ends everything it started, in whatever group or session. Asked first, so that a
    // child that dies of the kill below is already known to the holder as stopped. Its group is
    // the holder's to signal: this process cannot know it still runs.
    if (channel_) (void)ask_holder(w::KILL);
    // A child of this process's own is unreaped, so its group's id is still its own.
    else ::kill(-pid_, SIGKILL);
    return send(SIGKILL);
}

int StartedChild::send(int sig) {
    if (pid_ <= 0 || reaped_) return ESRCH;
    // By its descriptor where there is one: the guard may have reaped it already.
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 ? 0 : errno;
    if (channel_) return ask_holder(w::SIGNAL, sig) ? 0 : ESRCH;
    return ::kill(pid_, sig) == 0 ? 0 : errno;
}

int StartedChild::signal_group(int sig) {
    if (pid_ <= 0 || reaped_) return ESRCH;
    if (channel_) {
        if (ask_holder(w::SIGNAL_GROUP, sig)) return 0;
        // The holder is gone: the child alone, by its descriptor.
        return pidfd_ ? send(sig) : ESRCH;
    }
    if (::kill(-pid_, sig) == 0) return 0;
    return send(sig);
}

int StartedChild::finish(int status) {
    {
        auto& s = guard_state();
        std::lock_guard lock(s.mu);
        drop(s, pid_);
    }
    reaped_ = true;
    status_ = status;
    channel_.reset();
    return status;
}

int StartedChild::reap() {
    if (reaped_) return status_;
    if (channel_) {
        w::Note note{};
        int fd = -1;
        if (receive_note(channel_.get(), note, fd) && note.op == w::ENDED) return finish(note.value);
        if (fd >= 0) ::close(fd);
        // The guard ended first: the child is init's now, and only its end can be seen.
        if (pidfd_) (void)ended(pidfd_.get(), -1);
        return finish(STATUS_UNKNOWN);
    }
    {
        auto& s = guard_state();
        std::lock_guard lock(s.mu);
        drop(s, pid_);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return finish(status);
}

std::optional<int> StartedChild::try_reap() {
    if (reaped_) return status_;
    if (channel_) {
        w::Note note{};
        int fd = -1;
        if (receive_note(channel_.get(), note, fd, MSG_DONTWAIT)) {
            if (note.op == w::ENDED) return finish(note.value);
            return std::nullopt;
        }
        if (errno == EAGAIN) return std::nullopt;
        if (pidfd_ && !ended(pidfd_.get(), 0)) return std::nullopt;
        return finish(STATUS_UNKNOWN);
    }
    // A look that leaves the child unreaped: the guard lets go of it while its id is still taken.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) return std::nullopt;
    return reap();
}

namespace {

// The nice value the child starts with: the calling thread's (a low-priority pool's is raised),
// lowered further by the child's own `lower_priority_by`.
int child_nice(const ChildSpec& spec) {
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno != 0) nice = 0;
    if (spec.lower_priority_by > 0) nice = std::min(nice + spec.lower_priority_by, 19);
    return nice;
}

std::expected<std::pair<pid_t, UniqueFd>, int> start_here(const ChildSpec& spec, std::vector<char*>& argv, std::vector<char*>& envp) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};
    for (int i = 0; i < 3; ++i) {
        if (spec.fds[i] < 0) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        else posix_spawn_file_actions_adddup2(&fa, spec.fds[i], i);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    std::string terminal;
    if (spec.session == Session::Terminal) {
        // After the new session, opening the terminal again makes it the controlling one.
        char name[256];
        if (::ttyname_r(spec.fds[1], name, sizeof name) != 0) return std::unexpected(ENOTTY);
        terminal = name;
        posix_spawn_file_actions_addopen(&fa, 1, terminal.c_str(), O_RDWR, 0);
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    // The child gets its three standard streams and nothing else: a listening socket or a database
    // a library opened without close-on-exec would otherwise outlive this process in the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
    // Default signal handling and an empty mask, whatever this process has set up for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, spec.path.c_str(), &fa, &attr, argv.data(), envp.data()); rc != 0) return std::unexpected(rc);
    // A spawn cannot lower it in the child: it is lowered from here at once (a thread the program
    // started before that keeps the old one; with a guard, the child starts lowered).
    if (spec.lower_priority_by > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), child_nice(spec));
    UniqueFd pidfd(pidfd_open(pid));
    // One that is to outlive this process is never handed to a guard, which would end it with us.
    if (!spec.outlives_this_process) keep(pid, pidfd.get(), 0);
    return std::pair{pid, std::move(pidfd)};
}

// PR_SET_PDEATHSIG fires when the thread that forked ends, not the process: a child that is to
// die with this process is forked from this one thread, which lives as long as the process.
class LifetimeThread {
public:
    static LifetimeThread& instance() {
        static std::mutex mu;
        static LifetimeThread* thread = nullptr;  // never destroyed: it outlives static destructors
        static pid_t owner = 0;
        std::lock_guard lock(mu);
        // A forked copy of this process has the object but not its thread.
        if (thread == nullptr || owner != ::getpid()) {
            thread = new LifetimeThread();
            owner = ::getpid();
        }
        return *thread;
    }
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return done.get();
    }

private:
    LifetimeThread() {
        std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "vellomar-spawn");
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mu_);
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// Started here as start_here starts it, but forked (a spawn cannot set a parent-death signal) on
// the lifetime thread, with SIGKILL for when this process ends. `nice`: the caller's, which the
// thread that forks does not share.
std::expected<std::pair<pid_t, UniqueFd>, int> fork_dying_with_this_process(const ChildSpec& spec, std::vector<char*>& argv,
                                                                            std::vector<char*>& envp, int nice) {
    // Everything the child needs is made before the fork: after it, only system calls.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd report_read(report[0]), report_write(report[1]);
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return std::unexpected(errno);
    char terminal[256] = {};
    if (spec.session == Session::Terminal && ::ttyname_r(spec.fds[1], terminal, sizeof terminal) != 0) return std::unexpected(ENOTTY);
    const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This process died between the fork and the line above: nothing would end the child.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
        int err = 0;
        for (int i = 0; i < 3 && err == 0; ++i) {
            const int from = spec.fds[i] < 0 ? null_fd.get() : spec.fds[i];
            // A stream already in its place keeps it, open across the exec.
            if ((from == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(from, i)) < 0) err = errno;
        }
        if (err == 0 && spec.session == Session::Terminal) {
            // After the new session, opening the terminal again makes it the controlling one.
            const int tty = ::setsid() < 0 ? -1 : ::open(terminal, O_RDWR);
            if (tty < 0 || ::dup2(tty, 1) < 0) err = errno;
            if (tty > 2) ::close(tty);
        } else if (err == 0 && ::setpgid(0, 0) < 0) {
            err = errno;
        }
        if (err == 0 && nice > 0) (void)::setpriority(PRIO_PROCESS, 0, nice);
        if (err == 0 && cwd && ::chdir(cwd) < 0) err = errno;
        // Its three standard streams and nothing else, as a spawned child.
        if (err == 0 && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
            const auto keep_open = static_cast<unsigned>(report_write.get());
            if (keep_open > 3) ::syscall(SYS_close_range, 3U, keep_open - 1, 0U);
            ::syscall(SYS_close_range, keep_open + 1, ~0U, 0U);
        }
        if (err == 0) {
            ::execve(spec.path.c_str(), argv.data(), envp.data());
            err = errno;
        }
        [[maybe_unused]] auto n = ::write(report_write.get(), &err, sizeof err);
        ::_exit(127);
    }
    report_write.reset();
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(child_errno);
    }
    UniqueFd pidfd(pidfd_open(pid));
    keep(pid, pidfd.get(), 0);
    return std::pair{pid, std::move(pidfd)};
}

}  // namespace

std::expected<StartedChild, int> start_child(const ChildSpec& spec) {
    if (spec.argv.empty()) return std::unexpected(EINVAL);
    auto argv_text = spec.argv;
    auto env_text = spec.env;
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);

    const auto here = [&]() -> std::expected<StartedChild, int> {
        std::expected<std::pair<pid_t, UniqueFd>, int> started = std::unexpected(0);
        if (spec.dies_with_this_process && !spec.outlives_this_process) {
            started = LifetimeThread::instance().run(
                [&, nice = child_nice(spec)] { return fork_dying_with_this_process(spec, argv, envp, nice); });
        } else {
            started = start_here(spec, argv, envp);
        }
        if (!started) return std::unexpected(started.error());
        return StartedChild(started->first, std::move(started->second), {});
    };
    if (spec.outlives_this_process) return here();
    auto& s = guard_state();
    UniqueFd mine;
    int generation = 0;
    {
        std::unique_lock lock(s.mu);
        begin_deferred(s);
        if (s.control < 0) {
            lock.unlock();
            return here();
        }
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return std::unexpected(errno);
        mine = UniqueFd(channel[0]);
        UniqueFd theirs(channel[1]);
        UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        int fds[4] = {theirs.get(), spec.fds[0], spec.fds[1], spec.fds[2]};
        for (int i = 1; i < 4; ++i)
            if (fds[i] < 0) fds[i] = null_fd.get();
        w::Note note{.op = w::START, .session = spec.session == Session::Terminal ? w::OWN_TERMINAL : w::OWN_GROUP};
        note.nice = child_nice(spec);
        note.argc = static_cast<std::uint32_t>(spec.argv.size());
        note.envc = static_cast<std::uint32_t>(spec.env.size());
        // The guard's working folder is this process's at the guard's start: a child without one
        // of its own is given this process's now.
        std::error_code ec;
        const std::string cwd = spec.cwd ? *spec.cwd : std::filesystem::current_path(ec).string();
        note.length = spec.path.size() + 1 + cwd.size() + 1;
        for (const auto& t : spec.argv) note.length += t.size() + 1;
        for (const auto& t : spec.env) note.length += t.size() + 1;
        if (null_fd.get() < 0 || !send_control(s, note, fds, 4)) {
            lock.unlock();
            return here();
        }
        generation = s.generation;
        lock.unlock();
        theirs.reset();
        // Its strings follow on the channel, which nothing else writes.
        std::string text;
        text.reserve(note.length);
        for (const std::string* part : {&spec.path, &cwd}) text.append(*part).push_back('\0');
        for (const auto& t : spec.argv) text.append(t).push_back('\0');
        for (const auto& t : spec.env) text.append(t).push_back('\0');
        for (std::string_view rest = text; !rest.empty();) {
            const ssize_t n = ::send(mine.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    w::Note answer{};
    int pidfd = -1;
    if (!receive_note(mine.get(), answer, pidfd)) return std::unexpected(ECHILD);
    if (answer.op == w::FAILED) return std::unexpected(answer.value > 0 ? answer.value : EIO);
    if (answer.op != w::STARTED || answer.value <= 1) {
        if (pidfd >= 0) ::close(pidfd);
        return std::unexpected(EPROTO);
    }
    const auto pid = static_cast<pid_t>(answer.value);
    keep(pid, pidfd, generation);
    return StartedChild(pid, UniqueFd(pidfd), std::move(mine));
}

}  // namespace vellomar::core::child_guard
