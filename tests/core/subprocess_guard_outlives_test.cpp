// A helper whose point is to outlive its starter (one that cleans up after a `kill -9` of it) is
// not the guard's to end: where a guard runs, the starter's death takes its other children and
// leaves the helper to do its work. And where none runs, a child that is to die with its starter
// does, though the thread that asked for it ended long before.
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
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
        // that nobody reaps has ended; an id taken again by a newer process, on a busy host, has too).
        const core::child_guard::ChildSpec helper{
            .path = "/bin/sh",
            .argv = {"/bin/sh", "-c",
                     "born=$(cut -d' ' -f22 /proc/$2/stat); read -r _; "
                     "while s=$(cut -d' ' -f3,22 /proc/$2/stat 2>/dev/null) && [ \"$s\" = \"S $born\" -o \"$s\" = \"R $born\" -o \"$s\" = \"D $born\" ]; do sleep 0.05; done; "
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

// Without a guard (as in `vellomar mcp-server`) the child is started for a thread of a pool that
// may end at any time: it runs on after that thread's end, answering what it is sent, and is
// gone after a `kill -9` of its starter.
TEST(ChildGuardDies, WithoutAGuardAChildOutlivesTheThreadThatStartedItButNotAKillOfItsStarter) {
    const auto parent = test::fork_stand_in([](int report) {
        ::signal(SIGPIPE, SIG_IGN);  // a dead child is told by its answer
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) ::_exit(4);
        std::optional<core::child_guard::StartedChild> echo;
        pid_t starter = 0;
        std::thread([&] {
            starter = static_cast<pid_t>(::gettid());
            auto started = core::child_guard::start_child(
                {.path = "/bin/sh",
                 .argv = {"sh", "-c", "read -r line; echo \"$line\"; exec sleep 600"},
                 .fds = {in[0], out[1], -1},
                 .dies_with_this_process = true});
            if (started) echo.emplace(std::move(*started));
        }).join();
        if (!echo) ::_exit(4);
        ::close(in[0]);
        ::close(out[1]);
        // Gone from the task list only after the kernel has sent what its end sends.
        const auto task = "/proc/self/task/" + std::to_string(starter);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A child that a death signal reached can no longer answer; one that answered runs on
        // whatever becomes of its input.
        std::string answer = "dead";
        if (::write(in[1], "ping\n", 5) == 5) {
            char got[5];
            std::size_t have = 0;
            ssize_t n;
            while (have < sizeof got && (n = ::read(out[0], got + have, sizeof got - have)) > 0) have += static_cast<std::size_t>(n);
            if (have == sizeof got && std::string_view(got, have) == "ping\n") answer = "alive";
        }
        test::report_line(report, core::child_guard::containment() + " " + answer + " " + std::to_string(echo->pid()));
        for (;;) ::pause();
    });
    ASSERT_GT(parent.pid, 0);
    std::string containment, answer;
    int echo = 0;
    std::istringstream(test::read_report_line(parent.report)) >> containment >> answer >> echo;
    const test::StandInSweep sweep{parent.pid, {echo}};
    ASSERT_GT(echo, 1) << "the stand-in did not report";
    EXPECT_EQ(containment, "none");
    EXPECT_EQ(answer, "alive") << "the child died with the thread that started it";

    ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
    EXPECT_TRUE(test::process_gone(echo, std::chrono::minutes(1))) << "the child outlived a kill -9 of its starter";
    ::close(parent.report);
}

}  // namespace
}  // namespace vellomar
