// Sandbox runs and runtime operations in real containers: a Podman service on a private socket
// (tests/support/podman.hpp), an agent image imported from busybox with a `claude` stand-in.
#include "container/docker.hpp"
#include "container/model_relay.hpp"
#include "container/one_shot.hpp"
#include "container/sandbox.hpp"
#include "core/runtime.hpp"

#include "support/podman.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>

using namespace vellomar;
using namespace vellomar::container;

namespace {

// Handed to the sandbox runs as their model key. It must differ from SANDBOX_KEY_STAND_IN: the
// first test expects the program to see that one and searches the output for this one.
constexpr std::string_view PODMAN_KEY = "sk-podman-secret";

// The service and its image are set up once for the suite, while every test gets its own home,
// temporary directory and runtime. Trouble during suite setup is only noted as text; SetUp then
// decides for each test whether that means a skip or a failure.
class PodmanSandbox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        service_ = test::PodmanService::shared(why);
        if (!service_) {
            reason_ = why;
            return;
        }
        // After a failed import service_ is set but unusable, so later code has to test reason_,
        // not the pointer.
        if (!service_->import_agent_image()) reason_ = "the agent image could not be imported";
    }

    // An empty reason_ is the only go-ahead. Both FAIL and GTEST_SKIP return from here and keep
    // the test body from running, so home_ and tmpdir_ are filled whenever a body runs.
    void SetUp() override {
        if (!reason_.empty()) {
            // Podman is part of the test dependencies; only a machine without it skips.
            if (!test::PodmanService::unavailable_reason()) FAIL() << "Podman is installed but unusable: " << reason_;
            GTEST_SKIP() << "real-container tests skipped: " << reason_;
        }
        home_.emplace();
        tmp_ = home_->path() / "tmp";
        std::filesystem::create_directories(tmp_);
        // TMPDIR points into this test's own home, so the emptiness check in expect_nothing_left
        // sees only what this test's runs put there, not the files of other processes.
        tmpdir_.emplace("TMPDIR", tmp_.string());
        home_->write("agents/main/SOUL.md", "soul");
    }

    // Blocks the test thread until the run has answered. A prompt starting with "run:" is executed
    // as a shell script by the image's `claude`; any other prompt is echoed back with the settings
    // it was given. A failing or timed-out program still yields a value: the error side means
    // there is no result at all.
    std::expected<SandboxResult, std::string> sandbox(std::string prompt, std::chrono::milliseconds timeout = std::chrono::seconds(120),
                                                      std::vector<std::string> tools = {}) {
        return rt_.block_on(run_sandboxed_with_env(home_->path() / "agents" / "main", std::move(prompt), "claude-test", "# Soul\nsoul",
                                                   std::string(PODMAN_KEY), {{"VELLOMAR_DELEGATION_DEPTH", "1"}}, std::move(tools), false, timeout));
    }

    // Nothing of a run survives it: no container (removed after the answer), no secret directory.
    void expect_nothing_left() {
        // Containers are removed after the answer is returned, so looking at the list without this
        // wait would race with the removal.
        wait_for_removals();
        const auto names = service_->container_names();
        EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](auto& n) { return n.starts_with("vellomar-sandbox-"); }))
            << names.size() << " containers left";
        EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "secret files left in " << tmp_;
    }

    static inline test::PodmanService* service_ = nullptr;
    // Empty means the service and the agent image are ready.
    static inline std::string reason_;
    core::Runtime rt_{2};
    std::optional<test::TempHome> home_;
    std::filesystem::path tmp_;
    // Declared after home_, so it is destroyed first: the TMPDIR override ends before the
    // directory it names goes away.
    std::optional<test::ScopedEnv> tmpdir_;
};

}  // namespace

TEST_F(PodmanSandbox, TheAnswerComesFromTheContainersOutput) {
    auto got = sandbox("hello", std::chrono::seconds(120), {"Bash", "Write"});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << got->stderr_text;
    EXPECT_FALSE(got->timed_out);
    // One comparison covers the whole path of the settings: the two tools arrive joined by a
    // comma, the system prompt keeps its line break, and the depth comes from the extra
    // environment variable that sandbox() passes.
    EXPECT_EQ(got->stdout_text,
              "answer to: hello\nmodel: claude-test\ntools: Bash,Write\nkey: " + std::string(SANDBOX_KEY_STAND_IN) +
                  "\nsystem: # Soul\nsoul\ndepth: 1\n");
    EXPECT_EQ(got->stdout_text.find(PODMAN_KEY), std::string::npos);
    expect_nothing_left();
}

TEST_F(PodmanSandbox, ExitStatusAndStandardErrorComeBack) {
    // Status 3 is chosen to be neither success nor the -1 of a stopped run, and each stream gets
    // its own text so that a mix-up between them would show.
    auto got = sandbox("run:echo some output; echo it broke >&2; exit 3");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 3);
    EXPECT_FALSE(got->timed_out);
    EXPECT_EQ(got->stdout_text, "some output\n");
    EXPECT_EQ(got->stderr_text, "it broke\n");
    expect_nothing_left();
}

TEST_F(PodmanSandbox, AProgramPastTheLimitIsStoppedAndItsOutputKept) {
    auto got = sandbox("run:echo started; sleep 600", std::chrono::seconds(3));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->timed_out) << got->exit_code << " " << got->stdout_text << " " << got->stderr_text;
    // A program stopped at the limit has no exit status of its own to report, so -1 takes its
    // place.
    EXPECT_EQ(got->exit_code, -1);
    EXPECT_EQ(got->stdout_text, "started\n");
    expect_nothing_left();
}

TEST_F(PodmanSandbox, ForksStopAtThePidsLimit) {
    // Every round starts one more background process; the shell gives up when a fork fails.
    auto got = sandbox("run:i=0; while [ $i -lt 400 ]; do sleep 60 & i=$((i+1)); echo $i; done");
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(got->stderr_text.find("can't fork"), std::string::npos) << got->stderr_text;
    auto last = got->stdout_text;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    // Takes the last line: from "1\n2\n250" rfind gives the break before 250 and substr returns
    // "250". With a single line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // text.
    last = last.substr(last.rfind('\n') + 1);
    // The counter is printed after each successful fork, so the last number is how many were
    // started. Reaching 400 would mean that no limit held.
    EXPECT_LT(std::stoi(last), 256) << "forks started";
    expect_nothing_left();
}

TEST_F(PodmanSandbox, NoNetworkReadOnlyAgentAndRootAndOnlyWorkspaceIsWritable) {
    home_->write("agents/main/notes.md", "agent file");
    // Each command prints one expected line or group. `tail -n +3` drops the two header lines of
    // /proc/net/dev, so a lone "lo" means there is no other interface. The bare `echo` ends the
    // line after notes.md, which has no newline of its own. The `ls` comes last and so sets the
    // exit code.
    auto got = sandbox(
        "run:cat /proc/net/dev | tail -n +3 | cut -d: -f1 | tr -d ' '; "
        "cat /agent/notes.md; echo; "
        "touch /agent/new 2>/dev/null && echo agent-writable || echo agent-read-only; "
        "touch /bin/new 2>/dev/null && echo root-writable || echo root-read-only; "
        "echo x > /workspace/f && cat /workspace/f; "
        "cat /proc/self/status | grep NoNewPrivs | tr -d '\\t'; "
        "ls /run/secrets");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << got->stderr_text;
    EXPECT_EQ(got->stdout_text, "lo\nagent file\nagent-read-only\nroot-read-only\nx\nNoNewPrivs:1\nmodel.sock\nprompt\nsystem_prompt\n");
    // Checked from the host as well, in case the touch reached the real agent directory.
    EXPECT_FALSE(std::filesystem::exists(home_->path() / "agents" / "main" / "new"));
    expect_nothing_left();
}

TEST_F(PodmanSandbox, TheRuntimeRunsAndRemovesAContainer) {
    auto runtime = DockerRuntime::connect();
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    core::ContainerConfig config;
    config.timeout_ms = 0;  // the engine may wait this long before a forced removal kills it
    config.additional_mounts = {{(home_->path() / "agents").string(), "/workspace", true}};
    auto id = rt_.block_on(runtime->create(config));
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_TRUE(rt_.block_on(runtime->start(*id)));
    EXPECT_TRUE(rt_.block_on(runtime->remove(*id))) << "forced: works on a running container";
    EXPECT_EQ(rt_.block_on(runtime->logs(*id)).value(), "") << "an unknown container has no logs";
    // The prefix is shorter than the one in expect_nothing_left, so containers not named as
    // sandbox runs count too.
    const auto names = service_->container_names();
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](auto& n) { return n.starts_with("vellomar-"); }));
}

