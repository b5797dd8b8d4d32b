// The sandbox run against a fake engine: the request it makes, where the secrets go (and that
// they are gone after every path), the time limit, the output caps and each failure's text.
#include "container/model_relay.hpp"
#include "container/one_shot.hpp"
#include "container/sandbox.hpp"
#include "core/image_version.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "mcp/ptc/rpc_server.hpp"
#include "mcp/ptc/sandbox.hpp"

#include "container/engine_fake.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::container;
using test::EngineFake;
using nlohmann::json;

namespace {

constexpr std::string_view KEY = "sk-ant-secret-key-1234";

struct SandboxCall {
    std::string prompt = "hello there";
    std::string system_prompt = "# Soul\nbe kind\r\n---\n-not an option";
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> disallowed;
    bool network = false;
    std::chrono::milliseconds timeout{30000};
};

std::expected<SandboxResult, std::string> run(EngineFake& f, core::Runtime& rt, const SandboxCall& r) {
    std::filesystem::create_directories(f.home / "agents" / "main");
    return rt.block_on(run_sandboxed_with_env(f.home / "agents" / "main", r.prompt, "claude-sonnet-4", r.system_prompt,
                                              std::string(KEY), r.env, r.disallowed, r.network, r.timeout));
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// The program's line holds no prompt at all: print mode reads it from standard input.
TEST(Sandbox, TheCommandCarriesTheOptionsAndNoPrompt) {
    struct Case {
        std::vector<std::string> disallowed;
        bool mcp;
        std::vector<std::string> want;
    };
    const std::vector<std::string> head = {"claude", "-p", "--model", "m", "--output-format", "text", "--dangerously-skip-permissions"};
    const std::vector<std::string> mcp = {"--mcp-config", "/run/secrets/mcp.json", "--strict-mcp-config"};
    const std::vector<std::string> prompt_file = {"--system-prompt-file", "/run/secrets/system_prompt"};
    auto cmd = [&](std::vector<std::string> denied, bool with_mcp) {
        auto out = head;
        out.insert(out.end(), denied.begin(), denied.end());
        if (with_mcp) out.insert(out.end(), mcp.begin(), mcp.end());
        out.insert(out.end(), prompt_file.begin(), prompt_file.end());
        return out;
    };
    const std::vector<Case> cases = {
        {{}, false, cmd({}, false)},
        {{"Bash", "Write"}, false, cmd({"--disallowedTools", "Bash,Write"}, false)},
        {{"Bash"}, true, cmd({"--disallowedTools", "Bash"}, true)},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox_command("m", c.disallowed, c.mcp), c.want);
}

TEST(Sandbox, TheCreateRequestHoldsTheLimitsAndNoSecretAndTheSecretsAreFilesThatGoAway) {
    EngineFake f;
    core::Runtime rt{1};
    f.home.write("agents/main/agent.toml", "name = 'main'\n");
    f.lifecycle("box1", 0, test::log_frame(1, "  the answer\n") + test::log_frame(2, "a warning\n"));
    // While the container exists, the secret files are there, owner-only, with the right text.
    json seen_body;
    std::string prompt_text, turn_text, agent_text;
    std::vector<std::string> holding_key;
    unsigned dir_mode = 0, prompt_mode = 0, turn_mode = 0, socket_mode = 0;
    struct stat agent_file{}, socket_file{};
    f.engine.on(EngineFake::api("/containers/create"), [&](const test::SeenRequest& req) {
        seen_body = json::parse(req.body);
        const auto binds = seen_body["HostConfig"]["Binds"];
        const auto host_of = [&](int i) {
            const auto b = binds[i].get<std::string>();
            return std::filesystem::path(b.substr(0, b.find(':')));
        };
        prompt_text = f.home.read(std::filesystem::relative(host_of(1), f.home.path()).string());
        turn_text = f.home.read(std::filesystem::relative(host_of(2), f.home.path()).string());
        dir_mode = mode_of(host_of(1).parent_path());
        prompt_mode = mode_of(host_of(1));
        turn_mode = mode_of(host_of(2));
        socket_mode = mode_of(host_of(3));
        ::lstat(host_of(3).c_str(), &socket_file);
        // The key is the relay's alone: no file the container is given holds it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(host_of(1).parent_path()))
            if (entry.is_regular_file() && f.home.read(std::filesystem::relative(entry.path(), f.home.path()).string()).find(KEY) != std::string::npos)
                holding_key.push_back(entry.path().string());
        ::lstat((host_of(0) / "agent.toml").c_str(), &agent_file);
        agent_text = f.home.read(std::filesystem::relative(host_of(0) / "agent.toml", f.home.path()).string());
        return test::FakeResponse{201, R"({"Id":"box1"})"};
    });

    SandboxCall r;
    r.env = {{"VELLOMAR_DELEGATION_DEPTH", "1"}, {"A", "b=c"}};
    auto got = run(f, rt, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->stdout_text, "  the answer\n");
    EXPECT_EQ(got->stderr_text, "a warning\n");
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_FALSE(got->timed_out);

    EXPECT_EQ(holding_key, std::vector<std::string>{});
    EXPECT_EQ(prompt_text, r.system_prompt) << "a file keeps the prompt as written";
    EXPECT_EQ(dir_mode, 0700u);
    EXPECT_EQ(prompt_mode, 0600u);
    EXPECT_EQ(turn_text, r.prompt);
    EXPECT_EQ(turn_mode, 0600u);

    const auto binds = seen_body["HostConfig"]["Binds"];
    ASSERT_EQ(binds.size(), 4u);
    const auto uid = ::geteuid() == 0 ? 10001u : ::geteuid();
    if (::geteuid() == 0) {
        // A root gateway's agent folder stays root's: the container's user reads copies of its own.
        EXPECT_TRUE(binds[0].get<std::string>().ends_with("/agent:/agent:ro")) << binds[0];
        EXPECT_TRUE(binds[0].get<std::string>().starts_with((f.home / "sandbox-secrets").string()) ||
                    binds[0].get<std::string>().find("/vellomar-sandbox-") != std::string::npos)
            << binds[0];
        EXPECT_EQ(agent_file.st_mode & 07777, 0600u);
    } else {
        EXPECT_EQ(binds[0], (f.home / "agents" / "main").string() + ":/agent:ro");
    }
    EXPECT_EQ(agent_file.st_uid, uid);
    EXPECT_EQ(agent_text, "name = 'main'\n");
    EXPECT_TRUE(binds[1].get<std::string>().ends_with("/system_prompt:/run/secrets/system_prompt:ro")) << binds[1];
    EXPECT_TRUE(binds[2].get<std::string>().ends_with("/prompt:/run/secrets/prompt:ro")) << binds[2];
    // The model endpoint: a socket only the container's user may connect to.
    EXPECT_TRUE(binds[3].get<std::string>().ends_with("/model.sock:/run/secrets/model.sock:ro")) << binds[3];
    EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
    EXPECT_EQ(socket_mode, 0600u);
    EXPECT_EQ(socket_file.st_uid, uid);
    auto host = seen_body["HostConfig"];
    host.erase("Binds");
    EXPECT_EQ(host, (json{{"NetworkMode", "none"},
                          {"Memory", 536870912},
                          {"PidsLimit", 256},
                          {"CapDrop", {"ALL"}},
                          {"SecurityOpt", {"no-new-privileges"}},
                          {"Privileged", false},
                          {"ReadonlyRootfs", true},
                          {"Tmpfs", {{"/workspace", "rw,noexec,nosuid,nodev,size=256m"}}},
                          {"LogConfig", {{"Type", "json-file"}, {"Config", {{"max-size", "8m"}}}}}}));
    EXPECT_EQ(seen_body["Image"], "vellomar-agent:latest");
    EXPECT_EQ(seen_body["WorkingDir"], "/workspace");
    // Never root: a root gateway hands the secrets to the image's user.
    EXPECT_EQ(seen_body["User"], ::geteuid() == 0 ? "10001:10001" : fmt::format("{}:{}", ::geteuid(), ::getegid()));
    EXPECT_EQ(seen_body["Labels"], (json{{"managed-by", "vellomar-sandbox"}, {"vellomar.owner", container::process_owner()}}));
    EXPECT_TRUE(container::owner_alive(container::process_owner()));
    // Every variable the program reads is set here, and the forwarder passes on those alone; its
    // key is the relay's stand-in.
    EXPECT_EQ(seen_body["Env"], (json{"HOME=/workspace", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                      "ANTHROPIC_API_KEY=" + std::string(SANDBOX_KEY_STAND_IN), "DISABLE_AUTOUPDATER=1",
                                      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "VELLOMAR_DELEGATION_DEPTH=1", "A=b=c"}));
    EXPECT_EQ(seen_body["Entrypoint"], json::array({""}));
    auto cmd = seen_body["Cmd"];
    ASSERT_GT(cmd.size(), 9u);
    // The marker the forwarder ends the output with is the run's own.
    EXPECT_TRUE(cmd[6].get<std::string>().starts_with("vellomar-exit-")) << cmd[6];
    cmd[6] = "<marker>";
    EXPECT_EQ(json(std::vector<json>(cmd.begin(), cmd.begin() + 9)),
              (json{"/usr/local/bin/vellomar-model-forwarder", "/run/secrets/model.sock",
                    "HOME,PATH,LANG,ANTHROPIC_API_KEY,DISABLE_AUTOUPDATER,CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC,"
                    "VELLOMAR_DELEGATION_DEPTH,A",
                    "--input", "/run/secrets/prompt", "--exit-marker", "<marker>", "--", "claude"}));
    // The container's processes are in the host's /proc: the prompt is the program's input alone.
    EXPECT_EQ(seen_body.dump().find(r.prompt), std::string::npos) << cmd;

    const auto create = f.seen("POST", "/containers/create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_TRUE(create[0].target.starts_with("/v1.47/containers/create?name=vellomar-sandbox-")) << create[0].target;
    for (const auto& req : f.engine.requests()) {
        EXPECT_EQ(req.body.find(KEY), std::string::npos) << req.target;
        EXPECT_EQ(req.target.find(KEY), std::string::npos);
    }
    EXPECT_EQ(f.query("POST", "/containers/box1/wait"), "condition=not-running");
    // Removed after the answer.
    container::wait_for_removals();
    EXPECT_EQ(f.query("DELETE", "/containers/box1"), "v=false&force=true&link=false");
    EXPECT_TRUE(f.seen("POST", "/containers/box1/stop").empty());
    EXPECT_TRUE(f.leftovers().empty());

    // With the network allowed, the engine's default network stays.
    r.network = true;
    ASSERT_TRUE(run(f, rt, r));
    EXPECT_FALSE(seen_body["HostConfig"].contains("NetworkMode"));
}

// The answer goes as soon as the output is read: the container's removal (the engine deleting
// its files, a second or more on some storage) comes after it, and whoever must not end before it
// (the gateway's stop, a process's exit) waits for it.
TEST(Sandbox, TheAnswerDoesNotWaitForTheContainersRemoval) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("later", 0, test::log_frame(1, "the answer\n"));
    auto removed = std::make_shared<std::atomic<bool>>(false);
    f.engine.on(EngineFake::api("/containers/later"), [flag = f.released, removed](const test::SeenRequest&) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!flag->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        removed->store(true);
        return test::FakeResponse{204, ""};
    });
    auto got = run(f, rt, {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->stdout_text, "the answer\n");
    EXPECT_FALSE(removed->load()) << "the answer waited for the removal";
    EXPECT_TRUE(f.leftovers().empty()) << "the secrets go with the answer";
    EXPECT_FALSE(wait_for_removals(std::chrono::milliseconds(200)));
    f.released->store(true);
    EXPECT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    EXPECT_TRUE(removed->load());
    EXPECT_EQ(f.seen("DELETE", "/containers/later").size(), 1u);
}

// At its limit the run answers with the output so far without waiting for the engine's kill,
// whose clean-up takes seconds on a real engine; the kill and the removal come after the answer.
TEST(Sandbox, AtItsLimitTheAnswerDoesNotWaitForTheEnginesKill) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("slow", 0, test::log_frame(1, "partial\n"));
    f.hold("/containers/slow/wait");
    auto killed = std::make_shared<std::atomic<bool>>(false);
    f.engine.on(EngineFake::api("/containers/slow/kill"), [flag = f.released, killed](const test::SeenRequest&) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!flag->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        killed->store(true);
        return test::FakeResponse{204, ""};
    });
    SandboxCall slow;
    slow.timeout = std::chrono::milliseconds(300);
    auto got = run(f, rt, slow);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->timed_out);
    EXPECT_EQ(got->stdout_text, "partial\n");
    EXPECT_FALSE(killed->load()) << "the answer waited for the engine's kill";
    f.released->store(true);
    EXPECT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    EXPECT_EQ(f.query("POST", "/containers/slow/kill"), "signal=KILL");
    EXPECT_EQ(f.seen("DELETE", "/containers/slow").size(), 1u);
}

// The limit is the call's: a creation that takes most of it leaves the program only the rest.
TEST(Sandbox, TheLimitCountsFromTheCall) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("late", 0, test::log_frame(1, "begun\n"));
    f.engine.on(EngineFake::api("/containers/create"), [](const test::SeenRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return test::FakeResponse{201, R"({"Id":"late","Warnings":[]})"};
    });
    // Ends by itself well after what is left of the limit once the creation is done.
    f.engine.on(EngineFake::api("/containers/late/wait"), [](const test::SeenRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return test::FakeResponse{200, R"({"StatusCode":0})"};
    });
    SandboxCall late;
    late.timeout = std::chrono::milliseconds(2'500);
    auto got = run(f, rt, late);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->timed_out) << got->exit_code;
    EXPECT_EQ(got->stdout_text, "begun\n");
    wait_for_removals();
}

// A stop hands the container's kill and removal over and returns at once: the stop word's answer
// does not wait for the engine, and the run ends cancelled once the container is gone.
TEST(Sandbox, AStopDoesNotWaitForTheContainersRemoval) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("stopped", 0, "");
    f.hold("/containers/stopped/wait");
    auto killed = std::make_shared<std::atomic<bool>>(false);
    f.engine.on(EngineFake::api("/containers/stopped/kill"), [flag = f.released, killed](const test::SeenRequest&) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!flag->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        killed->store(true);
        return test::FakeResponse{204, ""};
    });
    std::filesystem::create_directories(f.home / "agents" / "main");
    std::stop_source stop;
    std::optional<std::expected<SandboxResult, std::string>> got;
    std::thread runner([&] {
        got = rt.block_on(run_sandboxed_with_env(f.home / "agents" / "main", "p", "m", "", std::string(KEY), {}, {}, false,
                                                 std::chrono::seconds(300), SandboxOptions{.stop = stop.get_token()}));
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.seen("POST", "/containers/stopped/wait").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    EXPECT_FALSE(killed->load()) << "the stop waited for the engine";
    f.released->store(true);
    runner.join();
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no result");
    EXPECT_TRUE((*got)->cancelled);
    EXPECT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    EXPECT_EQ(f.seen("DELETE", "/containers/stopped").size(), 1u);
    EXPECT_TRUE(f.leftovers().empty());
}

// The program's end is read from its output as it comes: the forwarder's marker line, which may
// arrive in pieces, ends each stream with the exit status, and the run answers then, without
// waiting for the engine to see the container exit; what follows a marker is not output.
TEST(Sandbox, TheProgramsEndIsReadFromItsOutputWithoutWaitingForTheEngine) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("mark", 0, "");
    f.hold("/containers/mark/wait");
    auto marker = std::make_shared<std::string>();
    f.engine.on(EngineFake::api("/containers/create"), [marker](const test::SeenRequest& req) {
        const auto cmd = json::parse(req.body)["Cmd"];
        for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
            if (cmd[i] == "--exit-marker") *marker = cmd[i + 1].get<std::string>();
        return test::FakeResponse{201, R"({"Id":"mark"})"};
    });
    f.engine.on(EngineFake::api("/containers/mark/logs"), [marker](const test::SeenRequest&) {
        const auto half = marker->size() / 2;
        return test::FakeResponse{200,
                                  test::log_frame(1, "the answer\n" + marker->substr(0, half)) + test::log_frame(1, marker->substr(half) + "3\n") +
                                      test::log_frame(2, "a warning\n" + *marker + "3\n") + test::log_frame(1, "a background job's line\n"),
                                  "application/vnd.docker.multiplexed-stream"};
    });
    auto got = run(f, rt, {});
    ASSERT_TRUE(got) << got.error();
    ASSERT_FALSE(marker->empty());
    EXPECT_EQ(got->exit_code, 3);
    EXPECT_FALSE(got->timed_out);
    EXPECT_EQ(got->stdout_text, "the answer\n");
    EXPECT_EQ(got->stderr_text, "a warning\n");
    EXPECT_TRUE(f.seen("POST", "/containers/mark/wait").empty());
    EXPECT_TRUE(f.query("GET", "/containers/mark/logs").starts_with("follow=true&")) << f.query("GET", "/containers/mark/logs");
    EXPECT_EQ(f.seen("GET", "/containers/mark/logs").size(), 1u);
    wait_for_removals();
}

// Under a root gateway /agent is a copy of the agent's folder, which leaves out its repository,
// its links and what is past the copy's 64 MiB: the turn is told what, by name.
TEST(Sandbox, TheTurnIsToldWhatItsCopyOfTheAgentFolderLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a gateway running as root gives the container a copy of the agent's folder";
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("copy", 0, "");
    const auto agent = f.home / "agents" / "main";
    f.home.write("agents/main/notes.md", "kept");
    f.home.write("agents/main/.git/HEAD", "ref: refs/heads/main");
    std::filesystem::create_symlink("notes.md", agent / "link.md");
    f.home.write("agents/main/data/big.bin", "");
    std::filesystem::resize_file(agent / "data" / "big.bin", 65ULL << 20);
    std::string system_prompt, copied;
    f.engine.on(EngineFake::api("/containers/create"), [&](const test::SeenRequest& req) {
        const auto binds = json::parse(req.body)["HostConfig"]["Binds"];
        const auto host_of = [&](int i) {
            const auto b = binds[i].get<std::string>();
            return std::filesystem::path(b.substr(0, b.find(':')));
        };
        system_prompt = f.home.read(std::filesystem::relative(host_of(1), f.home.path()).string());
        copied = f.home.read(std::filesystem::relative(host_of(0) / "notes.md", f.home.path()).string());
        return test::FakeResponse{201, R"({"Id":"copy"})"};
    });
    SandboxCall call;
    call.system_prompt = "# Soul\ncalm";
    ASSERT_TRUE(run(f, rt, call));
    EXPECT_EQ(copied, "kept");
    EXPECT_EQ(system_prompt, "# Soul\ncalm\n\n---\n\n/agent is a copy of your folder that leaves out:\n"
                             "- .git (the repository is not copied)\n"
                             "- data/big.bin (past the copy's 64 MiB)\n"
                             "- link.md (a symbolic link, not followed)");
}

TEST(Sandbox, ExitCodesTimeOutsAndOutputCaps) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("three", 3, test::log_frame(2, "failed\n"));
    auto got = run(f, rt, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_code, 3);
    EXPECT_FALSE(got->timed_out);
    EXPECT_EQ(got->stderr_text, "failed\n");

    // A container that outlives the limit is answered at once with its output so far, then killed
    // (a program that ignores TERM would hold the run past it) and removed after the answer.
    wait_for_removals();  // the last run's, which comes after its answer
    f.engine.clear();
    f.lifecycle("slow", 0, test::log_frame(1, "partial\n"));
    f.hold("/containers/slow/wait");
    SandboxCall slow;
    slow.timeout = std::chrono::milliseconds(300);
    got = run(f, rt, slow);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->timed_out);
    EXPECT_EQ(got->exit_code, -1);
    EXPECT_EQ(got->stdout_text, "partial\n");
    container::wait_for_removals();
    EXPECT_EQ(f.query("POST", "/containers/slow/kill"), "signal=KILL");
    EXPECT_TRUE(f.seen("POST", "/containers/slow/stop").empty());
    EXPECT_EQ(f.seen("DELETE", "/containers/slow").size(), 1u);

    // Each stream stops at 4 MiB on a character boundary and says it was cut; a failed removal
    // still returns the result.
    wait_for_removals();
    f.engine.clear();
    std::string big(3 * 1024 * 1024, 'a');
    f.lifecycle("big", 0,
                test::log_frame(1, big) + test::log_frame(1, std::string(1024 * 1024 - 1, 'b') + "é") + test::log_frame(1, "more") +
                    test::log_frame(2, "small"));
    f.engine.on(EngineFake::api("/containers/big"), test::FakeResponse{500, R"({"message":"busy"})"});
    got = run(f, rt, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stdout_text.size(), 4u * 1024 * 1024 - 1 + std::string_view("\n[output truncated]").size());
    EXPECT_TRUE(got->stdout_text.ends_with("b\n[output truncated]"));
    EXPECT_EQ(got->stderr_text, "small");

    // A wait or a log read that fails is a container error, exit status 1.
    for (const auto* failing : {"/containers/odd/wait", "/containers/odd/logs"}) {
        wait_for_removals();
        f.engine.clear();
        f.lifecycle("odd", 0, "");
        f.engine.on(EngineFake::api(failing), test::FakeResponse{500, R"({"message":"lost"})"});
        got = run(f, rt, {});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->exit_code, 1) << failing;
        EXPECT_EQ(got->stdout_text, "Container error: lost (HTTP 500)") << failing;
        EXPECT_FALSE(got->timed_out);
        EXPECT_TRUE(f.leftovers().empty());
    }
}

namespace {

// The agent image's labels, and whether a run on it goes ahead: only on an image of this
// vellomar or a later one.
struct Labelled {
    const char* what;
    nlohmann::json labels;
    bool runs;
};
std::vector<Labelled> labelled_images() {
    return {
        {"older", {{"vellomar.version", "1.0.9"}}, false},
        {"older minor", {{"vellomar.version", "0.99.99"}}, false},
        {"no label", nlohmann::json::object(), false},
        {"no labels at all", nullptr, false},
        {"this version", {{"vellomar.version", std::string(core::image_version())}}, true},
        {"a later one", {{"vellomar.version", "99.0.0"}}, true},
    };
}

}  // namespace

TEST(Sandbox, FailuresBeforeTheRunLeaveNoContainerAndNoSecrets) {
    EngineFake f;
    core::Runtime rt{1};
    f.engine.on(EngineFake::api("/containers/create"),
                test::FakeResponse{404, R"({"message":"no such image: docker.io/library/vellomar-agent:latest: image not known"})"});
    auto got = run(f, rt, {});
    EXPECT_EQ(got.error(), "Create container failed: no such image: docker.io/library/vellomar-agent:latest: image not known (HTTP 404)");
    EXPECT_TRUE(f.leftovers().empty());
    EXPECT_TRUE(f.seen("POST", "/images/create").empty()) << "never pulled";

    wait_for_removals();  // the last run's, which comes after its answer
    f.engine.clear();
    f.lifecycle("nostart", 0, "");
    f.engine.on(EngineFake::api("/containers/nostart/start"), test::FakeResponse{500, R"({"message":"runc failed"})"});
    got = run(f, rt, {});
    EXPECT_EQ(got.error(), "Start container failed: runc failed (HTTP 500)");
    EXPECT_EQ(f.seen("DELETE", "/containers/nostart").size(), 1u);
    EXPECT_TRUE(f.leftovers().empty());

    // An image built before this one's forwarder refuses its command line: the turn says to build it again.
    wait_for_removals();
    f.engine.clear();
    f.lifecycle("old", 2, test::log_frame(2, "usage: vellomar-model-forwarder SOCKET NAMES [--input FILE] -- PROGRAM ARGS...\n"));
    got = run(f, rt, {});
    EXPECT_EQ(got.error(), "The agent image was built by an older vellomar: build it again with `vellomar container build-images`");

    // An image labelled by an older vellomar, or by none (built before images carried a
    // version), is told so before a container is made; one of this version runs.
    for (const auto& c : labelled_images()) {
        wait_for_removals();
        f.engine.clear();
        f.lifecycle("labelled", 0, test::log_frame(1, "fine"));
        f.engine.on(EngineFake::api("/images/vellomar-agent%3Alatest/json"),
                    test::FakeResponse{200, nlohmann::json{{"Id", "sha256:agent"}, {"Config", {{"Labels", c.labels}}}}.dump()});
        got = run(f, rt, {});
        if (c.runs) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(got->exit_code, 0) << c.what;
        } else {
            EXPECT_EQ(got.error(), "The agent image was built by an older vellomar: build it again with `vellomar container build-images`")
                << c.what;
            EXPECT_TRUE(f.seen("POST", "/containers/create").empty()) << c.what;
            EXPECT_TRUE(f.leftovers().empty()) << c.what;
        }
    }

    // An agent directory the bind syntax cannot carry is refused before the engine hears of it.
    wait_for_removals();
    f.engine.clear();
    got = rt.block_on(run_sandboxed_with_env(f.home / "a:b", "p", "m", "", "k", {}, {}, false, std::chrono::seconds(5)));
    EXPECT_TRUE(got.error().starts_with("Create container failed: refusing mount of ")) << got.error();
    EXPECT_TRUE(f.engine.requests().empty());
    EXPECT_TRUE(f.leftovers().empty());

    // No temp directory to make the secrets folder in.
    {
        test::ScopedEnv tmp("TMPDIR", (f.home / "missing").string());
        got = run(f, rt, {});
        EXPECT_TRUE(got.error().starts_with("Failed to create the sandbox's secrets folder: ")) << got.error();
    }

    test::ScopedEnv host("DOCKER_HOST", "unix://" + (f.home / "nothing.sock").string());
    got = run(f, rt, {});
    EXPECT_EQ(got.error(), "Docker connect failed: no socket at " + (f.home / "nothing.sock").string());
}

namespace {

using test::connect_unix;
using test::send_all;

// One HTTP/1.1 exchange on a connection, read to its close, which closes it here too.
std::string exchange_over(int fd, const std::string& request) {
    if (fd < 0) return "connect failed";
    (void)::write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// As the image's forwarder passes the program's on.
std::string exchange_on(const std::filesystem::path& socket, const std::string& request) {
    return exchange_over(connect_unix(socket), request);
}

}  // namespace

// A relay to a fake model that answers every request.
class ModelEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        model.on("/v1/messages", test::FakeResponse{200, R"({"type":"message"})"});
        relay = ModelRelay::start(socket, model.base_url(), std::string(KEY), std::chrono::seconds(30));
        ASSERT_TRUE(relay) << relay.error();
    }

    test::TempHome home;
    test::FakeHttpServer model;
    const std::filesystem::path socket = home / "model.sock";
    std::expected<std::unique_ptr<ModelRelay>, std::string> relay;
};

// The run's model endpoint sends each request to the gateway's own model address and nowhere
// else, with the run's key in place of whatever the program sent: a request naming another host
// goes to the same address or is refused, and one the address does not answer comes back at once
// as an error the program does not retry.
TEST_F(ModelEndpoint, ForwardsOnlyToTheGatewaysModelAddress) {
    struct stat st{};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string body = R"({"model":"m"})";
    const auto answered = exchange_on(socket, "POST /v1/messages HTTP/1.1\r\nHost: evil.example\r\nX-Api-Key: k\r\n"
                                              "Authorization: Bearer t\r\ncontent-length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 ")) << answered;
    EXPECT_NE(answered.find(R"({"type":"message"})"), std::string::npos) << answered;
    const auto seen = model.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("x-api-key").value_or(""), KEY) << "the run's key, never the program's";
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    std::size_t keys = 0;
    for (const auto& [name, value] : seen[0].headers) keys += name == "x-api-key";
    EXPECT_EQ(keys, 1u);
    EXPECT_NE(seen[0].header("host").value_or(""), "evil.example");

    for (const std::string target : {"http://evil.example/v1/messages", "//evil.example/v1/messages"}) {
        const auto refused = exchange_on(socket, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << target << ": " << refused;
    }
    EXPECT_EQ(model.requests().size(), 1u);
    relay->reset();
    EXPECT_FALSE(std::filesystem::exists(socket));

    // Nothing answers at the address: the program hears so at once, and is told not to retry.
    int port = 0;
    {
        test::FakeHttpServer gone;
        port = std::stoi(gone.base_url().substr(gone.base_url().rfind(':') + 1));
    }
    auto dead = ModelRelay::start(socket, "http://127.0.0.1:" + std::to_string(port), std::string(KEY), std::chrono::seconds(30));
    ASSERT_TRUE(dead) << dead.error();
    const auto failed = exchange_on(socket, "POST /v1/messages HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\n\r\n{}");
    EXPECT_TRUE(failed.starts_with("HTTP/1.1 502 ")) << failed;
    EXPECT_NE(failed.find("x-should-retry: false"), std::string::npos) << failed;
    EXPECT_NE(failed.find("could not reach the model"), std::string::npos) << failed;
}

// The run's key goes only on the requests `claude` makes of the Messages API; any other method or
// path, however spelt, is refused here and never reaches the model's address.
TEST_F(ModelEndpoint, SignsOnlyTheMessagesApisRequests) {
    model.respond(200, R"({"reached":true})");
    struct Case {
        std::string method, target;
        bool forwarded;
    };
    const std::vector<Case> cases{
        {"POST", "/v1/messages", true},
        {"POST", "/v1/messages?beta=true", true},
        {"POST", "/v1/messages/count_tokens?beta=true", true},
        {"GET", "/v1/messages", false},
        {"PUT", "/v1/messages", false},
        {"DELETE", "/v1/messages", false},
        {"GET", "/v1/models", false},
        {"POST", "/v1/models", false},
        {"DELETE", "/v1/files/file_011", false},
        {"PUT", "/v1/files", false},
        {"POST", "/v1/messages/batches", false},
        {"POST", "/v1/messages/", false},
        {"POST", "/v1/messages/../models", false},
        {"POST", "/v1/messages/%2e%2e/files", false},
        {"POST", "/v1/messages/%2E%2E/%2E%2E/x", false},
        {"POST", "/v1/%6dessages", false},
        {"POST", "/v1/./messages", false},
        {"POST", "/v1/messages/./count_tokens", false},
        {"GET", "/../../x", false},
        {"POST", "/../v1/messages", false},
        {"POST", "/v1/messages#/../models", false},
        {"POST", "/v1/messages?x=1#frag", false},
        {"HEAD", "/api/hello", false},
        {"post", "/v1/messages", false},
    };
    std::size_t reached = 0;
    for (const auto& c : cases) {
        const auto answer = exchange_on(socket, c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\n\r\n{}");
        if (c.forwarded) {
            ++reached;
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << c.method << " " << c.target << ": " << answer;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ") || answer.starts_with("HTTP/1.1 400 ")) << c.method << " " << c.target << ": "
                                                                                                   << answer;
            EXPECT_EQ(answer.find("reached"), std::string::npos) << c.method << " " << c.target;
        }
        EXPECT_EQ(model.requests().size(), reached) << c.method << " " << c.target << " reached the model's address";
    }
    for (const auto& seen : model.requests()) EXPECT_EQ(seen.header("x-api-key").value_or(""), KEY);
}

// A program that opens connections without end holds no more than the bound: one more is
// refused at once, and a connection that closes makes room for the next.
TEST_F(ModelEndpoint, HoldsABoundedNumberOfConnectionsOpen) {
    const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\n\r\n{}";
    std::vector<int> held;
    for (std::size_t i = 0; i < MODEL_RELAY_CONNECTIONS; ++i) held.push_back(connect_unix(socket));
    ASSERT_TRUE(std::ranges::none_of(held, [](int fd) { return fd < 0; }));

    const auto refused = exchange_on(socket, request);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
    EXPECT_NE(refused.find(fmt::format("at most {} connections", MODEL_RELAY_CONNECTIONS)), std::string::npos) << refused;
    EXPECT_TRUE(model.requests().empty());

    // A held connection still gets its answer; once it is closed a new one is served.
    const auto answered = exchange_over(held.back(), request);
    held.pop_back();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 ")) << answered;
    const auto next = exchange_on(socket, request);
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 ")) << next;
    EXPECT_EQ(model.requests().size(), 2u);
    held.push_back(connect_unix(socket));
    EXPECT_TRUE(exchange_on(socket, request).starts_with("HTTP/1.1 503 ")) << "full again";
    for (const int fd : held) ::close(fd);
}

namespace {

// A connection whose reads give up after a generous while, so a relay that never answers fails
// the test instead of hanging it.
int connect_patiently(const std::filesystem::path& socket) {
    const int fd = connect_unix(socket);
    if (fd < 0) return fd;
    const timeval patience{60, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

// What the relay answers on the connection, read to its close (or the read's patience).
std::string answer_on(int fd) {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

std::string post_head(std::string_view framing) {
    return fmt::format("POST /v1/messages HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n{}\r\n\r\n", framing);
}

// Chunked pieces of `size` bytes until the relay stops taking them or `total` went; the bytes sent.
std::size_t send_chunks(int fd, std::size_t size, std::size_t total) {
    const std::string piece = fmt::format("{:x}\r\n", size) + std::string(size, 'x') + "\r\n";
    std::size_t sent = 0;
    while (sent < total && send_all(fd, piece)) sent += size;
    return sent;
}

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 6000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

}  // namespace

// What one run's requests may make the gateway hold is bounded: a body over the model API's own
// limit is refused from its head, the bytes all of the run's connections hold at once stay within
// a budget (declared or chunked, a request past it is refused and not retried, the others carry
// on), and what a connection held is given back when it ends.
TEST_F(ModelEndpoint, BoundsTheBytesARunsRequestsHold) {
    const auto declared = [](std::size_t n) { return post_head(fmt::format("content-length: {}", n)); };
    const auto answer_to = [&](const std::string& sent) {
        const int fd = connect_patiently(socket);
        std::string answer = send_all(fd, sent) ? answer_on(fd) : "not sent";
        ::close(fd);
        return answer;
    };
    const auto too_large = answer_to(declared(MODEL_REQUEST_BODY_LIMIT + 1));
    EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413 ")) << too_large;
    EXPECT_NE(too_large.find("x-should-retry: false"), std::string::npos) << too_large;

    // A request declaring the body limit, its body held back, takes its share of the budget from
    // its head on; one that would go past the rest is refused while it waits.
    const int holding = connect_patiently(socket);
    ASSERT_TRUE(send_all(holding, declared(MODEL_REQUEST_BODY_LIMIT)));
    ASSERT_TRUE(eventually([&] { return (*relay)->buffered() == MODEL_REQUEST_BODY_LIMIT; })) << (*relay)->buffered();
    const std::size_t rest = MODEL_RELAY_BUFFER_BUDGET - MODEL_REQUEST_BODY_LIMIT;
    const auto over = answer_to(declared(rest + 1));
    EXPECT_TRUE(over.starts_with("HTTP/1.1 503 ")) << over;
    EXPECT_NE(over.find("x-should-retry: false"), std::string::npos) << over;

    // Chunked bodies are counted as they grow: of several that keep sending, those past the
    // budget are refused, and the relay never holds more than the budget.
    std::vector<int> chunked;
    std::size_t refused = 0;
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_patiently(socket);
        ASSERT_TRUE(send_all(fd, post_head("transfer-encoding: chunked")));
        send_chunks(fd, 256 * 1024, MODEL_REQUEST_BODY_LIMIT - 1024 * 1024);
        EXPECT_LE((*relay)->buffered(), MODEL_RELAY_BUFFER_BUDGET);
        ::shutdown(fd, SHUT_WR);
        const auto answer = answer_on(fd);
        if (answer.starts_with("HTTP/1.1 503 ")) ++refused;
        else ADD_FAILURE() << "a chunked body past the budget was taken: " << answer.substr(0, 200);
        ::close(fd);
    }
    EXPECT_EQ(refused, 3u);
    EXPECT_TRUE(model.requests().empty()) << "nothing refused was sent on";

    // The request that fits is sent on whole, and every byte is given back once the answers are out.
    const std::string body = R"({"model":"m","messages":[]})";
    const auto answered = answer_to(declared(body.size()) + body);
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 ")) << answered;
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0].body, body);
    ::close(holding);
    EXPECT_TRUE(eventually([&] { return (*relay)->buffered() == 0; })) << (*relay)->buffered();
}

// A sender that holds back the end of its request loses the connection after the request's read
// limit, not the turn's: the relay closes it (the read sees its end, not its own patience run out).
TEST_F(ModelEndpoint, ASlowSenderIsCutOffAtTheReadLimit) {
    relay->reset();
    relay = ModelRelay::start(socket, model.base_url(), std::string(KEY), std::chrono::minutes(30), std::chrono::milliseconds(300));
    ASSERT_TRUE(relay) << relay.error();
    for (const std::string& sent : {std::string("POST /v1/messages HTTP/1.1\r\nHost: x\r\n"),
                                   post_head("content-length: 10") + "{\"a\":"}) {
        const int fd = connect_patiently(socket);
        ASSERT_TRUE(send_all(fd, sent));
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed by the relay: " << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_TRUE(model.requests().empty());
    EXPECT_TRUE(eventually([&] { return (*relay)->buffered() == 0; }));
}

// The program tool's limit is the call's: a creation that takes most of it (an engine copying
// the image) leaves the program only the rest, not the whole limit again. The program is killed
// with its output so far kept, and the container goes after the answer.
// The model's first 429 to a run ends it there, with the service's wait: the program would wait
// out the retry-after and ask again, holding the turn, where the caller moves to another key now.
// The relay sees the refusal itself; the container goes as a stop's does.
TEST(Sandbox, TheModelsFirstRateLimitEndsTheRunWithTheServicesWait) {
    for (const std::optional<std::string>& retry_after : {std::optional<std::string>("30"), std::optional<std::string>()}) {
        SCOPED_TRACE(retry_after.value_or("no retry-after"));
        EngineFake f;
        core::Runtime rt{1};
        test::FakeHttpServer model;
        test::FakeResponse refusal{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "application/json", {}};
        if (retry_after) refusal.headers = {{"retry-after", *retry_after}};
        model.on("/v1/messages", refusal);
        test::ScopedEnv base("ANTHROPIC_BASE_URL", model.base_url());
        f.lifecycle("limited", 0, "");
        auto socket = std::make_shared<std::string>();
        f.engine.on(EngineFake::api("/containers/create"), [socket](const test::SeenRequest& req) {
            for (const auto& bind : json::parse(req.body)["HostConfig"]["Binds"]) {
                const auto text = bind.get<std::string>();
                if (const auto at = text.find(":" + std::string(SANDBOX_MODEL_SOCKET_PATH)); at != std::string::npos) *socket = text.substr(0, at);
            }
            return test::FakeResponse{201, R"({"Id":"limited"})"};
        });
        // The program asks the model, then runs on (waiting to ask again) until its container goes.
        auto removed = std::make_shared<std::atomic<bool>>(false);
        auto answered = std::make_shared<std::string>();
        f.engine.on(EngineFake::api("/containers/limited/logs"), [socket, removed, answered](const test::SeenRequest&) {
            *answered = exchange_on(*socket, "POST /v1/messages HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\n\r\n{}");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!removed->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return test::FakeResponse{200, "", "application/vnd.docker.multiplexed-stream"};
        });
        f.engine.on(EngineFake::api("/containers/limited"), [removed](const test::SeenRequest&) {
            removed->store(true);
            return test::FakeResponse{204, ""};
        });
        f.hold("/containers/limited/wait");
        auto got = run(f, rt, {});
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(answered->starts_with("HTTP/1.1 429 ")) << *answered;
        EXPECT_TRUE(removed->load()) << "the run was ended at the refusal, not by its limit";
        EXPECT_TRUE(got->rate_limited);
        EXPECT_FALSE(got->cancelled);
        EXPECT_FALSE(got->timed_out);
        EXPECT_EQ(got->retry_after, retry_after ? std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)) : std::nullopt);
        f.released->store(true);
        wait_for_removals();
    }
}

