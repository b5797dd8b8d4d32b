// Runs a body in several forked child processes at once and waits for them, for tests of files
// that several processes write together. A child ends with _exit(0) after its body.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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

}  // namespace vellomar::test
