// The child guard: a process that dies however it dies (`kill -9` of it, of its whole process
// group, or of its guard first and then of it) takes every process its children started with it,
// those in sessions of their own and orphans among them; the guard keeps nothing of the process
// open, and ends too. As root the children may be held in a control group; as a user without one,
// by the guard as their subreaper alone.
#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the pipe until its end or the limit; the text read and whether the end came.
std::pair<std::string, bool> read_to_end(int fd, std::chrono::seconds limit) {
    std::string text;
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return {text, false};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n == 0) return {text, true};
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
}

enum class Death { Pid, Group, KeeperFirst, StarterFirst };

struct Case {
    const char* name;
    Death death;
    bool as_user;  // an unprivileged user, who may make no control group
};

class GuardedDeath : public ::testing::TestWithParam<Case> {};

TEST_P(GuardedDeath, LeavesNothingItsChildrenStartedRunning) {
    const auto c = GetParam();
    if (c.as_user && ::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The stand-in for the gateway, in a process group of its own as a supervisor starts one: its
    // guard, a child that ended, and a shell whose own children went to sessions of their own,
    // one of them an orphan whose parent has ended.
    const auto parent = test::fork_stand_in([as_user = c.as_user](int report) {
        ::setpgid(0, 0);
        // As a login would, the user starts in a folder of its own reach: the suite's (a clone in
        // root's home, say) may be closed to it, and the guard starts children in its folder.
        if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir("/") != 0))
            ::_exit(5);
        ::dup2(report, STDOUT_FILENO);
        if (!core::child_guard::start()) ::_exit(2);
        test::report_line(report, std::to_string(core::child_guard::guard_pid()) + " " + core::child_guard::containment());
        (void)core::run_process(core::command_for("true"));
        auto shell = core::command_for("/bin/sh");
        shell.args = {"-c",
                      "setsid sleep 600 & s=$!; "
                      "o=$(sh -c 'setsid sleep 600 >/dev/null 2>&1 & echo $!'); "
                      "echo \"$$ $s $o\"; wait"};
        (void)core::run_process_streaming(shell, [report](std::string_view line) { test::report_line(report, std::string(line)); });
    });
    ASSERT_GT(parent.pid, 0);
    // Whatever fails below, nothing of the test's stays running.
    std::vector<int> started;
    bool reaped = false;
    struct Sweep {
        const test::StandIn& parent;
        std::vector<int>& started;
        bool& reaped;
        ~Sweep() {
            if (!reaped) {
                ::kill(parent.pid, SIGKILL);
                ::waitpid(parent.pid, nullptr, 0);
            }
            for (int pid : started)
                if (test::process_running(pid)) ::kill(pid, SIGKILL);
        }
    } sweep{parent, started, reaped};
    std::istringstream guard_line(test::read_report_line(parent.report));
    int guard = 0;
    std::string containment;
    guard_line >> guard >> containment;
    ASSERT_GT(guard, 1) << "the guard did not start";
    if (c.as_user) EXPECT_EQ(containment, "subreaper");
    else EXPECT_NE(containment, "none");
    std::istringstream pids(test::read_report_line(parent.report));
    int shell = 0, detached = 0, orphan = 0;
    pids >> shell >> detached >> orphan;
    ASSERT_GT(orphan, 1) << "the shell did not report";
    // The guard is a keeper and the starter below it, which started the shell.
    const auto starters = test::children_named(guard, "vellomar-guard");
    ASSERT_EQ(starters.size(), 1u);
    int starter = starters.front();
    started = {shell, detached, orphan, guard, starter};
    for (int pid : started) ASSERT_TRUE(test::process_running(pid)) << pid;

    if (c.death == Death::KeeperFirst) {
        // The starter goes on alone.
        ASSERT_EQ(::kill(guard, SIGKILL), 0);
        ASSERT_TRUE(test::process_gone(guard));
        EXPECT_TRUE(test::process_running(starter));
    }
    if (c.death == Death::StarterFirst) {
        // The keeper takes its children and starts another.
        ASSERT_EQ(::kill(starter, SIGKILL), 0);
        const auto until = Clock::now() + std::chrono::seconds(60);
        std::vector<int> now;
        while ((now = test::children_named(guard, "vellomar-guard"), now.empty() || now.front() == starter) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(now.size(), 1u) << "no starter replaced the killed one";
        starter = now.front();
        started.push_back(starter);
        EXPECT_TRUE(test::process_running(shell)) << "the replacement leaves the running child alone";
    }
    const auto killed_at = Clock::now();
    ASSERT_EQ(::kill(c.death == Death::Group ? -parent.pid : parent.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent.pid, &status, 0), parent.pid);
    reaped = true;
    // The end comes only if the guard holds no copy of the parent's descriptors (a gateway's
    // starter reading its output would otherwise wait for the guard).
    const auto [rest, ended] = read_to_end(parent.report, std::chrono::seconds(60));
    ::close(parent.report);
    EXPECT_TRUE(ended) << "something still holds the parent's standard output: " << rest;
    EXPECT_TRUE(test::process_gone(shell)) << "the child outlived its parent";
    EXPECT_TRUE(test::process_gone(detached)) << "the child's child in a session of its own outlived the parent";
    EXPECT_TRUE(test::process_gone(orphan)) << "the orphan outlived the parent";
    EXPECT_TRUE(test::process_gone(guard)) << "the guard outlived what it guards";
    EXPECT_TRUE(test::process_gone(starter)) << "the guard's starter outlived what it guards";
    std::printf("[ guard    ] %s: the killed parent's tree was gone %lld ms after the kill\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count()));
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(ChildGuard, GuardedDeath,
                         ::testing::Values(Case{"KillOfThePid", Death::Pid, false}, Case{"KillOfTheGroup", Death::Group, false},
                                           Case{"KeeperKilledFirst", Death::KeeperFirst, false},
                                           Case{"StarterKilledFirst", Death::StarterFirst, false},
                                           Case{"KillOfTheGroupAsAUser", Death::Group, true},
                                           Case{"KeeperKilledFirstAsAUser", Death::KeeperFirst, true},
                                           Case{"StarterKilledFirstAsAUser", Death::StarterFirst, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar
