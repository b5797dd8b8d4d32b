// A helper whose point is to outlive its starter (one that cleans up after a `kill -9` of it) is
// not the guard's to end: where a guard runs, the starter's death takes its other children and
// leaves the helper to do its work.
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

TEST(ChildGuardOutlives, AHelperThatOutlivesItsStarterIsLeftToFinishByTheGuard) {
    test::TempHome dir;
    const auto mark = (dir.path() / "cleaned").string();
    const auto parent = test::fork_stand_in([&mark](int report) {
        ::setpgid(0, 0);
        if (!core::child_guard::start()) ::_exit(2);
        const core::child_guard::ChildSpec other{.path = "/bin/sleep", .argv = {"sleep", "600"}};
        auto held = core::child_guard::start_child(other);
        if (!held) ::_exit(4);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(4);
        // As the program tool's janitor: it waits for its input's end, which the starter's death
        // brings, and then, so that the guard's sweep would catch it, for the other child's end (a zombie
        // that nobody reaps has ended).
        const core::child_guard::ChildSpec helper{
            .path = "/bin/sh",
            .argv = {"/bin/sh", "-c", "read -r _; while s=$(cut -d' ' -f3 /proc/$2/stat 2>/dev/null) && [ \"$s\" != Z ]; do sleep 0.05; done; "
                     "echo done > \"$1\"",
                     "helper", mark, std::to_string(held->pid())},
            .env = {"PATH=/usr/bin:/bin"},
            .fds = {fds[0], -1, -1},
            .outlives_this_process = true,
        };
        auto cleaner = core::child_guard::start_child(helper);
        if (!cleaner) ::_exit(4);
        ::close(fds[0]);
        test::report_line(report, core::child_guard::containment() + " " + std::to_string(cleaner->pid()) + " " +
                                      std::to_string(held->pid()));
        for (;;) ::pause();
    });
    ASSERT_GT(parent.pid, 0);
    std::string containment;
    int cleaner = 0, held = 0;
    std::istringstream(test::read_report_line(parent.report)) >> containment >> cleaner >> held;
    struct Sweep {
        pid_t parent;
        int cleaner, held;
        ~Sweep() {
            ::kill(parent, SIGKILL);
            ::waitpid(parent, nullptr, 0);
            for (int pid : {cleaner, held})
                if (pid > 1 && test::process_running(pid)) ::kill(pid, SIGKILL);
        }
    } sweep{parent.pid, cleaner, held};
    ASSERT_GT(held, 1) << "the stand-in did not report";
    ASSERT_NE(containment, "none") << "the guard did not start";

    ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
    EXPECT_TRUE(test::process_gone(held)) << "the guard left the starter's other child running";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the helper was ended with its starter";
    EXPECT_TRUE(test::process_gone(cleaner));
    ::close(parent.report);
}

}  // namespace
}  // namespace vellomar
