// The child guard's process (core/subprocess_guard.cpp forks it and alone includes this).
#pragma once

#include <sys/types.h>

namespace vellomar::core::child_guard::detail {

// What a new guard is handed: all of it made before the fork, since the guard allocates nothing.
struct GuardSetup {
    int control = -1;       // its end of the control socket
    int cgroup_procs = -1;  // the children's control group's "cgroup.procs"; -1 without one
    int cgroup_kill = -1;   // and its "cgroup.kill"
    const char* cgroup_dir = nullptr;  // removed at the end
    pid_t owner = -1;                  // the process it guards
    const char* temp_dir = nullptr;    // where that process's system prompt files are
};

// Runs the guard until the owner's end of the control socket closes, then ends everything the
// owner started and exits.
[[noreturn]] void guard_main(const GuardSetup& setup);

}  // namespace vellomar::core::child_guard::detail
