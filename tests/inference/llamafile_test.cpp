// The llamafile manager against the stand-in llamafile script of tests/fakes: argument vetting,
// the command line, the name rules, start while running, a server that never becomes healthy,
// one that exits at once, stop without a child, and the child gone with its manager.
#include "inference/llamafile.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/child_processes.hpp"
#include "support/free_port.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::inference;
using namespace std::chrono_literals;

namespace {

TEST(LlamafileArgs, VettingDropsOverridesAndUnsafeValues) {
    // Capturing starts before the call, because the counts below are of lines that the vetting
    // itself logs.
    log::Capture logs;
    const std::vector<std::string> configured = {"--host=0.0.0.0", "--PORT", "-P",   "-h",    "--log-disable", "--threads", "8",
                                                 "--mlock",        "--temp=0.7", "--alias=a/b", "--x=a b", "--x=é", "--x=",
                                                 "--host",         "0.0.0.0",    "--api-key",   "--ctx", "--portal", "--hostname=x"};
    const std::vector<std::string> kept = {"--threads", "8", "--mlock", "--temp=0.7", "--x=", "--ctx", "--portal", "--hostname=x"};
    EXPECT_EQ(vet_extra_args(configured), kept);
    EXPECT_EQ(logs.count("Blocked extra_arg that overrides security-critical setting"), 8u) << "the value after --host goes too";
    EXPECT_EQ(logs.count("Blocked extra_arg with unsafe value characters"), 3u);
    // An argument without an equals sign has no value to object to, while a second equals sign
    // counts as an unsafe character within the value.
    EXPECT_TRUE(is_safe_arg_value("--x"));
    EXPECT_FALSE(is_safe_arg_value("--x=a=b"));
}

TEST(LlamafileArgs, CommandLineAndAddresses) {
    test::TempHome home;
    LlamafileConfig config;
    LlamafileManager m(config);
    EXPECT_EQ(m.api_base_url(), "http://127.0.0.1:8079/v1");
    EXPECT_EQ(m.resolve_dir(), home.path() / ".vellomar/llamafiles");
    // Nothing was created in the temporary home, so building the command line does not need the
    // file or its directory to exist. With no extra_args configured, the list ends after the
    // context size.
    EXPECT_EQ(m.command_line("m.llamafile"),
              (std::vector<std::string>{(home.path() / ".vellomar/llamafiles/m.llamafile").string(), "--server", "--host", "127.0.0.1",
                                        "--port", "8079", "-ngl", "-1", "-c", "4096"}));
    // Only the end of the name counts: a bare .llamafile passes, and so does the .exe form, but
    // the same text in the middle of a name does not.
    for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
             {"a.llamafile", true}, {"b.llamafile.exe", true}, {".llamafile", true}, {"c.gguf", false}, {"llamafile", false}, {"x.llamafile.bak", false}})
        EXPECT_EQ(is_llamafile_name(name), ok) << name;
}

