// A guard whose start is put off (the gateway forks it beside serving) still takes every child:
// the first child started before the start comes starts the guard, and goes with its parent's
// `kill -9`, with what it left in a session of its own.
#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

TEST(ChildGuardLater, AChildStartedBeforeThePutOffStartIsHeldByTheGuard) {
    const auto parent = test::fork_stand_in([](int report) {
        ::setpgid(0, 0);
        core::child_guard::start_later();
        test::report_line(report, core::child_guard::containment());
        auto shell = core::command_for("/bin/sh");
        shell.args = {"-c", "setsid sleep 600 & echo \"$$ $!\"; wait"};
        (void)core::run_process_streaming(shell, [report](std::string_view line) { test::report_line(report, std::string(line)); });
    });
    ASSERT_GT(parent.pid, 0);
    EXPECT_EQ(test::read_report_line(parent.report), "starting");
    int shell = 0, detached = 0;
    std::istringstream(test::read_report_line(parent.report)) >> shell >> detached;
    struct Sweep {
        pid_t parent;
        int shell, detached;
        ~Sweep() {
            ::kill(parent, SIGKILL);
            ::waitpid(parent, nullptr, 0);
            for (int pid : {shell, detached})
                if (pid > 1 && test::process_running(pid)) ::kill(pid, SIGKILL);
        }
    } sweep{parent.pid, shell, detached};
    ASSERT_GT(detached, 1) << "the shell did not report";
    // The child's start started the guard: its keeper is the parent's child.
    EXPECT_EQ(test::children_named(parent.pid, "vellomar-guard").size(), 1u);
    ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
    EXPECT_TRUE(test::process_gone(shell)) << "the child outlived its parent";
    EXPECT_TRUE(test::process_gone(detached)) << "the child's child in a session of its own outlived the parent";
    ::close(parent.report);
}

}  // namespace
}  // namespace vellomar
