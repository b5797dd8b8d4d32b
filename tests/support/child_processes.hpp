// Runs a body in several forked child processes at once and waits for them, for tests of files
// that several processes write together. A child ends with _exit(0) after its body. Also what
// the tests of servers we start ask of a process by its id: running now, or gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::test {

inline void run_in_children(int count, const std::function<void(int child)>& body) {
    std::vector<pid_t> pids;
    for (int c = 0; c < count; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            body(c);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The process state letter of /proc/<pid>/stat; none when there is no such process.
inline std::optional<char> process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return std::nullopt;
    const auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
    return all[close + 2];
}

// Running now: its /proc entry is there and it is no zombie.
inline bool process_running(int pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z';
}

// Waits until the process is gone: reaped, or a zombie nobody has reaped yet.
inline bool process_gone(int pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

}  // namespace vellomar::test