// An image whose entry point would run first (and could show the run's files or replace its
// command) runs only the command the create request names: every body sets an empty one.
TEST_F(PodmanSandbox, AnImagesEntryPointNeverRunsBeforeOurCommand) {
    // Were the entry point kept, the engine would run `/bin/sh -c "echo ENTRYPOINT-RAN" -- echo
    // ours`: the command would become mere arguments and "ours" would never be printed.
    ASSERT_TRUE(service_->import_image("vellomar-test-entry:latest", {}, {R"(ENTRYPOINT ["/bin/sh", "-c", "echo ENTRYPOINT-RAN", "--"])"}));
    OneShotSpec spec;
    // The name carries the sandbox prefix so that expect_nothing_left also looks for this
    // container.
    spec.name = "vellomar-sandbox-entry-test";
    spec.image = "vellomar-test-entry:latest";
    spec.command = {"echo", "ours"};
    // Root is swapped for an unprivileged id; anyone else keeps their own, for example
    // "1000:1000".
    spec.user = ::geteuid() == 0 ? "10001:10001" : fmt::format("{}:{}", ::geteuid(), ::getegid());
    spec.limit = std::chrono::seconds(60);
    auto client = EngineClient::local();
    ASSERT_TRUE(client) << client.error();
    auto ran = rt_.block_on(run_one_shot(*client, std::move(spec)));
    ASSERT_TRUE(ran) << ran.error().cause;
    EXPECT_EQ(ran->stdout_text, "ours\n");
    expect_nothing_left();
}

TEST_F(PodmanSandbox, TheProgramRunsAsTheImageUserWithNoCapabilitiesAndReadsOnlyItsOwnSecrets) {
    // grep prints lines in the order of /proc/self/status, so CapPrm comes before CapEff whatever
    // the pattern says. Mode 600 together with a successful read shows that the file belongs to
    // the program's user, since without capabilities nothing else would let it in.
    auto got = sandbox(
        "run:id -u; grep -E '^Cap(Eff|Prm|Bnd):' /proc/self/status | tr -d '\\t'; "
        "grep ' /workspace ' /proc/mounts | grep -o nodev; "
        "stat -c '%a' /run/secrets/system_prompt; cat /run/secrets/system_prompt >/dev/null && echo prompt-readable");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << got->stderr_text;
    const std::string uid = ::geteuid() == 0 ? "10001" : std::to_string(::geteuid());
    EXPECT_EQ(got->stdout_text, uid + "\nCapPrm:0000000000000000\nCapEff:0000000000000000\nCapBnd:0000000000000000\nnodev\n600\nprompt-readable\n");
    expect_nothing_left();
}

