// The guard that takes a long-running process's children with it when it dies, `kill -9`
// included. A parent-death signal cannot do it: it follows the thread that forked (the blocking
// pool's threads come and go), and it reaches only the child, not the servers a `claude` starts.
// So a small process, forked once at start, holds one end of a socket pair and the process group
// of every child started since; when the other end closes (this process is gone, however it
// went) it kills each group. The children's own children (a `claude`'s MCP servers, the programs
// its tools run) share their group and go with it. Used by the gateway; core/subprocess and the
// pseudo-terminal sessions register their children.
#pragma once

#include <expected>
#include <string>

#include <sys/types.h>

namespace vellomar::core::child_guard {

// Starts the guard; a later call does nothing. The error text when it could not be started: the
// process then runs without one.
std::expected<void, std::string> start();

// The guard's process id; -1 before start() or when it could not start.
pid_t guard_pid();

// The child leading group `group` (and the group) dies with this process from now on. Nothing
// without a started guard.
void watch(pid_t group);

// Called before the child is reaped, while its id cannot be handed out again: a guard that still
// held it could otherwise kill a stranger's group.
void forget(pid_t group);

}  // namespace vellomar::core::child_guard
