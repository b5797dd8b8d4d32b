// The project's two images built by `vellomar container build-images` in a private Podman
// service from a base assembled from the host's programs (nothing downloaded), then used as the
// gateway uses them: a delegated turn, the program tool's container runs, a desktop session.
#include "container/image_build.hpp"
#include "container/one_shot.hpp"
#include "container/sandbox.hpp"
#include "core/runtime.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway/model/direct_api.hpp"
#include "mcp/ptc/rpc_server.hpp"
#include "mcp/ptc/sandbox.hpp"

#include "fakes/messages_api_fake.hpp"
#include "fakes/messages_stream_fake.hpp"
#include "gateway_computer_use/fixtures.hpp"
#include "support/child_processes.hpp"
#include "support/host_rootfs.hpp"
#include "support/podman.hpp"
#include "support/scoped_env.hpp"
#include "support/stdio_child.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellomar;
using nlohmann::json;

namespace {

constexpr std::string_view BUILT_KEY = "sk-built-image-key";

int host_loopback_listener(int& port);

class BuiltImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!service_with_base(test::import_host_base_image)) return;
        build_ = test::run_command({(test::build_dir() / "src" / "cli" / "vellomar").string(), "container", "build-images", "--base",
                                    std::string(test::HOST_BASE_IMAGE)});
    }

    // The service, with the base `import` puts in it; false with failure_ said otherwise.
    static bool service_with_base(bool (*import)(const test::PodmanService&, std::string&)) {
        std::string why;
        service_ = test::PodmanService::shared(why);
        if (!service_) failure_ = "real-container tests skipped: " + why;
        else if (!import(*service_, why)) failure_ = "the base could not be assembled: " + why;
        return failure_.empty();
    }

    void SetUp() override {
        if (!failure_.empty()) {
            if (!test::PodmanService::unavailable_reason()) FAIL() << failure_;
            GTEST_SKIP() << failure_;
        }
        ASSERT_EQ(build_.exit_code, 0) << build_.output;
        std::filesystem::create_directories(tmp_);
        ::chmod(tmp_.c_str(), 0755);
    }

    std::vector<std::string> ours(std::string_view prefix) const {
        auto names = service_->container_names();
        std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
        return names;
    }

    static inline test::PodmanService* service_ = nullptr;
    static inline std::string failure_;
    static inline test::CommandRun build_;
    test::TempHome home_;
    std::filesystem::path tmp_ = home_ / "tmp";
    test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    core::Runtime rt_{2};
};

// The desktop's tests, in a process of their own beside the agent image's, on the desktop image
// alone: built by the engine from the project's Containerfile and context on a base without
// `claude`, which neither needs, so that this half's set-up is a fraction of the other's. The
// command that builds both images is the other half's.
class BuiltImagesDesktop : public BuiltImages {
protected:
    static void SetUpTestSuite() {
        if (!service_with_base(test::import_host_desktop_base_image)) return;
        const auto context = service_->dir() / "desktop-context";
        std::filesystem::create_directories(context);
        for (const auto& file : container::image_context_files()) {
            std::ofstream(context / std::string(file.name)) << file.content;
            ::chmod((context / std::string(file.name)).c_str(), file.mode);
        }
        const auto& desktop = container::project_images().back();
        build_ = service_->podman({"build", "--layers=false", "--pull=never", "-f", (context / std::string(desktop.containerfile)).string(),
                                   "--build-arg", "BASE=" + std::string(test::HOST_DESKTOP_BASE_IMAGE), "-t", std::string(desktop.tag),
                                   context.string()});
    }
};

TEST_F(BuiltImages, OneCommandBuildsBothFromTheNamedBaseWithProgressAndDoctorFindsThem) {
    for (const auto* line : {"The base localhost/vellomar-host-base:12 sets ENTRYPOINT [\"/bin/sh\",\"-c\",\"echo ENTRYPOINT-RAN; "
                             "cat /run/secrets/api_key\"]: the images reset it (ENTRYPOINT [])",
                             "The base localhost/vellomar-host-base:12 sets environment variables ANTHROPIC_BASE_URL, ANTHROPIC_API_KEY, "
                             "NODE_OPTIONS, BASE_MARK: the images set them empty",
                             "Building vellomar-agent:latest from localhost/vellomar-host-base:12 ...",
                             "install-tools: agent image ready", "Built vellomar-agent:latest",
                             "Building vellomar-computer-use:latest from localhost/vellomar-host-base:12 ...",
                             "install-tools: computer-use image ready", "Built vellomar-computer-use:latest"})
        EXPECT_NE(build_.output.find(line), std::string::npos) << line << "\n" << build_.output;
    EXPECT_EQ(build_.output.find("installing from Debian"), std::string::npos) << "the base had every tool";
    for (const auto* image : {"vellomar-agent:latest", "vellomar-computer-use:latest"}) {
        const auto user = service_->podman({"image", "inspect", "--format", "{{.Config.User}}", image});
        EXPECT_EQ(user.output, "10001:10001\n") << image;
    }
    // Nothing but the named base came in: every image in the store is ours.
    const auto listed = service_->podman({"images", "--format", "{{.Repository}}:{{.Tag}}"});
    std::stringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "<none>:<none>")
            EXPECT_TRUE(line.find("vellomar") != std::string::npos) << "an image from elsewhere: " << line;

    home_.write("config.toml", "[general]\ndefault_agent = \"main\"\n");
    const auto doctor = test::run_command({"env", "VELLOMAR_HOME=" + home_.path().string(), "HOME=" + home_.path().string(),
                                           (test::build_dir() / "src" / "cli" / "vellomar").string(), "doctor"});
    EXPECT_NE(doctor.output.find("[PASS] Container images: vellomar-agent:latest and vellomar-computer-use:latest are present"),
              std::string::npos)
        << doctor.output;
}

