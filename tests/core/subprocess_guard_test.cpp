// The child guard: a process that dies however it dies (`kill -9` of it, of its whole process
// group, or of its guard first and then of it) takes every process its children started with it,
// those in sessions of their own and orphans among them; the guard keeps nothing of the process
// open, and ends too. As root the children may be held in a control group; as a user without one,
// by the guard as their subreaper alone.
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

using Clock = std::chrono::steady_clock;

struct ShellPids {
    int shell = 0, detached = 0, orphan = 0;
};

// The stand-in shell's line: its own pid, then its child in a session of its own, then the orphan.
ShellPids read_shell_pids(int report) {
    ShellPids out;
    std::istringstream(test::read_report_line(report)) >> out.shell >> out.detached >> out.orphan;
    return out;
}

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
    const auto [shell, detached, orphan] = read_shell_pids(parent.report);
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
    // The shell's holder, between the starter and the shell.
    const auto holders = test::children_named(starter, "vellomar-guard");
    started.insert(started.end(), holders.begin(), holders.end());
    if (c.death == Death::StarterFirst) {
        // The keeper takes its children (the holder) and starts another.
        ASSERT_EQ(::kill(starter, SIGKILL), 0);
        const auto until = Clock::now() + std::chrono::seconds(60);
        int replacement = 0;
        while (replacement == 0 && Clock::now() < until) {
            for (int pid : test::children_named(guard, "vellomar-guard"))
                if (pid != starter && std::find(holders.begin(), holders.end(), pid) == holders.end()) replacement = pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(replacement, 0) << "no starter replaced the killed one";
        starter = replacement;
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

// The control group a process is in, as a folder of the unified hierarchy's mount; none without
// one.
std::optional<std::filesystem::path> cgroup_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string group;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("0::")) group = line.substr(3);
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; !group.empty() && std::getline(mounts, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        return std::filesystem::path(point) / std::filesystem::path(group).relative_path();
    }
    return std::nullopt;
}

// How the stand-in's guard holds its children, as it reported: as a user, by subreaping alone.
std::string read_containment(int report, bool as_user) {
    const auto containment = test::read_report_line(report);
    if (as_user) EXPECT_EQ(containment, "subreaper");
    else EXPECT_NE(containment, "none");
    return containment;
}

// Whatever fails, nothing of a test's stays running: the stand-in, and each process it reported.
struct SweepAtEnd {
    const test::StandIn& parent;
    std::vector<int>& started;
    ~SweepAtEnd() {
        ::kill(parent.pid, SIGKILL);
        ::waitpid(parent.pid, nullptr, 0);
        ::close(parent.report);
        for (int pid : started)
            if (test::process_running(pid)) ::kill(pid, SIGKILL);
    }
};

struct KillCase {
    const char* name;
    bool stopped;  // the run is stopped; else its child ends on its own
    bool as_user;
};

class GuardedKill : public ::testing::TestWithParam<KillCase> {};

