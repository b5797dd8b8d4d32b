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

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(ChildGuard, AKilledProcessTakesItsChildrenAndTheirChildrenWithIt) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The stand-in for the gateway: its guard, a child that ended (forgotten), and a shell in
        // a group of its own whose background sleep is its own child.
        ::close(report[0]);
        ::dup2(report[1], STDOUT_FILENO);
        if (!core::child_guard::start()) ::_exit(2);
        const auto guard = std::to_string(core::child_guard::guard_pid()) + "\n";
        if (::write(report[1], guard.data(), guard.size()) < 0) ::_exit(3);
        (void)core::run_process(core::command_for("true"));
        auto shell = core::command_for("/bin/sh");
        shell.args = {"-c", "sleep 600 & echo \"$$ $!\"; wait"};
        (void)core::run_process_streaming(shell, [fd = report[1]](std::string_view line) {
            const std::string text = std::string(line) + "\n";
            if (::write(fd, text.data(), text.size()) < 0) ::_exit(4);
        });
        ::_exit(0);
    }
    ::close(report[1]);
    const int guard = std::stoi(read_line(report[0]));
    std::istringstream pids(read_line(report[0]));
    int shell = 0, sleeper = 0;
    pids >> shell >> sleeper;
    ASSERT_GT(shell, 1);
    ASSERT_GT(sleeper, 1);
    ASSERT_TRUE(test::process_running(shell) && test::process_running(sleeper) && test::process_running(guard));

    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    // The end comes only if the guard holds no copy of the parent's descriptors (a gateway's
    // starter reading its output would otherwise wait for the guard).
    const auto [rest, ended] = read_to_end(report[0], std::chrono::seconds(60));
    ::close(report[0]);
    EXPECT_TRUE(ended) << "something still holds the parent's standard output: " << rest;
    EXPECT_TRUE(test::process_gone(shell)) << "the child outlived its parent";
    EXPECT_TRUE(test::process_gone(sleeper)) << "the child's child outlived the parent";
    EXPECT_TRUE(test::process_gone(guard)) << "the guard outlived what it guards";
}

}  // namespace
}  // namespace vellomar