// Each test gets its own home, port and copy of the fake script. What a launch did is read back
// from the file the script writes, so tests can count launches without asking the manager.
class LlamafileServerTest : public ::testing::Test {
protected:
    // The path goes through the environment because the script runs as a child process and
    // inherits it. It must stay the same file that starts() reads.
    LlamafileServerTest() {
        ::setenv("FAKE_LLAMAFILE_LOG", (home.path() / "starts.jsonl").c_str(), 1);
        config.dir = (home.path() / "lf").string();
        config.port = test::free_loopback_port();
        // The --host pair is there to be thrown out: a launch that passed it on would show it in
        // the recorded arguments.
        config.extra_args = {"--threads", "2", "--host", "0.0.0.0"};
        install("m.llamafile");
    }
    // The environment belongs to the whole test process, so a health override left behind would
    // make the servers of later tests fail as well.
    ~LlamafileServerTest() override {
        ::unsetenv("FAKE_LLAMAFILE_LOG");
        ::unsetenv("FAKE_LLAMAFILE_HEALTH");
    }
    void install(const std::string& name) {
        std::filesystem::create_directories(home.path() / "lf");
        std::filesystem::copy_file(test::source_dir() / "tests/fakes/fake_llamafile.py", home.path() / "lf" / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // One line of JSON per launch, in launch order. Before the first launch the file is missing,
    // the stream fails to open and the result is empty, which is how tests show that nothing was
    // started.
    std::vector<nlohmann::json> starts() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(home.path() / "starts.jsonl");
        for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    // Runs the coroutine on the fixture's runtime and blocks until it is done. Without a name the
    // manager falls back to the default_file of its configuration.
    InferenceResult<void> start(LlamafileManager& m, std::optional<std::string> file = std::nullopt) {
        return rt.block_on(m.start(std::move(file)));
    }
    LlamafileTimings quick() const { return {.ready_limit = 2s, .poll_interval = 100ms, .probe_timeout = 2s}; }

    test::TempHome home;
    core::Runtime rt{2};
    LlamafileConfig config;
};

TEST_F(LlamafileServerTest, StartsServesAndEndsWithItsManager) {
    test::InfoLogs info;
    log::Capture logs;
    // Declared outside the block so that the last check can still use it once the manager is
    // destroyed.
    int pid = 0;
    {
        LlamafileManager m(config);
        auto started = start(m, "m.llamafile");
        ASSERT_TRUE(started) << started.error().to_string();
        EXPECT_EQ(m.state(), ServerState::Running);
        EXPECT_TRUE(rt.block_on(m.is_healthy()));
        pid = *m.child_pid();
        const auto seen = starts();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["pid"], pid);
        // The configured extra arguments follow the fixed ones, and of the four only --threads 2
        // is left, so the loopback address cannot be overridden.
        EXPECT_EQ(seen[0]["args"], nlohmann::json({"--server", "--host", "127.0.0.1", "--port", std::to_string(config.port), "-ngl", "-1",
                                                   "-c", "4096", "--threads", "2"}));
        EXPECT_EQ(::getpgid(pid), pid) << "its own process group";
        // Running: a second start launches nothing.
        EXPECT_TRUE(start(m, "m.llamafile"));
        EXPECT_EQ(starts().size(), 1u);
        // A server that died is no longer running, and the next start launches a new one.
        ::kill(pid, SIGKILL);
        // The manager learns of the death on its own time, so the state is polled: 6000 rounds of
        // 10 ms, about a minute at most.
        for (int i = 0; i < 6000 && m.state() == ServerState::Running; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(m.state(), ServerState::Failed);
        EXPECT_FALSE(rt.block_on(m.is_healthy()));
        EXPECT_TRUE(logs.contains("llamafile server exited"));
        // Failed is no dead end: start() accepts it and launches afresh, which the second recorded
        // line and the new pid confirm.
        ASSERT_TRUE(start(m, "m.llamafile"));
        EXPECT_EQ(starts().size(), 2u);
        EXPECT_NE(*m.child_pid(), pid);
        EXPECT_TRUE(rt.block_on(m.is_healthy()));
        pid = *m.child_pid();
        m.stop();
        EXPECT_EQ(m.state(), ServerState::Stopped);
        EXPECT_FALSE(m.child_pid());
        // Two servers ran but only one was stopped; the killed one is logged as exited instead.
        // Ready is logged once per launch, so the start that found a running server adds none.
        EXPECT_EQ(logs.count("llamafile server stopped"), 1u);
        EXPECT_EQ(logs.count("llamafile server ready"), 2u);
    }
    EXPECT_TRUE(vellomar::test::process_gone(pid));
}

// Starts that overlap launch one server: the later ones wait for the first and find it running.
TEST_F(LlamafileServerTest, OverlappingStartsLaunchOneServer) {
    LlamafileManager m(config);
    std::vector<std::future<InferenceResult<void>>> calls;
    // All three coroutines are spawned before any result is awaited; calling get() inside this
    // loop would run them one after another and test no overlap.
    for (int i = 0; i < 3; ++i) calls.push_back(boost::asio::co_spawn(rt.io(), m.start("m.llamafile"), boost::asio::use_future));
    for (auto& c : calls) {
        const auto r = c.get();
        // The streamed message is evaluated only when the check fails, so error() is not touched
        // on a result that holds success.
        EXPECT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(m.state(), ServerState::Running);
    m.stop();
}

TEST_F(LlamafileServerTest, ReleasingTheManagerEndsTheServer) {
    // Must be set before the manager is built from the configuration, since start() is called
    // without a name here.
    config.default_file = "m.llamafile";
    int pid = 0;
    {
        LlamafileManager m(config);
        ASSERT_TRUE(start(m));
        pid = *m.child_pid();
        // Shows the process was alive first; otherwise the check after the block would also pass
        // for a server that never ran. Nothing calls stop(), so the destructor has to end it.
        ASSERT_TRUE(vellomar::test::process_running(pid));
    }
    EXPECT_TRUE(vellomar::test::process_gone(pid));
}

TEST_F(LlamafileServerTest, NamesThatAreRefused) {
    LlamafileManager m(config);
    // Reads error() without testing the result, so it may only be used for starts that must fail.
    auto err = [&](std::optional<std::string> f) { return start(m, std::move(f)).error().to_string(); };
    EXPECT_EQ(err(std::nullopt), "Configuration error: No llamafile specified");
    EXPECT_EQ(m.state(), ServerState::Starting);
    // model..llamafile has the right ending and no separator, yet is refused for its two dots. The
    // last two names fail on their ending.
    for (std::string name : {"../x", "a/b", "a\\b", "model..llamafile", "c.gguf", "m.llamafile.bak"}) {
        EXPECT_EQ(err(name), "Configuration error: Invalid llamafile name: " + name);
        EXPECT_EQ(m.state(), ServerState::Failed);
    }
    // A well-formed name without a file is a different error from a refused name, and it carries
    // the full path.
    EXPECT_EQ(err("gone.llamafile"), "Model not found: llamafile not found: " + (home.path() / "lf/gone.llamafile").string());
    // A link that leads out of the directory, and a directory with the right name.
    std::filesystem::create_symlink(test::source_dir() / "tests/fakes/fake_llamafile.py", home.path() / "lf/out.llamafile");
    std::filesystem::create_directory(home.path() / "lf/dir.llamafile");
    // Both names pass the name rules and both paths exist, so these refusals come from looking at
    // what the path really leads to.
    EXPECT_EQ(err("out.llamafile"), "Configuration error: Invalid llamafile name: out.llamafile");
    EXPECT_EQ(err("dir.llamafile"), "Configuration error: Invalid llamafile name: dir.llamafile");
    EXPECT_TRUE(starts().empty());
    m.stop();
    EXPECT_EQ(m.state(), ServerState::Stopped);
}

TEST_F(LlamafileServerTest, AServerThatNeverBecomesHealthyIsKilled) {
    ::setenv("FAKE_LLAMAFILE_HEALTH", "503", 1);
    test::InfoLogs info;
    log::Capture logs;
    // Long enough for the stand-in to have started and said so on a loaded machine: it is killed
    // when the limit runs out, whether it got that far or not.
    LlamafileManager m(config, {.ready_limit = 5s, .poll_interval = 100ms, .probe_timeout = 2s});
    auto started = start(m, "m.llamafile");
    ASSERT_FALSE(started);
    // The 30s is fixed wording; the limit in force here is the 5 s given to the constructor.
    EXPECT_EQ(started.error().to_string(), "Generation failed: llamafile server failed to start within 30s");
    EXPECT_EQ(m.state(), ServerState::Stopped);
    EXPECT_FALSE(m.child_pid());
    const auto seen = starts();
    ASSERT_EQ(seen.size(), 1u);
    // The pid comes from the script's own record, because the manager has already forgotten its
    // child.
    EXPECT_TRUE(vellomar::test::process_gone(seen[0]["pid"].get<int>()));
    EXPECT_EQ(logs.count("llamafile server stopped"), 1u);
}

TEST_F(LlamafileServerTest, AServerThatExitsIsReportedWithoutWaitingTheLimit) {
    std::filesystem::create_directories(home.path() / "lf");
    {
        // The temporary stream closes at the end of the statement, which matters because Linux
        // refuses to execute a file still open for writing. It is also created without execute
        // permission, and the exit code 3 checked below shows that start() gets it to run anyway.
        std::ofstream(home.path() / "lf/quit.llamafile") << "#!/bin/sh\nexit 3\n";
    }
    log::Capture logs;
    // The limit is twice the 30 s allowed below, so a start that sat out its limit could not pass.
    LlamafileManager m(config, {.ready_limit = 60s, .poll_interval = 100ms, .probe_timeout = 2s});
    const auto began = std::chrono::steady_clock::now();
    auto started = start(m, "quit.llamafile");
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(started.error().to_string(), "Generation failed: llamafile server failed to start within 30s");
    EXPECT_EQ(logs.count("llamafile exited prematurely exit_code=3"), 1u);
    EXPECT_EQ(m.state(), ServerState::Stopped);

    // A file the kernel cannot run at all.
    {
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // \x7f escape.
        std::ofstream(home.path() / "lf/junk.llamafile") << "\x7f" "ELF not really";
    }
    EXPECT_FALSE(start(m, "junk.llamafile"));
}

// Where no guard runs (`vellomar mcp-server`), the server still ends with the process that
// started it, a `kill -9` of it included, whichever of its threads asked for it. The file has no
// `#!` line, as a llamafile's own header has none: it runs under /bin/sh.
TEST_F(LlamafileServerTest, TheServerDiesWithAKilledOwner) {
    {
        // With exec the shell turns into the Python process and keeps its pid, so the pid the
        // manager knows is that of the server itself.
        std::ofstream(home.path() / "lf/bare.llamafile") << "exec python3 " << (test::source_dir() / "tests/fakes/fake_llamafile.py").string()
                                                         << " \"$@\"\n";
    }
    const auto owner = test::fork_stand_in([this](int report) {
        // Threads do not survive a fork, so the fixture's runtime has no workers in this process
        // and a new one is needed.
        core::Runtime own{2};
        LlamafileManager m(config, {.ready_limit = 60s, .poll_interval = 100ms, .probe_timeout = 2s});
        auto started = own.block_on(m.start("bare.llamafile"));
        test::report_line(report, started ? std::to_string(*m.child_pid()) : "0 " + started.error().to_string());
        // Never returning keeps the manager's destructor from running, so the kill is all that can
        // end the server.
        for (;;) ::pause();
    });
    ASSERT_GT(owner.pid, 0);
    const auto line = test::read_report_line(owner.report);
    const int pid = std::atoi(line.c_str());
    // Stands ahead of the assertions, which leave the test at once on failure, so it is in scope
    // on each of those ways out.
    const test::StandInSweep sweep{owner.pid, {pid}};
    // A failed start reports a line beginning with 0, which atoi turns into 0; that must not be
    // taken for a process.
    ASSERT_GT(pid, 1) << line;
    ASSERT_TRUE(test::process_running(pid));
    ASSERT_EQ(::kill(owner.pid, SIGKILL), 0);
    EXPECT_TRUE(test::process_gone(pid, std::chrono::minutes(1))) << "the server outlived its killed owner";
    ::close(owner.report);
}

TEST_F(LlamafileServerTest, StopWithoutAChildLogsNothing) {
    test::InfoLogs info;
    log::Capture logs;
    LlamafileManager m(config);
    m.stop();
    EXPECT_EQ(m.state(), ServerState::Stopped);
    // Matches any line that mentions the word, not just the stop message.
    EXPECT_EQ(logs.count("llamafile"), 0u);
}

}  // namespace