// One child's kill (a stopped run) takes what that child started with it, in sessions of their
// own and orphaned among them, while the process that started it and its guard run on; a child
// that ends on its own leaves them running. A child's own control group goes once nothing runs in
// it.
TEST_P(GuardedKill, EndsWhatTheKilledChildStartedAndOnlyThat) {
    const auto c = GetParam();
    if (c.as_user && ::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The stop waits for the test's word: what the child started is looked at first.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const auto parent = test::fork_stand_in([c, go](int report) {
        ::close(go[1]);
        // In a folder of the user's reach, as in the case above: the guard starts children there.
        if (c.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir("/") != 0))
            ::_exit(5);
        if (!core::child_guard::start()) ::_exit(2);
        test::report_line(report, core::child_guard::containment());
        std::stop_source stop;
        auto shell = core::command_for("/bin/sh");
        shell.args = {"-c", std::string("setsid sleep 600 >/dev/null 2>&1 & s=$!; "
                                        "o=$(sh -c 'setsid sleep 600 >/dev/null 2>&1 & echo $!'); "
                                        "echo \"$$ $s $o\"; ") +
                                (c.stopped ? "wait" : "exit 0")};
        shell.stop = stop.get_token();
        shell.stdout_mode = core::Command::Output::Capture;
        // Its standard error is not the pipe the shell's children hold, so the run ends with it.
        shell.stderr_mode = core::Command::Output::Discard;
        const auto run = core::run_process_streaming(shell, [&](std::string_view line) {
            test::report_line(report, std::string(line));
            char word = 0;
            if (c.stopped && ::read(go[0], &word, 1) == 1) stop.request_stop();
        });
        test::report_line(report, run ? run->status.describe() : "not started");
        // The stand-in lives on until the test is done with it.
        for (;;) ::pause();
    });
    ::close(go[0]);
    ASSERT_GT(parent.pid, 0);
    std::vector<int> started;
    const SweepAtEnd sweep{parent, started};
    const auto containment = read_containment(parent.report, c.as_user);
    const auto [shell, detached, orphan] = read_shell_pids(parent.report);
    ASSERT_GT(orphan, 1) << "the shell did not report";
    started = {shell, detached, orphan};
    const auto group = cgroup_of(detached);
    const bool own_group = containment == "cgroup";
    if (own_group) {
        ASSERT_TRUE(group);
        EXPECT_EQ(group->parent_path().filename(), fmt::format("vellomar-{}", parent.pid)) << *group;
        EXPECT_EQ(cgroup_of(orphan), group) << "the child's group holds all it started";
    }
    ASSERT_EQ(::write(go[1], "!", 1), 1);
    ::close(go[1]);

    EXPECT_EQ(test::read_report_line(parent.report), c.stopped ? "cancelled" : "exit status: 0");
    EXPECT_TRUE(test::process_gone(shell));
    if (c.stopped) {
        EXPECT_TRUE(test::process_gone(detached)) << "what the stopped child started in a session of its own runs on";
        EXPECT_TRUE(test::process_gone(orphan)) << "the stopped child's orphan runs on";
    } else {
        EXPECT_TRUE(test::process_running(detached)) << "a child that ended on its own took what it started with it";
        EXPECT_TRUE(test::process_running(orphan));
        if (own_group) EXPECT_TRUE(std::filesystem::exists(*group)) << "the group went while it held processes";
        for (int pid : {detached, orphan}) ::kill(pid, SIGKILL);
        for (int pid : {detached, orphan}) EXPECT_TRUE(test::process_gone(pid));
    }
    if (own_group) {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (std::filesystem::exists(*group) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(std::filesystem::exists(*group)) << "the ended child's group stays: " << *group;
    }
    EXPECT_TRUE(test::process_running(parent.pid));
    EXPECT_EQ(test::children_named(parent.pid, "vellomar-guard").size(), 1u) << "the guard went with the child";
}