// The real program in the agent image, as a delegated turn runs it: no network, its model the
// fake on the host's loopback through the run's socket, its prompts skipped, its workspace
// writable, /agent readable as its own user, and nothing of the base's entry point or
// environment in its way.
TEST_F(BuiltImages, ASandboxedTurnReachesTheModelThroughItsSocketAndWorksInItsWorkspace) {
    test::MessagesStreamFake model;
    test::StreamScript work;
    work.calls = {{"Write", {{"file_path", "/workspace/note.txt"}, {"content", "written in the sandbox"}}},
                  {"Bash", {{"command", "cat /workspace/note.txt; echo; id -u; cat /agent/SOUL.md; echo; env | grep BASE_MARK || echo no-base-env"}}}};
    work.text = "done: {result}";
    // The container's processes are in the host's /proc: while the model works, no process's
    // command line there holds the turn's prompt.
    std::mutex seen_mu;
    std::vector<std::string> prompt_lines;
    work.before_answer = [&](const test::SeenRequest&) {
        auto found = test::command_lines_with("sandbox-work");
        std::lock_guard lock(seen_mu);
        prompt_lines.insert(prompt_lines.end(), found.begin(), found.end());
    };
    model.when("sandbox-work", work);
    test::ScopedEnv base("ANTHROPIC_BASE_URL", model.base_url());
    home_.write("agents/main/SOUL.md", "soul of main");
    ::chmod((home_ / "agents" / "main").c_str(), 0700);
    ::chmod((home_ / "agents" / "main" / "SOUL.md").c_str(), 0600);
    auto got = rt_.block_on(container::run_sandboxed_with_env(home_ / "agents" / "main", "please do the sandbox-work", "claude-sonnet-4-5",
                                                              "# Soul\nsoul", std::string(BUILT_KEY), {}, {}, false, std::chrono::seconds(240),
                                                              {.secrets_root = home_ / "sandbox-secrets"}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << got->stdout_text << got->stderr_text;
    const auto uid = ::geteuid() == 0 ? std::string("10001") : std::to_string(::geteuid());
    for (const auto& said : {std::string("done: "), std::string("written in the sandbox"), uid, std::string("soul of main"),
                             std::string("no-base-env")})
        EXPECT_NE(got->stdout_text.find(said), std::string::npos) << said << " in: " << got->stdout_text;
    // The forwarder's end-of-output lines are not output.
    for (const auto* never : {"ENTRYPOINT-RAN", BUILT_KEY.data(), "vellomar-exit-"}) {
        EXPECT_EQ(got->stdout_text.find(never), std::string::npos) << got->stdout_text;
        EXPECT_EQ(got->stderr_text.find(never), std::string::npos) << got->stderr_text;
    }
    // Three model requests (the two tool uses and the answer), each with the key its helper read.
    const auto seen = model.requests_with("sandbox-work");
    ASSERT_GE(seen.size(), 3u);
    for (const auto& request : seen) EXPECT_EQ(request.header("x-api-key").value_or(""), BUILT_KEY);
    {
        std::lock_guard lock(seen_mu);
        EXPECT_EQ(prompt_lines, std::vector<std::string>{});
    }
    // Removed after the answer.
    container::wait_for_removals();
    EXPECT_TRUE(ours("vellomar-sandbox-").empty());
    EXPECT_TRUE(std::filesystem::is_empty(home_ / "sandbox-secrets"));

    // The agent's MCP servers: run here, reached from inside through the run's socket.
    model.when("sandbox-mcp", test::StreamScript::call("mcp__vellomar__memory_store", {{"content", "kept from the sandbox"}}, "stored: {result}"));
    home_.write("config.toml", "[general]\ndefault_agent = \"main\"\n");
    const auto vellomar = (test::build_dir() / "src" / "cli" / "vellomar").string();
    container::SandboxOptions with_mcp{.secrets_root = home_ / "sandbox-secrets"};
    with_mcp.mcp_servers = {{"vellomar", container::StdioProgram{vellomar, {"mcp-server"},
                                                                 {{"VELLOMAR_AGENT_ID", "main"}, {"VELLOMAR_HOME", home_.path().string()}}}}};
    got = rt_.block_on(container::run_sandboxed_with_env(home_ / "agents" / "main", "please sandbox-mcp", "claude-sonnet-4-5", "s",
                                                         std::string(BUILT_KEY), {}, {}, false, std::chrono::seconds(240), std::move(with_mcp)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << got->stdout_text << got->stderr_text;
    EXPECT_NE(got->stdout_text.find("stored: "), std::string::npos) << got->stdout_text;
    EXPECT_NE(got->stdout_text.find("memory_id"), std::string::npos) << got->stdout_text;
    EXPECT_TRUE(std::filesystem::is_empty(home_ / "sandbox-secrets"));

    // A model that cannot be reached: the turn ends at once with the program's own account of it.
    int port = 0;
    ::close(host_loopback_listener(port));
    test::ScopedEnv gone("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
    got = rt_.block_on(container::run_sandboxed_with_env(home_ / "agents" / "main", "hello", "claude-sonnet-4-5", "s", std::string(BUILT_KEY),
                                                         {}, {}, false, std::chrono::seconds(240), {.secrets_root = home_ / "sandbox-secrets"}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(got->exit_code, 0);
    EXPECT_FALSE(got->timed_out);
    EXPECT_NE((got->stdout_text + got->stderr_text).find("could not reach the model"), std::string::npos)
        << got->stdout_text << got->stderr_text;
}

// A refused key ends the sandboxed turn as it ends a plain one: at the first refusal, in the
// program's own words. The program holds the relay's stand-in as an exported key, which it does
// not ask for again on a 401 (a key from a helper it retries for minutes); the relay sends the
// run's key in its place.
TEST_F(BuiltImages, ARefusedKeyEndsASandboxedTurnAtOnceInTheProgramsOwnWords) {
    test::MessagesStreamFake model;
    model.when("refused-key", test::StreamScript::fail(401));
    test::ScopedEnv base("ANTHROPIC_BASE_URL", model.base_url());
    home_.write("agents/main/SOUL.md", "soul");
    const auto t0 = std::chrono::steady_clock::now();
    auto got = rt_.block_on(container::run_sandboxed_with_env(home_ / "agents" / "main", "refused-key turn", "claude-sonnet-4-5", "s",
                                                              std::string(BUILT_KEY), {}, {}, false, std::chrono::seconds(300),
                                                              {.secrets_root = home_ / "sandbox-secrets"}));
    const auto boxed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->timed_out);
    EXPECT_NE(got->exit_code, 0);
    const auto said = got->stdout_text + got->stderr_text;
    EXPECT_NE(said.find("Invalid API key"), std::string::npos) << said;
    const auto asked = model.requests_with("refused-key");
    ASSERT_EQ(asked.size(), 1u) << "the refusal was tried again";
    EXPECT_EQ(asked[0].header("x-api-key").value_or(""), BUILT_KEY);

    // The plain child of the same turn, for its words.
    const auto plain_home = home_ / "plain";
    std::filesystem::create_directories(plain_home);
    const auto t1 = std::chrono::steady_clock::now();
    auto plain = test::run_command({"env", "-i", "HOME=" + plain_home.string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "ANTHROPIC_BASE_URL=" + model.base_url(), "ANTHROPIC_API_KEY=" + std::string(BUILT_KEY),
                                    "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", test::real_claude().string(), "-p",
                                    "--model", "claude-sonnet-4-5", "--output-format", "text", "--", "refused-key plain"});
    const auto unboxed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_NE(plain.output.find("Invalid API key"), std::string::npos) << plain.output;
    std::printf("a refused key failed the turn after %.2f s sandboxed, %.2f s plain\n", boxed, unboxed);
    container::wait_for_removals();
    EXPECT_TRUE(ours("vellomar-sandbox-").empty());
}

// The desktop's one window is a terminal, known as one by its program: with "terminal" in
// blocked_actions (the default) typing into it asks first in the chat, typed text masked, and
// reaches its shell only on a yes; an agent whose settings allow terminals types without asking.
TEST_F(BuiltImagesDesktop, TypingIntoTheDesktopsTerminalAsksFirstUnlessTheAgentAllowsTerminals) {
    namespace cu = gateway::computer_use;
    struct Case {
        bool allowed, approve;
    };
    for (const auto [allowed, approve] : {Case{false, false}, Case{false, true}, Case{true, false}}) {
        test::FakeHttpServer api;
        gateway::model::Endpoint endpoint{api.base_url()};
        const std::string marker = "/tmp/typed-by-the-session", sentinel = "/tmp/typed-after-it";
        const auto desktop = [&] {
            auto names = ours("vellomar-cu-");
            return names.empty() ? std::string() : names.front();
        };
        const auto exists = [&](const std::string& path) { return service_->podman({"exec", desktop(), "test", "-e", path}).exit_code == 0; };
        // Asked for the next step once the typing has had its turn: the shell runs what reaches it
        // in order, so once a command typed after the session's has run, the session's would have.
        std::optional<bool> typed_ran;
        auto served = std::make_shared<int>(0);
        api.on("/v1/messages", [&, served](const test::SeenRequest&) {
            if ((*served)++ == 0)
                return test::computer_use_answer(
                    "typing", {test::computer_tool_use({{"action", "type"}, {"text", "touch " + marker}}),
                               test::computer_tool_use({{"action", "key"}, {"text", "Return"}}, "toolu_2")});
            (void)service_->podman({"exec", "-e", "DISPLAY=:99", desktop(), "xdotool", "type", "--clearmodifiers", "--", "touch " + sentinel});
            (void)service_->podman({"exec", "-e", "DISPLAY=:99", desktop(), "xdotool", "key", "Return"});
            for (int i = 0; i < 600 && !exists(sentinel); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (exists(sentinel)) typed_ran = exists(marker);
            return test::computer_use_answer("done", {});
        });
        auto config = cu::build_config(core::CapabilitiesConfig{}, std::nullopt);
        ASSERT_TRUE(config) << config.error();
        config->screenshot_interval = cu::ScreenshotInterval::Never;
        if (allowed) std::erase(config->blocked_actions, "terminal");
        cu::ComputerUseOrchestrator o("main", home_.path(), *config, cu::Seams{.endpoint = &endpoint});
        test::computer_use::RecordingSender sender;
        sender.approve = approve;
        auto work = [](cu::ComputerUseOrchestrator& o, test::computer_use::RecordingSender& sender)
            -> boost::asio::awaitable<std::expected<std::string, cu::ComputerUseError>> {
            auto started = co_await o.start_session("sk-test", "claude-test");
            if (!started) co_return std::unexpected(started.error());
            co_return co_await o.run_loop("make a file", sender);
        };
        auto result = rt_.block_on(work(o, sender));
        ASSERT_TRUE(result) << result.error().to_string();
        ASSERT_TRUE(typed_ran.has_value()) << "the terminal took no typing";
        EXPECT_EQ(*typed_ran, allowed || approve) << allowed << approve;
        const auto asked = [&](const std::string& shown) { return sender.count("ask: ⚠️ 高風險操作：" + shown + "\n要繼續嗎？"); };
        EXPECT_EQ(asked("輸入文字「[redacted, " + std::to_string(("touch " + marker).size()) + " chars]」"), allowed ? 0u : 1u);
        EXPECT_EQ(asked("按鍵 Return"), allowed ? 0u : 1u);
        for (const auto& e : sender.events()) EXPECT_FALSE(e.starts_with("text: 🚫")) << e;
        EXPECT_TRUE(ours("vellomar-cu-").empty());
    }
}

// Installing what a base lacks leaves nothing of apt's behind: no downloaded package, no list,
// no binary cache. Run on the test base with `rg` taken away and an apt-get that does what apt
// does to those folders (its clean removes the downloads only, as its manual says).
TEST_F(BuiltImages, InstallingWhatTheBaseLacksLeavesNoAptCaches) {
    const auto context = tmp_ / "context";
    std::filesystem::create_directories(context / "bin");
    for (const auto& file : container::image_context_files()) {
        std::ofstream(context / std::string(file.name)) << file.content;
        ::chmod((context / std::string(file.name)).c_str(), file.mode);
    }
    std::ofstream(context / "bin" / "apt-get") << R"(#!/bin/sh
case "$1" in
  update) mkdir -p /var/lib/apt/lists && echo list > /var/lib/apt/lists/deb.debian.org_dists_bookworm_InRelease ;;
  install) mkdir -p /var/cache/apt/archives/partial
           for p in /var/cache/apt/archives/ripgrep_13_amd64.deb /var/cache/apt/pkgcache.bin /var/cache/apt/srcpkgcache.bin; do echo x > "$p"; done ;;
  clean) rm -f /var/cache/apt/archives/*.deb ;;
esac
)";
    ::chmod((context / "bin" / "apt-get").c_str(), 0755);
    ::chmod(context.c_str(), 0755);
    ::chmod((context / "bin").c_str(), 0755);
    const auto ran = service_->podman({"run", "--rm", "--user", "0", "--network=none", "--entrypoint", "/bin/sh", "-v",
                                       context.string() + ":/usr/local/lib/vellomar:ro", std::string(test::HOST_BASE_IMAGE), "-c",
                                       "rm -f \"$(command -v rg)\"; PATH=/usr/local/lib/vellomar/bin:$PATH; "
                                       "sh /usr/local/lib/vellomar/install-tools.sh agent && "
                                       "find /var/cache/apt /var/lib/apt/lists -type f 2>/dev/null; echo end"});
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_NE(ran.output.find("install-tools: installing from Debian: ripgrep"), std::string::npos) << ran.output;
    EXPECT_TRUE(ran.output.ends_with("install-tools: agent image ready\nend\n")) << ran.output;
}

// A listener on the host's loopback that a program must not reach.
int host_loopback_listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

TEST_F(BuiltImages, TheProgramToolRunsInAContainerOfTheAgentImage) {
    using mcp::ptc::ScriptKind;
    home_.write("config.toml", "secret = 1\n");
    int port = 0;
    const int listener = host_loopback_listener(port);
    struct Case {
        std::string name;
        ScriptKind kind;
        std::string source;
        std::uint64_t timeout_ms;
        std::int32_t exit_code;
        std::string stdout_text;
        std::uint64_t tool_calls;
    };
    const std::vector<Case> cases = {
        {"tool call", ScriptKind::Python,
         // Under a root gateway, a user id of the run's own (shared with no other process).
         "import os, ptc_client\nu = os.getuid()\nprint('own' if 0x60000000 <= u < 0x61000000 else u, os.getcwd())\n"
         "print(ptc_client.call_tool('echo', {'x': 1}))",
         120'000, 0, (::geteuid() == 0 ? "own" : std::to_string(::geteuid())) + " /workspace\n{'echoed': {'x': 1}}\n", 1},
        {"shell stub", ScriptKind::Shell, "source ./ptc_client.sh\nptc_call echo '{\"y\":2}' >/dev/null; echo sourced", 120'000, 0, "sourced\n", 1},
        {"network and home", ScriptKind::Python,
         "import socket\ntry:\n    socket.create_connection(('127.0.0.1', " + std::to_string(port) +
             "), timeout=5)\n    print('connected')\nexcept OSError:\n    print('no network')\n"
             "try:\n    open('" + (home_.path() / "config.toml").string() + "').read()\n    print('home visible')\n"
             "except OSError:\n    print('home hidden')\n"
             "try:\n    open('/workspace/x', 'w')\n    print('workspace writable')\nexcept OSError:\n    print('workspace read-only')",
         120'000, 0, "no network\nhome hidden\nworkspace read-only\n", 0},
        {"signal", ScriptKind::Shell, "echo before; kill -KILL $$", 120'000, -1, "before\n", 0},
        // Killed at its limit (the shell ignores nothing, but a program that ignores TERM would
        // hold a stop for its grace time), with what it wrote so far.
        {"time limit", ScriptKind::Shell, "trap '' TERM; echo begun; sleep 600", 6'000, 124, "begun\n", 0},
    };
    for (const auto& c : cases) {
        mcp::ptc::PtcRpcServer rpc{[](std::string_view tool, const json& args) -> std::expected<json, std::string> {
            if (tool != "echo") return std::unexpected(std::string("unknown tool"));
            return json{{"echoed", args}};
        }};
        auto got = mcp::ptc::PtcSandbox({.temp_dir = tmp_}).execute_in_container(
            {.source = c.source, .kind = c.kind, .timeout_ms = c.timeout_ms, .max_output_bytes = 1 << 20}, rpc);
        ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(got->exit_code, c.exit_code) << c.name << ": " << got->stderr_text;
        EXPECT_EQ(got->stdout_text, c.stdout_text) << c.name << ": " << got->stderr_text;
        EXPECT_EQ(got->tool_calls, c.tool_calls) << c.name;
        EXPECT_EQ(got->stderr_text.find("ENTRYPOINT-RAN"), std::string::npos) << c.name;
        if (c.exit_code == 124) {
            EXPECT_TRUE(got->stderr_text.ends_with("Script execution timed out")) << c.name << ": " << got->stderr_text;
            // How soon after its bound the answer comes is the timings benchmark's figure, not a
            // check: load stretches it. That the bound counts from the call, the creation
            // included, is the fake engine's test.
        }
        container::wait_for_removals();
        EXPECT_TRUE(ours("vellomar-ptc-").empty()) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << c.name;
    }
    ::close(listener);

    // A cancelled run: the container goes at once, after the answer.
    std::stop_source stop;
    mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
    std::optional<core::Result<mcp::ptc::ScriptResult>> got;
    std::thread run([&] {
        got = mcp::ptc::PtcSandbox({.temp_dir = tmp_}).execute_in_container(
            {.source = "sleep 600", .kind = ScriptKind::Shell, .timeout_ms = 300'000, .stop = stop.get_token()}, rpc);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ours("vellomar-ptc-").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    run.join();
    ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "no result");
    EXPECT_EQ((*got)->exit_code, -1);
    EXPECT_EQ((*got)->stderr_text, "Script execution cancelled");
    container::wait_for_removals();
    EXPECT_TRUE(ours("vellomar-ptc-").empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// The agent image as one built by an older vellomar would be (labelled with its version): what
// the engine's own inspection gives is read as the fake engine's is, and the program tool says so
// and runs the program nowhere. The image built by this version is put back after.
TEST_F(BuiltImages, TheProgramToolRefusesAnAgentImageOfAnOlderVellomar) {
    const auto current = service_->podman({"image", "inspect", "--format", "{{.Id}}", "vellomar-agent:latest"});
    ASSERT_EQ(current.exit_code, 0) << current.output;
    const auto id = current.output.substr(0, current.output.find_first_of(" \n"));
    const auto context = home_ / "older-image";
    std::filesystem::create_directories(context);
    std::ofstream(context / "Containerfile") << "FROM vellomar-agent:latest\nLABEL vellomar.version=1.0.0\n";
    struct PutBack {
        const test::PodmanService& service;
        std::string id;
        ~PutBack() { (void)service.podman({"tag", id, "vellomar-agent:latest"}); }
    } put_back{*service_, id};
    const auto built = service_->podman({"build", "--pull=never", "-f", (context / "Containerfile").string(), "-t", "vellomar-agent:latest",
                                         context.string()});
    ASSERT_EQ(built.exit_code, 0) << built.output;
    mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
    auto got = mcp::ptc::PtcSandbox({.temp_dir = tmp_}).execute_in_container(
        {.source = "echo ran", .kind = mcp::ptc::ScriptKind::Shell, .timeout_ms = 120'000, .max_output_bytes = 1 << 20}, rpc);
    ASSERT_FALSE(got) << "ran: " << got->stdout_text;
    EXPECT_EQ(got.error().detail(), "The agent image was built by an older vellomar: build it again with `vellomar container build-images`");
    EXPECT_TRUE(ours("vellomar-ptc-").empty());
}

// `vellomar mcp-server` as a client drives it ends its running program's container when the
// client cancels the call (which is then never answered, while the next request is), when its
// input ends, and on SIGINT and SIGTERM, before it ends itself: none is left to run on.
TEST_F(BuiltImages, TheProgramServerEndsItsProgramsContainerWithItsCallOrItsClient) {
    enum class End { Cancel, Input, Sigint, Sigterm };
    const json call = {{"id", 1},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "execute_program"}, {"arguments", {{"code", "echo begun; sleep 600"}, {"language", "bash"}, {"timeout_seconds", 300}}}}}};
    for (const auto end : {End::Cancel, End::Input, End::Sigint, End::Sigterm}) {
        SCOPED_TRACE(static_cast<int>(end));
        test::StdioChild server({(test::build_dir() / "src" / "cli" / "vellomar").string(), "mcp-server"},
                                {{"VELLOMAR_HOME", home_.path().string()}, {"HOME", home_.path().string()}},
                                {"VELLOMAR_MCP_API_KEY", "VELLOMAR_AGENT_ID", "VELLOMAR_REDACTION"}, home_ / "server.err");
        ASSERT_TRUE(server.send(call.dump()));
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (ours("vellomar-ptc-").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(ours("vellomar-ptc-").empty()) << server.err();
        std::optional<int> ended;
        switch (end) {
            case End::Cancel: {
                ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
                ASSERT_TRUE(server.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
                const auto line = server.read_line(std::chrono::minutes(2));
                ASSERT_TRUE(line) << server.err();
                EXPECT_EQ(*line, R"({"id":2,"jsonrpc":"2.0","result":{}})") << "the cancelled call is never answered";
                server.close_input();
                ended = server.wait(std::chrono::minutes(2));
                EXPECT_EQ(ended, std::optional<int>(0)) << server.err();
                break;
            }
            case End::Input:
                server.close_input();
                ended = server.wait(std::chrono::minutes(2));
                EXPECT_EQ(ended, std::optional<int>(0)) << server.err();
                break;
            case End::Sigint:
            case End::Sigterm: {
                const int sig = end == End::Sigint ? SIGINT : SIGTERM;
                server.signal(sig);
                ended = server.wait(std::chrono::minutes(2));
                EXPECT_EQ(ended, std::optional<int>(128 + sig)) << server.err();
                break;
            }
        }
        ASSERT_TRUE(ended) << "the server still runs\n" << server.err();
        // The server ends once its container is gone.
        EXPECT_TRUE(ours("vellomar-ptc-").empty()) << server.err();
        const auto gone = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::is_empty(tmp_) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::filesystem::is_empty(tmp_));
        for (const auto& name : ours("vellomar-ptc-")) (void)service_->podman({"rm", "-f", name});
    }
}

TEST_F(BuiltImagesDesktop, TheComputerUseImageStartsADesktopWithAnActiveWindow) {
    // As the orchestrator starts it: read-only, no network, never pulled.
    const auto started = service_->podman({"run", "-d", "--pull=never", "--name", "vellomar-cu-built", "--read-only", "--tmpfs",
                                           "/tmp:size=256m,mode=1777", "--network=none", "--cap-drop=ALL", "--security-opt=no-new-privileges", "-e", "DISPLAY=:99", "-e", "DISPLAY_SIZE=1024x768",
                                           "vellomar-computer-use:latest"});
    ASSERT_EQ(started.exit_code, 0) << started.output;
    std::string title;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        auto probe = service_->podman({"exec", "vellomar-cu-built", "xdotool", "getactivewindow", "getwindowname"});
        if (probe.exit_code == 0) {
            title = probe.output;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(title, "desktop\n") << "the window manager keeps _NET_ACTIVE_WINDOW; "
                                    << service_->podman({"logs", "vellomar-cu-built"}).output
                                    << service_->podman({"exec", "vellomar-cu-built", "sh", "-c", "cat /tmp/*.log"}).output;
    const auto shot = service_->podman({"exec", "vellomar-cu-built", "sh", "-c", "scrot -o /tmp/s.png && head -c 4 /tmp/s.png | tail -c 3; id -u"});
    EXPECT_EQ(shot.output, "PNG10001\n");
    EXPECT_EQ(service_->podman({"rm", "-f", "-t", "0", "vellomar-cu-built"}).exit_code, 0);
}

}  // namespace

namespace {

// The machine's load over the last minute, for the figures' context.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// Median and 90th percentile of a sample, in its unit.
std::pair<double, double> p50_p90(std::vector<double> v) {
    std::ranges::sort(v);
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))]; };
    return {v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2, at(0.9)};
}

// Not a test: the figures behind the guide's container cost (run with
// --gtest_also_run_disabled_tests; VELLOMAR_TEST_PODMAN_DRIVER=overlay for the overlay driver). The
// same real `claude` turn against the loopback fake in the agent image and as a plain child
// process, 20 of each alternated (each sandboxed run's removal, which comes after its answer, is
// waited for between the pairs), median and p90 printed with the load; then a refused key's time
// to fail, sandboxed and plain, and the program tool's 6 s limit.
TEST_F(BuiltImages, DISABLED_TurnTimings) {
    test::MessagesStreamFake model;
    model.when("refused-key", test::StreamScript::fail(401));
    test::ScopedEnv base("ANTHROPIC_BASE_URL", model.base_url());
    home_.write("agents/main/SOUL.md", "soul");
    const auto claude = test::real_claude();
    const auto plain_home = home_ / "plain";
    std::filesystem::create_directories(plain_home);
    const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto boxed_turn = [&](const std::string& prompt) {
        auto got = rt_.block_on(container::run_sandboxed_with_env(home_ / "agents" / "main", prompt, "claude-sonnet-4-5", "s",
                                                                  std::string(BUILT_KEY), {}, {}, false, std::chrono::seconds(300),
                                                                  {.secrets_root = home_ / "sandbox-secrets"}));
        return got ? got->exit_code : -2;
    };
    const auto plain_turn = [&](const std::string& prompt) {
        return test::run_command({"env", "-i", "HOME=" + plain_home.string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "ANTHROPIC_BASE_URL=" + model.base_url(), "ANTHROPIC_API_KEY=" + std::string(BUILT_KEY),
                                  "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "IS_SANDBOX=1", claude.string(), "-p",
                                  "--model", "claude-sonnet-4-5", "--output-format", "text", "--dangerously-skip-permissions",
                                  "--system-prompt", "s", "--", prompt})
            .exit_code;
    };
    const auto load_before = load_average();
    std::vector<double> boxed, plain, added;
    for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(boxed_turn("hello"), 0);
        boxed.push_back(ms_since(t0));
        container::wait_for_removals();
        t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(plain_turn("hello"), 0);
        plain.push_back(ms_since(t0));
        added.push_back(boxed.back() - plain.back());
    }
    const auto [b50, b90] = p50_p90(boxed);
    const auto [p50, p90] = p50_p90(plain);
    const auto [a50, a90] = p50_p90(added);
    std::printf("turn, 20 pairs, load %s then %s: container %.0f ms, plain %.0f ms, added %.0f ms median (p90 %.0f / %.0f / %.0f)\n",
                load_before.c_str(), load_average().c_str(), b50, p50, a50, b90, p90, a90);

    std::vector<double> boxed_refused, plain_refused;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_NE(boxed_turn("refused-key " + std::to_string(i)), 0);
        boxed_refused.push_back(ms_since(t0));
        container::wait_for_removals();
        t0 = std::chrono::steady_clock::now();
        ASSERT_NE(plain_turn("refused-key plain " + std::to_string(i)), 0);
        plain_refused.push_back(ms_since(t0));
    }
    std::printf("a refused key, 5 pairs: failed after %.0f ms sandboxed, %.0f ms plain (median), load %s\n", p50_p90(boxed_refused).first,
                p50_p90(plain_refused).first, load_average().c_str());

    mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
    const auto t0 = std::chrono::steady_clock::now();
    auto limited = mcp::ptc::PtcSandbox({.temp_dir = tmp_}).execute_in_container(
        {.source = "trap '' TERM; echo first; sleep 600", .kind = mcp::ptc::ScriptKind::Shell, .timeout_ms = 6'000}, rpc);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(limited);
    container::wait_for_removals();
    std::printf("program tool, 6 s limit: ended after %.2f s, exit %d, stdout %s\n", took, limited->exit_code, limited->stdout_text.c_str());
}

}  // namespace
