// The guard that takes every child of a long-running process, and everything those children
// start, with it when it dies, `kill -9` of it or of its process group included, whatever group
// or session a child moved to. A parent-death signal cannot do it: it follows the thread that
// forked, and it reaches only the child. Killing the groups it registered cannot either: the
// real `claude` runs each Bash command in a session of its own.
//
// So a small process, forked at the start into a session of its own, starts the children itself:
// each has a holder of its own (a guard process that is its parent and the subreaper of all it
// starts), and every orphan below the guard comes back to the guard. Where this process may make
// a control group, the children are started in one of their own, each child in a group of its own
// under it. When this process's end of its socket closes, however it went, the guard empties the
// group, stops and kills every process below it (and below the children it was handed), and
// removes what this process could not (its system prompt files, the group). A guard that dies is
// replaced, and the new one is handed the children still running.
//
// One child killed (a stopped turn, a time limit) takes everything it started with it, whatever
// group or session that moved to, and nothing else: its holder empties its group, or stops and
// kills all below itself. A holder killed before its child ended (by the child's own command, say)
// is that child's stop: the starter, the subreaper of what the holder held, carries it out and
// tells the end. A child that ends on its own leaves what it detached running.
//
// A child of the guard's is reaped by its holder the moment it ends, so its id may be another
// process's at once: it is signalled only through its process descriptor or through its holder,
// never by its bare id.
//
// Without a started guard (`start` not called, or it could not start) a child is started here, as
// before, in a process group of its own; one that asks to die with this process still does. Used
// by the gateway and the terminal chat; core/subprocess, the pseudo-terminal sessions, the worker
// supervisor and the local model server start their children through it.
#pragma once

#include "core/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vellomar::core::child_guard {

// Starts the guard, and from then on a replacement whenever it ends; a later call does nothing.
// The error text when the first could not start (another is tried later).
std::expected<void, std::string> start();

// The same, put off until start() is called or a child is started, whichever comes first: a
// process whose start is waited on (the gateway's first answers) forks the guard beside serving,
// and still starts no child without it.
void start_later();

// The running guard's process id; -1 when none runs.
pid_t guard_pid();

// How children are held now: "cgroup" (a control group emptied at the end, and the subreaper),
// "subreaper" (the guard is their parent and every orphan's), "starting" (start_later() was called
// and no child has been started yet), or "none" (no guard runs).
std::string containment();

// Children started (by the guard or here) and not yet reaped.
std::size_t live_children();

// A wait status that says the child has ended and nothing more: its guard ended before it did.
inline constexpr int STATUS_UNKNOWN = 0x7f;

enum class Session {
    Group,     // a process group of its own
    Terminal,  // a session of its own, with fds[1] (a terminal) its controlling terminal
};

struct ChildSpec {
    std::string path;               // the program's file: no search on PATH here
    std::vector<std::string> argv;  // argv[0] first
    std::vector<std::string> env;   // "NAME=value"
    std::optional<std::string> cwd;
    int fds[3] = {-1, -1, -1};  // the child's standard streams; -1 is /dev/null
    Session session = Session::Group;
    // Started here, in a group of its own, even where a guard runs: for a helper whose whole
    // point is to outlive this process (it cleans up after a `kill -9` of it), which the guard
    // would end with it.
    bool outlives_this_process = false;
    // Killed when this process ends, `kill -9` of it included, where no guard runs to see to it
    // (`vellomar mcp-server`, a command of the terminal): a parent-death signal, set from the one
    // thread here that lives as long as the process, since the signal follows the thread that
    // forked. Only the child itself: what it starts in groups of its own is not reached.
    bool dies_with_this_process = false;
    // Lowered this many steps of CPU priority (a nice increment, up to 19) below the starting
    // thread's: work nobody waits on, so that a child somebody waits on is never queued behind it.
    int lower_priority_by = 0;
};

// A started child, until it is reaped; a child dropped unreaped is killed (with its process
// group) and reaped.
class StartedChild {
public:
    StartedChild(StartedChild&& o) noexcept;
    StartedChild& operator=(StartedChild&&) = delete;
    StartedChild(const StartedChild&) = delete;
    ~StartedChild();

    pid_t pid() const { return pid_; }
    // Readable once the child has ended (its process descriptor); -1 where the kernel has none.
    int exit_fd() const { return pidfd_.get(); }
    // SIGKILL to its process group and to it (it may have moved to another group); a child of the
    // guard's takes everything it started with it. 0, or the error number of the signal to the
    // child itself (ESRCH: it had already ended).
    int kill();
    // `sig` to it alone, while it is not reaped; 0 or the error number.
    int send(int sig);
    // `sig` to its process group, else (the group gone) to it alone; 0 or the error number (ESRCH
    // once it is known to have ended). A child of the guard's is signalled by its holder, which
    // does nothing once it has reaped the child.
    int signal_group(int sig);
    // Its wait status, once it has ended (and again on a later call).
    int reap();
    // The same without waiting: none while it runs.
    std::optional<int> try_reap();

private:
    friend std::expected<StartedChild, int> start_child(const ChildSpec& spec);
    StartedChild(pid_t pid, UniqueFd pidfd, UniqueFd channel) : pid_(pid), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {}
    int finish(int status);
    bool ask_holder(std::int32_t op, std::int32_t value = 0);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd channel_;  // where the guard sends its status; none for a child of this process
    bool reaped_ = false;
    int status_ = STATUS_UNKNOWN;
};

// Starts the child: through the guard when one runs, else here. The error number when it could
// not be started (the program not found or not executable among them).
std::expected<StartedChild, int> start_child(const ChildSpec& spec);

}  // namespace vellomar::core::child_guard
