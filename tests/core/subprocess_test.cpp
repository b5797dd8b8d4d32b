#include "core/subprocess.hpp"

#include "core/runtime.hpp"
#include "core/subprocess_async.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::core;
using namespace std::chrono_literals;

namespace {

Command sh(std::string script) {
    auto c = command_for("/bin/sh");
    c.arg("-c").arg(std::move(script));
    c.time_limit(30s);
    return c;
}

// The same contract holds for the blocking wait and for the one on the event loop.
enum class Wait { Blocking, EventLoop };

Result<ProcessOutput> run_in(Wait mode, const Command& c, const LineCallback* on_line = nullptr) {
    if (mode == Wait::Blocking) return on_line ? run_process_streaming(c, *on_line) : run_process(c);
    Runtime rt(2);
    return on_line ? rt.block_on(async_run_process_streaming(c, *on_line)) : rt.block_on(async_run_process(c));
}

ProcessOutput run_ok(const Command& c, Wait mode = Wait::Blocking) {
    auto out = run_in(mode, c);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out ? *out : ProcessOutput{};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Gone, or a zombie waiting for a parent that is not us.
bool process_is_dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    auto close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

class Subprocess : public testing::TestWithParam<Wait> {
protected:
    ProcessOutput run_ok(const Command& c) const { return ::run_ok(c, GetParam()); }
    Result<ProcessOutput> run(const Command& c) const { return run_in(GetParam(), c); }
    Result<ProcessOutput> stream(const Command& c, const LineCallback& on_line) const { return run_in(GetParam(), c, &on_line); }
};

INSTANTIATE_TEST_SUITE_P(Waits, Subprocess, testing::Values(Wait::Blocking, Wait::EventLoop),
                         [](const auto& info) { return info.param == Wait::Blocking ? "Blocking" : "EventLoop"; });

}  // namespace

TEST_P(Subprocess, ArgumentsReachTheProgramVerbatim) {
    const std::vector<std::string> args = {"two words", "it's", "\"quoted\"", "$HOME", "; echo injected", "*", ""};
    auto c = command_for("printf");
    c.arg("%s\\n");
    for (const auto& a : args) c.arg(a);
    auto out = run_ok(c);
    EXPECT_TRUE(out.status.success()) << out.status.describe();
    EXPECT_EQ(lines_of(out.stdout_text), args);
}

TEST_P(Subprocess, EnvironmentEditsAndWorkingDirectory) {
    test::TempHome home;
    ::setenv("VELLOMAR_T_KEEP", "kept", 1);
    ::setenv("VELLOMAR_T_DROP", "dropped", 1);
    auto c = sh("echo \"$VELLOMAR_T_KEEP|${VELLOMAR_T_DROP-unset}|$VELLOMAR_T_SET\"; pwd");
    c.remove_env("VELLOMAR_T_DROP").set_env("VELLOMAR_T_SET", "a b=c").set_env("VELLOMAR_T_KEEP", "replaced");
    c.cwd = home.path();
    auto out = run_ok(c);
    auto lines = lines_of(out.stdout_text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "replaced|unset|a b=c");
    EXPECT_EQ(std::filesystem::canonical(lines[1]), std::filesystem::canonical(home.path()));

    auto cleared = command_for("/usr/bin/env");
    cleared.clear_env_except({"VELLOMAR_T_KEEP", "VELLOMAR_T_ABSENT"}).set_env("ONLY", "1");
    out = run_ok(cleared);
    EXPECT_EQ(lines_of(out.stdout_text), (std::vector<std::string>{"VELLOMAR_T_KEEP=kept", "ONLY=1"}));
    ::unsetenv("VELLOMAR_T_KEEP");
    ::unsetenv("VELLOMAR_T_DROP");
}

TEST_P(Subprocess, ProgramIsLookedUpOnTheChildsPathWhenTheEditsSetOne) {
    test::TempHome home;
    home.write("bin/vellomar-fake-tool", "#!/bin/sh\necho fake \"$@\"\n");
    ::chmod((home / "bin/vellomar-fake-tool").c_str(), 0755);
    auto c = command_for("vellomar-fake-tool");
    c.arg("x").set_env("PATH", (home / "bin").string());
    EXPECT_EQ(run_ok(c).stdout_text, "fake x\n");

    auto missing = run(command_for("vellomar-no-such-program"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("vellomar-no-such-program"), std::string::npos);
    EXPECT_FALSE(run(command_for("/nonexistent/dir/tool")));
    auto bad_cwd = command_for("true");
    bad_cwd.cwd = home / "missing-dir";
    EXPECT_FALSE(run(bad_cwd));
}

TEST_P(Subprocess, ExitCodesSignalsAndStreamModes) {
    auto out = run_ok(sh("echo out; echo err >&2; exit 3"));
    EXPECT_EQ(out.status.code, 3);
    EXPECT_FALSE(out.status.success());
    EXPECT_EQ(out.stdout_text, "out\n");
    EXPECT_EQ(out.stderr_text, "err\n");
    EXPECT_EQ(out.status.describe(), "exit status: 3");

    out = run_ok(sh("kill -TERM $$"));
    EXPECT_FALSE(out.status.code);
    EXPECT_EQ(out.status.signal, SIGTERM);
    EXPECT_EQ(out.status.describe(), "signal: 15 (SIGTERM)");

    auto discard = sh("echo out; echo err >&2");
    discard.stdout_mode = Command::Output::Discard;
    discard.stderr_mode = Command::Output::Discard;
    out = run_ok(discard);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text, "");

    // Standard input defaults to /dev/null: a reader sees end of input at once.
    EXPECT_EQ(run_ok(sh("cat; echo done")).stdout_text, "done\n");
}

TEST_P(Subprocess, LargeOutputOnBothPipesAndLargeInputDoNotDeadlock) {
    // Fills stderr first: a reader that drained only stdout would wait forever.
    auto out = run_ok(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000000 /dev/zero >&2"));
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_text.size(), 2'000'000u);
    EXPECT_EQ(out.stderr_text.size(), 4'000'000u);

    // With a capture limit each stream keeps its first bytes and the child still runs to its end.
    auto capped = sh("printf abc; head -c 3000000 /dev/zero; printf def >&2; head -c 3000000 /dev/zero >&2");
    capped.capture_limit = 3;
    auto kept = run_ok(capped);
    EXPECT_TRUE(kept.status.success());
    EXPECT_EQ(kept.stdout_text, "abc");
    EXPECT_EQ(kept.stderr_text, "def");

    std::string input(3'000'000, 'x');
    input += "\nend";
    auto cat = command_for("cat");
    cat.input(input).time_limit(30s);
    EXPECT_EQ(run_ok(cat).stdout_text, input);

    // A child that never reads its input still ends normally.
    auto ignore = sh("exit 0");
    ignore.input(std::string(1'000'000, 'y'));
    EXPECT_TRUE(run_ok(ignore).status.success());
}

TEST_P(Subprocess, TimeLimitKillsTheWholeProcessGroup) {
    // The grandchild holds the output pipe open; only a group kill ends the run in time.
    auto c = sh("sleep 60 & echo $!; wait");
    // Long enough for a loaded machine to start the shell and print the pid before the kill.
    c.time_limit(3s);
    const auto start = std::chrono::steady_clock::now();
    auto out = run_ok(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(out.status.timed_out);
    EXPECT_FALSE(out.status.success());
    EXPECT_EQ(out.status.signal, SIGKILL);
    const pid_t grandchild = std::atoi(out.stdout_text.c_str());
    ASSERT_GT(grandchild, 0);
    bool dead = false;
    for (int i = 0; i < 500 && !(dead = process_is_dead(grandchild)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dead) << "grandchild " << grandchild << " survived";
}

TEST_P(Subprocess, StopRequestKillsTheChild) {
    std::stop_source stop;
    auto c = sh("sleep 60");
    c.stop = stop.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto out = run_ok(c);
    stopper.join();
    EXPECT_TRUE(out.status.cancelled);
    EXPECT_FALSE(out.status.success());
}

TEST_P(Subprocess, StreamingDeliversEachStdoutLine) {
    std::vector<std::string> lines;
    auto out = stream(sh("printf 'first\\n{\"type\":\"x\"}\\n\\nlast without newline'"),
                      [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "{\"type\":\"x\"}", "", "last without newline"}));
    EXPECT_EQ(out->stdout_text, "");
}

// Waiting children hold no thread: far more children than the blocking pool has threads, on a
// runtime of one thread, all run at the same time. Each marks that it started, then waits for
// the test's word; only a wait that holds no thread lets the last one start. The word is a line
// each on a pipe the children block on, not a file they look for, so that waiting children take
// no CPU.
TEST(SubprocessOnTheEventLoop, ManyChildrenWaitAtOnceOnOneThread) {
    test::TempHome home;
    constexpr int CHILDREN = 200;
    // Each running child holds a few descriptors here (its pipes and its process descriptor):
    // more than a login's usual 1024 in all. Raised, as far as the hard limit lets, for this case
    // alone; 169 started and the rest failed under 1024.
    constexpr rlim_t DESCRIPTORS = 2048;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < DESCRIPTORS) {
        if (before.rlim_max != RLIM_INFINITY && before.rlim_max < DESCRIPTORS)
            GTEST_SKIP() << "needs " << DESCRIPTORS << " open files, and the hard limit is " << before.rlim_max;
        rlimit raised = before;
        raised.rlim_cur = DESCRIPTORS;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};
    ASSERT_EQ(::mkfifo((home / "go").c_str(), 0600), 0);
    // Held open for writing from the start, so that no child's open waits for a writer and a
    // child that opens it late still finds its line.
    const int word = ::open((home / "go").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(word, 0);
    Runtime rt(1);
    std::atomic<int> done{0}, succeeded{0};
    for (int i = 0; i < CHILDREN; ++i) {
        auto c = sh(fmt::format("touch started-{}; read line < go; echo {}", i, i));
        c.cwd = home.path();
        c.time_limit(240s);
        boost::asio::co_spawn(rt.io(), [c = std::move(c), i, &done, &succeeded]() -> boost::asio::awaitable<void> {
            auto out = co_await async_run_process(c);
            if (out && out->status.success() && out->stdout_text == fmt::format("{}\n", i)) ++succeeded;
            ++done;
        }, boost::asio::detached);
    }
    auto started = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(home.path())) n += e.path().filename().string().starts_with("started-");
        return n;
    };
    for (int i = 0; i < 12000 && started() < CHILDREN; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(started(), CHILDREN);
    const std::string lines(CHILDREN, '\n');
    EXPECT_EQ(::write(word, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    for (int i = 0; i < 12000 && done < CHILDREN; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(succeeded, CHILDREN);
    ::close(word);
}

// A line callback that throws ends the child and reaches the caller, leaving no child behind.
TEST(SubprocessOnTheEventLoop, ALineCallbackThatThrowsKillsTheChild) {
    Runtime rt(1);
    auto c = sh("echo $$; echo second; sleep 60");
    pid_t child = 0;
    bool thrown = false;
    try {
        (void)rt.block_on(async_run_process_streaming(c, [&](std::string_view line) {
            if (!child) child = std::atoi(std::string(line).c_str());
            else throw std::runtime_error("bad line");
        }));
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_is_dead(child));
}

TEST_P(Subprocess, AChildThatEndsItsOutputAndLivesOnIsKilledAfterTheExitWait) {
    struct Case {
        std::string script;
        bool lingered;
    };
    // Closing standard output then sleeping; a grandchild holding standard error; an orderly exit.
    for (const auto& c : {Case{"echo answer; exec >&-; sleep 60", true}, Case{"echo answer; exec >&-; sleep 60 & exit 0", true},
                          Case{"echo answer; exec >&-; sleep 0.05; exit 3", false}}) {
        auto command = sh(c.script);
        command.exit_wait_after_output = 1s;
        std::vector<std::string> lines;
        const auto start = std::chrono::steady_clock::now();
        auto out = stream(command, [&](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(out) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.script;
        EXPECT_EQ(lines, std::vector<std::string>{"answer"}) << c.script;
        EXPECT_EQ(out->status.lingered, c.lingered) << c.script;
        EXPECT_FALSE(out->status.success()) << c.script;
        if (!c.lingered) { EXPECT_EQ(out->status.code, 3); }
    }
}

// Whatever this process holds open without close-on-exec (a library's socket, a database file)
// never reaches a child: a child that outlives us must not keep our port.
TEST(Subprocess, AChildInheritsOnlyTheStandardStreams) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(sock, 3);
    ASSERT_GE(file, 3);
    for (int fd : {sock, file}) {
        auto out = run_process(sh(fmt::format("exec readlink /proc/self/fd/{}", fd)));
        ASSERT_TRUE(out);
        EXPECT_FALSE(out->status.success()) << fd << " reached the child as " << out->stdout_text;
    }
    auto streams = run_ok(sh("exec readlink /proc/self/fd/1"));
    EXPECT_TRUE(streams.status.success()) << streams.status.describe();
    ::close(sock);
    ::close(file);
}