INSTANTIATE_TEST_SUITE_P(ChildGuard, GuardedKill,
                         ::testing::Values(KillCase{"Stopped", true, false}, KillCase{"EndedOnItsOwn", false, false},
                                           KillCase{"StoppedAsAUser", true, true}, KillCase{"EndedOnItsOwnAsAUser", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HolderCase {
    const char* name;
    bool as_user;
    bool stopped;  // the holder is stopped (SIGSTOP), not killed, and then the child's run
};

class GuardedHolderDeath : public ::testing::TestWithParam<HolderCase> {};

// A child's own command can kill the child's holder (the parent of the child, a process of the
// same user). That is the child's stop: the child and all it started go at once, in sessions of
// their own and orphaned among them, its group with them, and its owner hears of its end; what an
// earlier child that ended on its own left runs on, and so do the owner and its guard. A holder
// the command stops instead holds up nothing: the run's stop that follows ends it all the same.
TEST_P(GuardedHolderDeath, IsTheStopOfItsChild) {
    const auto c = GetParam();
    if (c.as_user && ::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const auto parent = test::fork_stand_in([c, go](int report) {
        ::close(go[1]);
        if (c.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir("/") != 0))
            ::_exit(5);
        if (!core::child_guard::start()) ::_exit(2);
        test::report_line(report, core::child_guard::containment());
        auto earlier = core::command_for("/bin/sh");
        earlier.args = {"-c", "setsid sleep 600 >/dev/null 2>&1 & echo $!"};
        const auto left = core::run_process(earlier);
        test::report_line(report, left ? left->stdout_text.substr(0, left->stdout_text.find('\n')) : "0");
        auto shell = core::command_for("/bin/sh");
        shell.args = {"-c", "setsid sleep 600 >/dev/null 2>&1 & s=$!; "
                            "o=$(sh -c 'setsid sleep 600 >/dev/null 2>&1 & echo $!'); "
                            "echo \"$$ $s $o\"; wait"};
        shell.stdout_mode = core::Command::Output::Capture;
        shell.stderr_mode = core::Command::Output::Discard;
        std::stop_source stop;
        shell.stop = stop.get_token();
        const auto run = core::run_process_streaming(shell, [&](std::string_view line) {
            test::report_line(report, std::string(line));
            char word = 0;
            if (c.stopped && ::read(go[0], &word, 1) == 1) stop.request_stop();
        });
        test::report_line(report, run ? "ended" : "not started");
        for (;;) ::pause();
    });
    ASSERT_GT(parent.pid, 0);
    std::vector<int> started;
    const SweepAtEnd sweep{parent, started};
    const auto containment = read_containment(parent.report, c.as_user);
    const int left = std::atoi(test::read_report_line(parent.report).c_str());
    ASSERT_GT(left, 1) << "the earlier child did not report";
    started.push_back(left);
    const auto [shell, detached, orphan] = read_shell_pids(parent.report);
    ASSERT_GT(orphan, 1) << "the shell did not report";
    started.insert(started.end(), {shell, detached, orphan});
    const auto group = cgroup_of(detached);
    const auto holder = test::process_entry(shell);
    ASSERT_TRUE(holder);
    ASSERT_EQ(test::process_entry(holder->parent).value_or(test::ProcessEntry{}).name, "vellomar-guard");

    // What the shell's own command would do: `kill -9 $(ps -o ppid= -p $$)`, or `kill -STOP`
    // and the run's stop after it.
    ::close(go[0]);
    ASSERT_EQ(::kill(holder->parent, c.stopped ? SIGSTOP : SIGKILL), 0);
    if (c.stopped) ASSERT_EQ(::write(go[1], "!", 1), 1);
    ::close(go[1]);
    EXPECT_TRUE(test::process_gone(shell)) << "the child of a killed holder runs on";
    EXPECT_TRUE(test::process_gone(detached)) << "what the child started in a session of its own runs on";
    EXPECT_TRUE(test::process_gone(orphan)) << "the child's orphan runs on";
    pollfd end{parent.report, POLLIN, 0};
    ASSERT_EQ(::poll(&end, 1, 60'000), 1) << "the owner never heard of the child's end";
    EXPECT_EQ(test::read_report_line(parent.report), "ended");
    if (containment == "cgroup") {
        ASSERT_TRUE(group);
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (std::filesystem::exists(*group) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(std::filesystem::exists(*group)) << "the stopped child's group stays: " << *group;
    }
    EXPECT_TRUE(test::process_running(left)) << "what an earlier child left running went with another's stop";
    EXPECT_TRUE(test::process_running(parent.pid));
    EXPECT_EQ(test::children_named(parent.pid, "vellomar-guard").size(), 1u) << "the guard went with the holder";
}

INSTANTIATE_TEST_SUITE_P(ChildGuard, GuardedHolderDeath,
                         ::testing::Values(HolderCase{"InAControlGroup", false, false}, HolderCase{"AsAUser", true, false},
                                           HolderCase{"StoppedInAControlGroup", false, true}, HolderCase{"StoppedAsAUser", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process killed while a great many of its children run leaves no control group behind: the
// children's group and every child's own group in it go once the children have, and so does a
// group one child's own process (as root) made in its group.
TEST(ChildGuard, AKilledOwnerOfManyChildrenLeavesNoControlGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "control groups of its own need root";
    constexpr int CHILDREN = 1000;
    const auto parent = test::fork_stand_in([](int report) {
        // Each child takes two descriptors here.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        if (!core::child_guard::start()) ::_exit(2);
        test::report_line(report, core::child_guard::containment());
        std::vector<core::child_guard::StartedChild> children;
        core::child_guard::ChildSpec spec;
        spec.path = "/bin/sh";
        spec.argv = {"sh", "-c",
                     "m=$(awk '{for (i = 1; i < NF; i++) if ($i == \"-\") { if ($(i + 1) == \"cgroup2\") { print $5; exit } } }' "
                     "/proc/self/mountinfo); g=$m$(sed -n 's/^0:://p' /proc/self/cgroup); "
                     "mkdir \"$g/inner\" && echo $$ > \"$g/inner/cgroup.procs\" && echo $$; exec sleep 600"};
        int report_pipe[2];
        if (::pipe(report_pipe) != 0) ::_exit(4);
        spec.fds[1] = report_pipe[1];
        auto nesting = core::child_guard::start_child(spec);
        ::close(report_pipe[1]);
        if (!nesting) ::_exit(6);
        test::report_line(report, test::read_report_line(report_pipe[0]));
        ::close(report_pipe[0]);
        children.push_back(std::move(*nesting));
        spec = {};
        spec.path = "/bin/sleep";
        spec.argv = {"sleep", "600"};
        for (int i = 1; i < CHILDREN; ++i) {
            auto started = core::child_guard::start_child(spec);
            if (!started) break;
            children.push_back(std::move(*started));
        }
        test::report_line(report, std::to_string(children.size()) + " " + std::to_string(children.empty() ? 0 : children.back().pid()));
        for (;;) ::pause();
    });
    ASSERT_GT(parent.pid, 0);
    bool reaped = false;
    struct Sweep {
        const test::StandIn& parent;
        bool& reaped;
        ~Sweep() {
            if (!reaped) {
                ::kill(parent.pid, SIGKILL);
                ::waitpid(parent.pid, nullptr, 0);
            }
            ::close(parent.report);
        }
    } sweep{parent, reaped};
    if (test::read_report_line(parent.report) != "cgroup") GTEST_SKIP() << "no control group may be made here";
    const int nesting = std::atoi(test::read_report_line(parent.report).c_str());
    ASSERT_GT(nesting, 1) << "the child could not make a group of its own";
    const auto inner = cgroup_of(nesting);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->filename(), "inner");
    int count = 0, last = 0;
    std::istringstream(test::read_report_line(parent.report)) >> count >> last;
    ASSERT_EQ(count, CHILDREN);
    const auto group = cgroup_of(last);
    ASSERT_TRUE(group);
    const auto children_group = group->parent_path();
    ASSERT_EQ(children_group.filename(), fmt::format("vellomar-{}", parent.pid));
    const auto killed_at = Clock::now();
    ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent.pid, nullptr, 0), parent.pid);
    reaped = true;
    EXPECT_TRUE(test::process_gone(last, std::chrono::seconds(60)));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(children_group) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::size_t left = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(children_group, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory()) ++left;
    EXPECT_FALSE(std::filesystem::exists(children_group)) << left << " child groups are left in " << children_group;
    std::printf("[ guard    ] the killed owner's %d children's groups were gone %lld ms after the kill\n", CHILDREN,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count()));
    std::fflush(stdout);
}


// Background work asks for its child to run below the usual CPU priority, so that a child
// somebody waits on is not queued behind it; the child it asks nothing for keeps the starter's.
// Whichever way the child is started: through the guard or here, waited on or awaited.
struct PriorityCase {
    const char* name;
    bool guarded;
    bool awaited;
};

class LoweredPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(LoweredPriority, ReachesTheChildAndOnlyTheChildThatAskedForIt) {
    const auto c = GetParam();
    const auto parent = test::fork_stand_in([c](int report) {
        if (c.guarded && !core::child_guard::start()) ::_exit(2);
        // The child reads its own nice level once its input came, that is once its start is over.
        const auto nice_of_child = [&](int lower_by) {
            auto shell = core::command_for("/bin/sh");
            shell.args = {"-c", "read go; cut -d' ' -f19 /proc/$$/stat"};
            shell.stdin_mode = core::Command::Input::Text;
            shell.stdin_text = "go\n";
            shell.timeout = std::chrono::seconds(60);
            shell.lower_priority_by = lower_by;
            core::Result<core::ProcessOutput> out = c.awaited ? core::Runtime(2).block_on(core::async_run_process(shell)) : core::run_process(shell);
            if (!out || out->status.code != 0) return std::string("failed");
            auto text = out->stdout_text;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            return text;
        };
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        test::report_line(report, std::to_string(own) + " " + core::child_guard::containment() + " " + nice_of_child(0) + " " +
                                      nice_of_child(10) + " " + nice_of_child(40));
    });
    ASSERT_GT(parent.pid, 0);
    std::istringstream line(test::read_report_line(parent.report));
    int own = 0;
    std::string containment, usual, lowered, past_the_floor;
    line >> own >> containment >> usual >> lowered >> past_the_floor;
    int status = 0;
    ASSERT_EQ(::waitpid(parent.pid, &status, 0), parent.pid);
    ::close(parent.report);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stand-in could not start its guard";
    EXPECT_EQ(containment == "none", !c.guarded) << containment;
    EXPECT_EQ(usual, std::to_string(own)) << "a child that asked for nothing was started below the usual priority";
    EXPECT_EQ(lowered, std::to_string(std::min(own + 10, 19)));
    EXPECT_EQ(past_the_floor, "19") << "a step past the lowest priority did not stop there";
}

INSTANTIATE_TEST_SUITE_P(ChildGuard, LoweredPriority,
                         ::testing::Values(PriorityCase{"Guarded", true, false}, PriorityCase{"GuardedAwaited", true, true},
                                           PriorityCase{"Unguarded", false, false}, PriorityCase{"UnguardedAwaited", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar
