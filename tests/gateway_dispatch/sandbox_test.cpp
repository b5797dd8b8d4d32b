// The choice between the worktree, sandbox and plain ways, and the sandbox way with a runner double.
#include "gateway/dispatch/sandbox_dispatch.hpp"

#include "agent/claude_command.hpp"
#include "agent/claude_fake.hpp"
#include "agent/fixtures.hpp"
#include "core/runtime.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/dispatch/bus_poll.hpp"
#include "container/model_relay.hpp"
#include "container/one_shot.hpp"
#include "stores/message_queue.hpp"
#include "support/podman.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar;
namespace gd = vellomar::gateway::dispatch;

namespace {

struct SandboxDouble : gd::SandboxRunner {
    bool up = true;
    int probes = 0;
    std::vector<gd::SandboxRequest> seen;
    gd::SandboxResult result;
    // What the run under a key answers, in place of `result`.
    std::map<std::string, gd::SandboxResult> by_key;
    bool available() override {
        ++probes;
        return up;
    }
    boost::asio::awaitable<std::expected<gd::SandboxResult, std::string>> run(gd::SandboxRequest r) override {
        auto answer = by_key.contains(r.api_key) ? by_key[r.api_key] : result;
        seen.push_back(std::move(r));
        co_return answer;
    }
};

struct SandboxHome {
    test::TempHome home;
    core::Runtime rt{2};
    std::shared_ptr<SandboxDouble> sandbox = std::make_shared<SandboxDouble>();
    std::string key = "sk-test";

    // `timeout_ms` is the turn's bound; a real container on a busy machine needs more than the
    // fixture's second.
    void agent(const std::string& name, const std::string& container_flags, std::string_view timeout_ms = "1000") {
        auto toml = test::agent_toml({.name = name, .role = "specialist"});
        toml.replace(toml.find("readonly_project = false"), 24, "readonly_project = false\n" + container_flags);
        toml.replace(toml.find("timeout_ms = 1000"), 17, "timeout_ms = " + std::string(timeout_ms));
        home.write("agents/" + name + "/agent.toml", toml);
    }
    std::shared_ptr<gateway::runner::SharedAgentRegistry> registry() {
        auto r = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(home / "agents"));
        EXPECT_TRUE(r->registry.scan());
        return r;
    }
    // Without a model context: the installation's key alone.
    gd::TextResult sandboxed(const std::string& agent, gateway::model::ModelContext* models = nullptr, std::stop_token stop = {}) {
        test::ScopedEnv env;
        if (!key.empty()) env.set("ANTHROPIC_API_KEY", key);
        return gateway::model::text_of(rt.block_on(gd::dispatch_sandboxed(home.path(), agent, "do it", {{"VELLOMAR_DELEGATION_DEPTH", "1"}},
                                                                           registry(), *sandbox, models, {}, std::move(stop))));
    }
};

}  // namespace

TEST(Sandbox, TheWorktreeWinsWithoutAPingAndAnEngineThatIsDownMeansThePlainWay) {
    SandboxHome h;
    h.agent("both", "sandbox_enabled = true\nworktree_enabled = true");
    h.agent("boxed", "sandbox_enabled = true");
    gd::DispatchDeps deps;
    deps.registry = h.registry();
    deps.sandbox = h.sandbox;

    // The worktree way: the agent's directory is no repository, so the creation error is the answer.
    auto wt = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "both", "p", {}, {}, deps));
    ASSERT_FALSE(wt);
    EXPECT_TRUE(wt.error().text.starts_with("git worktree add failed")) << wt.error().text;
    EXPECT_EQ(h.sandbox->probes, 0);

    h.sandbox->up = false;
    auto plain = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "boxed", "p", {}, {}, deps));
    EXPECT_EQ(plain.error().text, "no turn runner in this process");
    EXPECT_EQ(h.sandbox->probes, 1);
    EXPECT_TRUE(h.sandbox->seen.empty());

    h.sandbox->up = true;
    test::ScopedEnv env;
    env.set("ANTHROPIC_API_KEY", "sk-test");
    h.sandbox->result.stdout_text = "  boxed answer\n";
    EXPECT_EQ(gateway::model::text_of(h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "boxed", "p", {}, {}, deps))).value_or("?"), "boxed answer");
    ASSERT_EQ(h.sandbox->seen.size(), 1u);
    const auto& req = h.sandbox->seen[0];
    EXPECT_EQ(req.model, "p");
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(1000));
    EXPECT_EQ(req.api_key, "sk-test");
    EXPECT_FALSE(req.network);
    EXPECT_EQ(req.env.size(), 4u);  // the delegation variables and the bound on the program's retries
}

TEST(Sandbox, ThePromptKeyAndOutcomeOfAContainerRun) {
    SandboxHome h;
    h.agent("boxed", "sandbox_enabled = true");
    EXPECT_EQ(h.sandboxed("boxed").value_or("?"), "(empty response from sandbox)");
    EXPECT_EQ(h.sandbox->seen.back().system_prompt, "");
    EXPECT_EQ(h.sandbox->seen.back().env,
              (std::vector<std::pair<std::string, std::string>>{{"VELLOMAR_DELEGATION_DEPTH", "1"}, {"CLAUDE_CODE_MAX_RETRIES", std::string(agent::PROGRAM_MAX_RETRIES)}}));

    h.home.write("agents/boxed/IDENTITY.md", "I am boxed.");
    h.sandboxed("boxed");
    EXPECT_EQ(h.sandbox->seen.back().system_prompt, "# Identity\nI am boxed.");
    h.home.write("agents/boxed/SOUL.md", "Calm.");
    h.sandboxed("boxed");
    EXPECT_EQ(h.sandbox->seen.back().system_prompt, "# Soul\nCalm.\n\n---\n\n# Identity\nI am boxed.");

    // A turn its limit ended keeps what it wrote so far, the time-out last, as the program tool says it.
    h.sandbox->result = {"out", std::string(300, 'e'), -1, true};
    EXPECT_EQ(h.sandboxed("boxed").error().text,
              "Sandbox exited with code 124\n--- stdout ---\nout\n--- stderr ---\n" + std::string(300, 'e') + "\nScript execution timed out");
    h.sandbox->result = {"", "", -1, true};
    EXPECT_EQ(h.sandboxed("boxed").error().text, "Sandbox exited with code 124\n--- stdout ---\n\n--- stderr ---\nScript execution timed out");
    h.sandbox->result = {"out", std::string(300, 'e'), 137, false};
    EXPECT_EQ(h.sandboxed("boxed").error().text, "Sandbox exit code 137: " + std::string(200, 'e'));
    EXPECT_EQ(h.sandboxed("nobody").error().text, "Agent 'nobody' not found");
    const auto runs = h.sandbox->seen.size();
    h.key.clear();
    EXPECT_EQ(h.sandboxed("boxed").error().text, "No API key configured for sandbox");
    EXPECT_EQ(h.sandbox->seen.size(), runs);
}

// The sandbox's run goes over the accounts as every route does: API-key accounts in turn (a login
// cannot be handed to a container), the program's own failure words read for their outcome.
TEST(Sandbox, AContainerRunWalksTheKeyAccountsByTheFailureItPrints) {
    SandboxHome h;
    h.agent("boxed", "sandbox_enabled = true");
    h.home.write("config.toml",
                 "[[accounts]]\nid = \"login\"\ntype = \"oauth\"\noauth_token = \"sk-ant-oat01-login\"\npriority = 1\n"
                 "[[accounts]]\nid = \"first\"\napi_key = \"sk-first\"\npriority = 2\n"
                 "[[accounts]]\nid = \"second\"\napi_key = \"sk-second\"\npriority = 3\n");
    h.sandbox->by_key["sk-first"] = {"API Error: Request rejected (429) · Number of request tokens has exceeded your per-minute rate limit", "", 1,
                                     false};
    h.sandbox->by_key["sk-second"] = {"boxed by second\n", "", 0, false};
    test::ManualClock clock;
    gateway::runner::RunnerContext models(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    EXPECT_EQ(h.sandboxed("boxed", &models).value_or("?"), "boxed by second");
    ASSERT_EQ(h.sandbox->seen.size(), 2u) << "the login is passed over";
    EXPECT_EQ(h.sandbox->seen[0].api_key, "sk-first");
    EXPECT_EQ(h.sandbox->seen[1].api_key, "sk-second");
    auto rotator = h.rt.block_on(models.rotators.get(h.home.path()));
    ASSERT_TRUE(rotator);
    for (const auto& a : (*rotator)->status()) {
        if (a.id == "first") EXPECT_FALSE(a.is_available) << "cooling down after its 429";
        if (a.id == "second") EXPECT_EQ(a.total_requests, 1u) << "the answer is charged to the account that gave it";
    }

    // An engine that fails is nobody's account: the walk ends at once, and nothing cools.
    h.sandbox->by_key.clear();
    struct DownEngine : SandboxDouble {
        boost::asio::awaitable<std::expected<gd::SandboxResult, std::string>> run(gd::SandboxRequest r) override {
            seen.push_back(std::move(r));
            co_return std::unexpected(std::string("Docker connect failed: no engine"));
        }
    };
    auto down = std::make_shared<DownEngine>();
    h.sandbox = down;
    auto failed = h.sandboxed("boxed", &models);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "All accounts exhausted. Last error: Docker connect failed: no engine");
    EXPECT_EQ(down->seen.size(), 1u);
}

// The turn's stop reaches the container, and a run it ended is the turn's stop: no other
// account is tried and none is blamed.
TEST(Sandbox, AStoppedContainerRunEndsTheWalkAndBlamesNoAccount) {
    SandboxHome h;
    h.agent("boxed", "sandbox_enabled = true");
    h.home.write("config.toml", "[[accounts]]\nid = \"first\"\napi_key = \"sk-first\"\npriority = 1\n"
                                "[[accounts]]\nid = \"second\"\napi_key = \"sk-second\"\npriority = 2\n");
    h.sandbox->by_key["sk-first"] = {"", "", 143, false, true};
    h.sandbox->by_key["sk-second"] = {"boxed by second\n", "", 0, false};
    test::ManualClock clock;
    gateway::runner::RunnerContext models(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    std::stop_source stop;
    auto got = h.sandboxed("boxed", &models, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().outcome, gateway::model::CallOutcome::Stopped) << got.error().text;
    ASSERT_EQ(h.sandbox->seen.size(), 1u) << "a stopped turn tries no other account";
    EXPECT_TRUE(h.sandbox->seen[0].stop.stop_possible()) << "the container was not given the turn's stop";
    auto rotator = h.rt.block_on(models.rotators.get(h.home.path()));
    ASSERT_TRUE(rotator);
    for (const auto& a : (*rotator)->status()) EXPECT_TRUE(a.is_available) << a.id;

    // A stop that came while the container ran is the stop, whatever the run printed.
    h.sandbox->by_key.clear();
    h.sandbox->result = {"late answer\n", "", 0, false};
    stop.request_stop();
    auto late = h.sandboxed("boxed", &models, stop.get_token());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().outcome, gateway::model::CallOutcome::Stopped) << late.error().text;
}

// What the model service said of the key is the key's: a 429 the relay saw rests it for the
// service's retry-after (not the configured cool-down) and the next key answers at once. What the
// turn's own work did is not: a container that ran past its limit, three times over, leaves the
// only key available for the next turn.
TEST(Sandbox, TheServicesWaitRestsTheKeyAndTheTurnsOwnTimeOutsBlameNone) {
    SandboxHome h;
    h.agent("boxed", "sandbox_enabled = true");
    h.home.write("config.toml", "[[accounts]]\nid = \"first\"\napi_key = \"sk-first\"\npriority = 1\n"
                                "[[accounts]]\nid = \"second\"\napi_key = \"sk-second\"\npriority = 2\n");
    gd::SandboxResult limited;
    limited.exit_code = 143;
    limited.rate_limited = true;
    limited.retry_after = std::chrono::seconds(30);
    h.sandbox->by_key["sk-first"] = limited;
    h.sandbox->by_key["sk-second"] = {"boxed by second\n", "", 0, false};
    test::ManualClock clock;
    gateway::runner::RunnerContext models(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    EXPECT_EQ(h.sandboxed("boxed", &models).value_or("?"), "boxed by second");
    auto rotator = h.rt.block_on(models.rotators.get(h.home.path()));
    ASSERT_TRUE(rotator);
    const auto status_of = [](agent::AccountRotator& r, const std::string& id) {
        for (auto& s : r.status())
            if (s.id == id) return s;
        ADD_FAILURE() << id;
        return agent::AccountStatus{};
    };
    EXPECT_EQ(status_of(**rotator, "first").state, "rate_limited");
    EXPECT_EQ(status_of(**rotator, "first").state_until, clock.at(std::chrono::seconds(30)));

    SandboxHome alone;
    alone.agent("boxed", "sandbox_enabled = true");
    alone.home.write("config.toml", "[[accounts]]\nid = \"only\"\napi_key = \"sk-only\"\n");
    alone.sandbox->result = {"", "", -1, true};
    gateway::runner::RunnerContext own(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    for (int i = 0; i < 3; ++i) {
        auto late = alone.sandboxed("boxed", &own);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().outcome, gateway::model::CallOutcome::TimedOut) << late.error().text;
        EXPECT_NE(late.error().text.find("Script execution timed out"), std::string::npos) << late.error().text;
    }
    alone.sandbox->result = {"in time\n", "", 0, false};
    EXPECT_EQ(alone.sandboxed("boxed", &own).value_or("?"), "in time");
    EXPECT_EQ(alone.sandbox->seen.size(), 4u) << "every turn ran";
    auto only = alone.rt.block_on(own.rotators.get(alone.home.path()));
    ASSERT_TRUE(only);
    EXPECT_EQ(status_of(**only, "only").state, "available");
}

// Real containers: the shared Podman service with the agent image.
class SandboxInPodman : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        podman = test::PodmanService::shared(why);
        if (!podman) {
            if (!test::PodmanService::unavailable_reason()) FAIL() << "Podman is installed but unusable: " << why;
            GTEST_SKIP() << "real-container test skipped: " << why;
        }
        ASSERT_TRUE(podman->import_agent_image());
    }
    test::PodmanService* podman = nullptr;
};

// A sandbox-enabled agent's delegated turn through the gateway's runner, in a real container.
TEST_F(SandboxInPodman, ADelegatedTurnRunsInAContainer) {
    SandboxHome h;
    h.agent("boxed", "sandbox_enabled = true", "120000");
    h.home.write("agents/boxed/SOUL.md", "Calm.");
    gd::DispatchDeps deps;
    deps.registry = h.registry();
    deps.sandbox = gd::container_sandbox_runner(h.home.path());
    test::ScopedEnv env;
    env.set("ANTHROPIC_API_KEY", "sk-from-env");
    auto answer = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "boxed", "what now", {}, {}, deps));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->text, "answer to: what now\nmodel: p\ntools: \nkey: " + std::string(container::SANDBOX_KEY_STAND_IN) +
                           "\nsystem: # Soul\nCalm.\ndepth: 0");

    auto failed = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "boxed", "run:echo no >&2; exit 4", {}, {}, deps));
    EXPECT_EQ(failed.error().text, "Sandbox exit code 4: no\n");

    // A turn its limit ends reports what it wrote so far.
    h.agent("slow", "sandbox_enabled = true", "5000");
    deps.registry = h.registry();
    auto slow = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "slow", "run:echo begun; sleep 600", {}, {}, deps));
    EXPECT_EQ(slow.error().text, "Sandbox exited with code 124\n--- stdout ---\nbegun\n\n--- stderr ---\nScript execution timed out");
    // The containers go after the answers; the gateway's stop waits for them as this does.
    EXPECT_TRUE(gd::wait_for_sandbox_removals(std::chrono::seconds(60)));
    const auto names = podman->container_names();
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("vellomar-sandbox-"); }));
}

namespace {

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
}

std::vector<std::string> dir_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// kill -9 of a gateway during a sandboxed turn, then the next start.
TEST_F(SandboxInPodman, AfterAKilledGatewayTheNextStartLeavesNoSecretOrContainerAndRunsNoFinishedTurnAgain) {
    test::TempHome home;
    const auto tmp = home / "tmp";
    std::filesystem::create_directories(tmp);
    test::ScopedEnv tmpdir;
    tmpdir.set("TMPDIR", tmp.string());
    home.write("agents/boxed/SOUL.md", "Calm.");
    auto queue = stores::MessageQueue::open(home.path());
    ASSERT_TRUE(queue);
    for (const auto* id : {"msg-running", "msg-finished"}) {
        stores::QueueMessage m;
        m.id = id;
        m.sender = "main";
        m.target = "boxed";
        m.payload = "p";
        ASSERT_TRUE((*queue)->enqueue(m));
        ASSERT_TRUE((*queue)->ack(id));
    }

    // A gateway process in the middle of a turn whose container runs, killed.
    const pid_t gateway = ::fork();
    if (gateway == 0) {
        core::Runtime rt{1};
        auto runner = gd::container_sandbox_runner(home.path());
        gd::SandboxRequest r{.timeout = std::chrono::seconds(600), .agent_dir = home / "agents" / "boxed", .prompt = "run:sleep 600",
                             .model = "m", .system_prompt = "s", .api_key = "sk-killed-gateway", .turn = "msg-running"};
        (void)rt.block_on(runner->run(std::move(r)));
        ::_exit(0);
    }
    const auto sandboxes = [&] {
        auto names = podman->container_names();
        return std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("vellomar-sandbox-"); });
    };
    ASSERT_TRUE(eventually([&] { return sandboxes() == 1; }));
    ::kill(gateway, SIGKILL);
    ::waitpid(gateway, nullptr, 0);
    // The key was never under the system temp folder, and what is left is the owner's alone.
    EXPECT_TRUE(dir_names(tmp).empty());
    const auto secrets = gd::sandbox_secrets_root(home.path());
    const auto left = dir_names(secrets);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(std::to_string(gateway) + ".")) << left[0];
    EXPECT_EQ(std::filesystem::status(secrets / left[0]).permissions(), std::filesystem::perms::owner_all);

    // A turn whose container had finished when its gateway died, a desktop left running, and the
    // containers and secrets of a process that still runs (this one).
    const std::string dead_owner = "vellomar.owner=" + std::to_string(gateway) + ".1";
    ASSERT_EQ(podman->podman({"run", "--name", "vellomar-sandbox-finished", "--label", "managed-by=vellomar-sandbox", "--label", dead_owner,
                              "--label", "vellomar.turn=msg-finished", "vellomar-agent:latest", "true"})
                  .exit_code,
              0);
    ASSERT_EQ(podman->podman({"run", "-d", "--name", "vellomar-cu-left", "--label", "managed-by=vellomar", "--label", dead_owner,
                              "vellomar-agent:latest", "sleep", "600"})
                  .exit_code,
              0);
    const std::string live_owner = container::process_owner();
    ASSERT_EQ(podman->podman({"run", "-d", "--name", "vellomar-cu-live", "--label", "managed-by=vellomar", "--label",
                              "vellomar.owner=" + live_owner, "vellomar-agent:latest", "sleep", "600"})
                  .exit_code,
              0);
    std::filesystem::create_directories(secrets / (live_owner + "-live"));

    core::Runtime rt{1};
    rt.block_on(gd::recover_sandbox_leftovers(home.path(), queue->get()));
    EXPECT_EQ(dir_names(secrets), std::vector<std::string>{live_owner + "-live"});
    const auto names = podman->container_names();
    EXPECT_EQ(names, std::vector<std::string>{"vellomar-cu-live"});
    // The finished turn is closed; the one cut off is left to the stale sweep, which runs it again.
    auto stale = (*queue)->stale_messages(-1);
    ASSERT_TRUE(stale);
    ASSERT_EQ(stale->size(), 1u);
    EXPECT_EQ((*stale)[0].id, "msg-running");
    EXPECT_EQ(podman->podman({"rm", "-f", "-t", "0", "vellomar-cu-live"}).exit_code, 0);
}

// The dispatcher reads the agent once, for the choice of way and the turn alike, and the turn runs
// on what it read: an agent gone from the registry after that reading is not looked up again.
TEST(Sandbox, ThePlainTurnRunsOnTheSettingsTheDispatcherRead) {
    SandboxHome h;
    h.agent("ops", "");
    h.home.write("config.toml", "[general]\ninference_mode = \"claude\"\n");
    gateway::runner::RunnerContext runner;
    gd::DispatchDeps deps;
    deps.registry = h.registry();
    deps.runner = &runner;
    std::vector<gateway::runner::RotationRequest> calls;
    deps.turn.claude = [&](gateway::runner::RotationRequest r, gateway::model::TurnContext) -> boost::asio::awaitable<gateway::model::ModelResult> {
        calls.push_back(std::move(r));
        co_return gateway::model::ClaudeReply{.text = "ok"};
    };
    std::optional<gd::TurnRequest> taken;
    deps.select = [&](gd::TurnRequest req) -> boost::asio::awaitable<gd::ModelResult> {
        taken = req;
        {
            std::unique_lock lock(deps.registry->mu);
            deps.registry->registry = agent::AgentRegistry(h.home / "no-agents");
        }
        co_return co_await gd::select_turn_mode(std::move(req), deps);
    };
    auto answer = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "ops", "p", {}, gd::TurnScope{.turn_id = "t1"}, deps));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->text, "ok");
    ASSERT_TRUE(taken && taken->settings);
    EXPECT_EQ(taken->settings->dir, h.home / "agents/ops");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, taken->settings->primary);
    EXPECT_TRUE(calls[0].system_prompt.starts_with(taken->settings->base_prompt)) << calls[0].system_prompt;
}