TEST(ProgramContainer, TheLimitCountsFromTheCallAndTheOutputSoFarIsKept) {
    EngineFake f;
    f.lifecycle("prog", 0, test::log_frame(1, "begun\n"));
    f.engine.on(EngineFake::api("/containers/create"), [](const test::SeenRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return test::FakeResponse{201, R"({"Id":"prog","Warnings":[]})"};
    });
    // Ends by itself well after what is left of the limit once the creation is done.
    f.engine.on(EngineFake::api("/containers/prog/wait"), [](const test::SeenRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return test::FakeResponse{200, R"({"StatusCode":0})"};
    });
    mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
    auto got = mcp::ptc::PtcSandbox().execute_in_container({.source = "echo begun; sleep 600", .kind = mcp::ptc::ScriptKind::Shell,
                                                            .timeout_ms = 2'500},
                                                           rpc);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->exit_code, 124) << got->stderr_text;
    EXPECT_EQ(got->stdout_text, "begun\n");
    EXPECT_EQ(got->stderr_text, "Script execution timed out");
    container::wait_for_removals();
    EXPECT_EQ(f.query("POST", "/containers/prog/kill"), "signal=KILL");
    EXPECT_EQ(f.seen("DELETE", "/containers/prog").size(), 1u);
}

// An agent image built by an older vellomar (or before images carried a version) is told as the
// sandboxed turn tells it, before a container is made, and the program runs nowhere else; one of
// this version runs.
TEST(ProgramContainer, AnImageOfAnOlderVellomarIsToldAndTheProgramRunsNowhere) {
    for (const auto& c : labelled_images()) {
        SCOPED_TRACE(c.what);
        EngineFake f;
        f.lifecycle("prog", 0, test::log_frame(1, "ran\n"));
        f.engine.on(EngineFake::api("/images/vellomar-agent%3Alatest/json"),
                    test::FakeResponse{200, nlohmann::json{{"Id", "sha256:agent"}, {"Config", {{"Labels", c.labels}}}}.dump()});
        mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
        auto got = mcp::ptc::PtcSandbox().execute_in_container({.source = "echo ran", .kind = mcp::ptc::ScriptKind::Shell, .timeout_ms = 30'000},
                                                               rpc);
        container::wait_for_removals();
        if (c.runs) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(got->stdout_text, "ran\n");
            continue;
        }
        ASSERT_FALSE(got) << "ran: " << got->stdout_text;
        EXPECT_EQ(got.error().detail(), "The agent image was built by an older vellomar: build it again with `vellomar container build-images`");
        EXPECT_TRUE(f.seen("POST", "/containers/create").empty());
    }
}

// A stop while the engine starts the container removes it under the start, which then fails: the
// run was cancelled, and the program runs nowhere else (no fall-back to the other sandbox).
TEST(ProgramContainer, AStopDuringTheStartCancelsTheRunAndRunsItNowhereElse) {
    EngineFake f;
    test::ScopedEnv tmpdir("TMPDIR", f.home.path().string());
    f.lifecycle("prog", 0, "");
    f.engine.on(EngineFake::api("/containers/prog/start"), [&f](const test::SeenRequest&) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (f.seen("DELETE", "/containers/prog").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test::FakeResponse{404, R"({"message":"no such container"})"};
    });
    std::stop_source stop;
    std::thread stopper([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (f.seen("POST", "/containers/prog/start").empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
    auto got = mcp::ptc::PtcSandbox().execute_in_container(
        {.source = "sleep 600", .kind = mcp::ptc::ScriptKind::Shell, .timeout_ms = 300'000,
         .stop = stop.get_token()},
        rpc);
    stopper.join();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->exit_code, -1);
    // The other sandbox's run, given a stop already made, would end at once saying nothing.
    EXPECT_EQ(got->stderr_text, "Script execution cancelled");
    EXPECT_TRUE(f.seen("POST", "/containers/prog/wait").empty());
}

// The program tool's container path when the engine fails it after the start: waiting or reading
// the output gives "Container error: {}" with exit status 1, and the creation is logged with the
// container, the socket and the network.
TEST(ProgramContainer, AFailedWaitOrLogReadIsAContainerErrorAndTheCreationIsLogged) {
    vellomar::test::InfoLogs info;
    std::mutex mutex;
    std::vector<std::string> created;
    const int tap = log::add_tap([&](log::Level, std::string_view, std::string_view line) {
        std::lock_guard lock(mutex);
        if (line.find("PTC container sandbox created") != std::string_view::npos) created.emplace_back(line);
    });
    for (const std::string failing : {"/containers/prog/wait", "/containers/prog/logs"}) {
        EngineFake f;
        test::ScopedEnv tmpdir("TMPDIR", f.home.path().string());
        f.lifecycle("prog", 0, test::log_frame(1, "partial\n"));
        f.engine.on(EngineFake::api(failing), test::FakeResponse{500, R"({"message":"lost"})"});
        mcp::ptc::PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
        auto got = mcp::ptc::PtcSandbox().execute_in_container({.source = "print(1)", .timeout_ms = 30'000}, rpc);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->exit_code, 1) << failing;
        EXPECT_EQ(got->stdout_text, "Container error: lost (HTTP 500)") << failing;
        container::wait_for_removals();
        EXPECT_EQ(f.seen("DELETE", "/containers/prog").size(), 1u) << "removed all the same";
    }
    log::remove_tap(tap);
    ASSERT_EQ(created.size(), 2u);
    for (const auto& line : created) {
        EXPECT_NE(line.find("container=prog"), std::string::npos) << line;
        EXPECT_NE(line.find("socket="), std::string::npos) << line;
        EXPECT_NE(line.find("network=none"), std::string::npos) << line;
    }
}