TEST_F(PodmanSandbox, AFloodOfOutputStaysWithinTheEngineLogCap) {
    // The engine's log of the container is watched while the program writes 100 MB.
    std::atomic<bool> done{false};
    // Only the watcher writes this, so a separate load and store is enough to keep the maximum.
    std::atomic<std::uintmax_t> largest{0};
    std::thread watch([&] {
        const auto containers = service_->dir() / "storage" / "vfs-containers";
        while (!done.load()) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(containers, ec)) {
                // A container without a log yet, or one just removed, sets ec and is passed over
                // until the next round.
                const auto size = std::filesystem::file_size(entry.path() / "userdata" / "ctr.log", ec);
                if (!ec && size > largest.load()) largest.store(size);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto got = sandbox("run:head -c 100000000 /dev/zero | tr '\\0' a; echo; echo the end");
    // The watcher is stopped and joined before the first ASSERT: returning early with a joinable
    // thread would terminate the process.
    done.store(true);
    watch.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << got->stderr_text;
    // Without this, a watcher looking in the wrong place would let the cap check below pass on
    // zero.
    EXPECT_GT(largest.load(), 0u) << "the log was never seen";
    EXPECT_LT(largest.load(), 32u * 1024 * 1024) << "the engine's log grew past its cap";
    EXPECT_LE(got->stdout_text.size(), 4u * 1024 * 1024 + 32);
    expect_nothing_left();
}

TEST_F(PodmanSandbox, ACancelledOrAbandonedRunLeavesNoContainer) {
    const auto running = [&] {
        const auto names = service_->container_names();
        return std::any_of(names.begin(), names.end(), [](auto& n) { return n.starts_with("vellomar-sandbox-"); });
    };
    const auto wait_for = [](auto condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Asks once more after the deadline, so a condition that came true during the last sleep
        // still counts.
        return condition();
    };
    // A stop request while the program runs.
    std::stop_source stop;
    // Two layers: the optional is empty until the thread has stored a result, and the expected
    // inside tells a result from an error. It is read only after the join, so it needs no lock.
    std::optional<std::expected<SandboxResult, std::string>> got;
    std::thread run([&] {
        got = rt_.block_on(run_sandboxed_with_env(home_->path() / "agents" / "main", "run:sleep 600", "m", "", std::string(PODMAN_KEY), {},
                                                  {}, false, std::chrono::seconds(300), SandboxOptions{.stop = stop.get_token()}));
    });
    // Stopped and joined whatever the wait saw: a thread left running would end the whole
    // executable, not this case alone.
    EXPECT_TRUE(wait_for(running)) << "the run's container never showed";
    stop.request_stop();
    run.join();
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no result");
    EXPECT_TRUE((*got)->cancelled);
    EXPECT_EQ((*got)->exit_code, -1);
    expect_nothing_left();

    // The event loop ends with the run still waiting: its frame goes, and the container with it.
    {
        core::Runtime doomed{1};
        // Nobody waits for this result; the coroutine lives only as long as the loop of `doomed`,
        // which is destroyed at the end of the block.
        boost::asio::co_spawn(doomed.io(),
                              run_sandboxed_with_env(home_->path() / "agents" / "main", "run:sleep 600", "m", "", std::string(PODMAN_KEY),
                                                     {}, {}, false, std::chrono::seconds(300)),
                              boost::asio::detached);
        // The container has to exist before the block ends, or the check afterwards would prove
        // nothing. The one from the first half is already gone, so it can't be mistaken for this
        // one.
        ASSERT_TRUE(wait_for(running));
    }
    expect_nothing_left();
}

// Figures, not checks (run with --gtest_also_run_disabled_tests): how far past its limit a
// sandboxed run answers, how soon a stop returns to the one who stops, and how soon the stopped
// run answers, each of five, on the real engine.
TEST_F(PodmanSandbox, DISABLED_LimitAndStopTimings) {
    const auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> past, stop_returned, stopped_answered;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // The shell ignores TERM, and so does the sleep it starts, so this measures a program that
        // won't end when asked politely.
        auto got = sandbox("run:trap '' TERM; echo begun; sleep 600", std::chrono::seconds(15));
        past.push_back(seconds_since(t0) - 15);
        ASSERT_TRUE(got && got->timed_out);
        // Otherwise the loop below could take the old container for the new one and send the stop
        // too early.
        wait_for_removals();

        std::stop_source stop;
        std::thread run([&] {
            (void)rt_.block_on(run_sandboxed_with_env(home_->path() / "agents" / "main", "run:sleep 600", "m", "", std::string(PODMAN_KEY), {},
                                                      {}, false, std::chrono::seconds(300), SandboxOptions{.stop = stop.get_token()}));
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto names = service_->container_names();
            if (std::any_of(names.begin(), names.end(), [](auto& n) { return n.starts_with("vellomar-sandbox-"); }) ||
                std::chrono::steady_clock::now() > until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto s0 = std::chrono::steady_clock::now();
        stop.request_stop();
        // Stop callbacks run inside request_stop on the calling thread, so this is the time the
        // caller is held up. The figure taken after the join starts from the same s0 and therefore
        // includes it.
        stop_returned.push_back(seconds_since(s0));
        run.join();
        stopped_answered.push_back(seconds_since(s0));
        wait_for_removals();
    }
    // Takes the figures by value because it sorts them. With five entries, v[2] is the median and
    // the last one the maximum; an empty vector is not allowed.
    const auto show = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%s: median %.2f s, max %.2f s\n", what, v[v.size() / 2], v.back());
    };
    show("a 15 s limit answered past it by", past);
    show("the stop returned after", stop_returned);
    show("the stopped run answered after", stopped_answered);
}
