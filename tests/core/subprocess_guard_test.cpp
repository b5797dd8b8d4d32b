// The child guard: a process killed with SIGKILL takes the children it started, and what they
// started in turn, with it; the guard keeps nothing of the process open.
#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

// Reads the pipe until its end or the limit; the text read and whether the end came.
std::pair<std::string, bool> read_to_end(int fd, std::chrono::seconds limit) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {text, false};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) return {text, true};
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(ChildGuard, AKilledProcessTakesItsChildrenAndTheirChildrenWithIt) {
    // The stand-in for the gateway: its guard, a child that ended (forgotten), and a shell in a
    // group of its own whose background sleep is its own child.
    const auto parent = test::fork_stand_in([](int report) {
        ::dup2(report, STDOUT_FILENO);
        if (!core::child_guard::start()) ::_exit(2);
        test::report_line(report, std::to_string(core::child_guard::guard_pid()));
        (void)core::run_process(core::command_for("true"));
        auto shell = core::command_for("/bin/sh");
        shell.args = {"-c", "sleep 600 & echo \"$$ $!\"; wait"};
        (void)core::run_process_streaming(shell, [report](std::string_view line) { test::report_line(report, std::string(line)); });
    });
    ASSERT_GT(parent.pid, 0);
    const int guard = std::stoi(test::read_report_line(parent.report));
    std::istringstream pids(test::read_report_line(parent.report));
    int shell = 0, sleeper = 0;
    pids >> shell >> sleeper;
    ASSERT_GT(shell, 1);
    ASSERT_GT(sleeper, 1);
    ASSERT_TRUE(test::process_running(shell) && test::process_running(sleeper) && test::process_running(guard));

    ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent.pid, &status, 0), parent.pid);
    // The end comes only if the guard holds no copy of the parent's descriptors (a gateway's
    // starter reading its output would otherwise wait for the guard).
    const auto [rest, ended] = read_to_end(parent.report, std::chrono::seconds(60));
    ::close(parent.report);
    EXPECT_TRUE(ended) << "something still holds the parent's standard output: " << rest;
    EXPECT_TRUE(test::process_gone(shell)) << "the child outlived its parent";
    EXPECT_TRUE(test::process_gone(sleeper)) << "the child's child outlived the parent";
    EXPECT_TRUE(test::process_gone(guard)) << "the guard outlived what it guards";
}

}  // namespace
}  // namespace vellomar
