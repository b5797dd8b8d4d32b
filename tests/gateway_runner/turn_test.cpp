// One agent turn: the route table, the model fallback with its audit line, the pooled route,
// the turn's prompt and task section, and the folder its file guard goes in.
#include "agent/claude_fake.hpp"
#include "agent/fixtures.hpp"
#include "core/milestone.hpp"
#include "core/runtime.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "gateway/prompt/prompt_minimal.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

using namespace vellomar;
namespace cr = gateway::runner;
namespace model = vellomar::gateway::model;
namespace ct = stores;

namespace {

// What each route answers, by model; every call is written down as "route:model".
struct Script {
    // Keyed by model. A model without an entry fails as "unscripted" with the outcome Unknown, so
    // an unexpected call shows in the result as well as in calls.
    std::map<std::string, model::TextResult> claude, direct;
    // A failure by default, so a test that reaches the local route without scripting it does not
    // get an answer by accident.
    model::TextResult local = std::unexpected(model::ModelError{"Local inference engine not available", model::CallOutcome::Transport});
    std::vector<std::string> calls;
    // Holds pooled and fresh requests alike, in call order. Clearing calls does not clear it, so
    // at(0) stays the first request since the last new Script.
    std::vector<cr::RotationRequest> claude_requests;
    std::vector<std::pair<std::optional<std::string>, std::string>> direct_prompts;  // (dynamic, system)
    model::TextResult pooled = "pooled answer";
};

struct Tasks : cr::TaskLister {
    std::expected<std::vector<cr::TaskRow>, std::string> list_tasks(std::string_view status, std::string_view assignee) override {
        if (assignee != "ops" || status != "todo") return std::vector<cr::TaskRow>{};
        return std::vector<cr::TaskRow>{{"Write report", "todo", "high", std::nullopt}};
    }
};

// Runs whole turns against agent files in a temporary home, with the routes replaced by the
// scripted ones from deps(). A test sets the mode, the agent and the script, calls run(), then
// compares the answer and the order of the routes tried.
class Turn : public ::testing::Test {
protected:
    Turn() {
        env.set("VELLOMAR_BIN", "/opt/vellomar");
        agent("ops", "");
    }
    // agents/<dir>/agent.toml for an agent of that name; `model` replaces the [model] keys.
    void agent(const std::string& dir, const std::string& model, const std::string& extra = "", const std::string& role = "specialist") {
        // A [model.local] table goes after every other table, where TOML lets it start.
        const auto table = model.find("[model.local]");
        // Without a local table, find gives npos and keys is the whole text. With "fallback =
        // \"f\"\n[model.local]\nmodel = \"tiny\"\n", keys is the fallback line and the rest is
        // added to extra.
        const auto keys = model.substr(0, table);
        auto toml = test::agent_toml({.name = dir, .role = role, .extra = extra + (table == std::string::npos ? "" : model.substr(table))});
        // 15 is the length of the template's fallback line with its newline. The template must
        // contain that line, since replace throws when find gives npos. Empty keys put the same
        // line back.
        toml.replace(toml.find("fallback = \"f\"\n"), 15, keys.empty() ? "fallback = \"f\"\n" : keys);
        home.write("agents/" + dir + "/agent.toml", toml);
        home.write("agents/" + dir + "/SOUL.md", "I am " + dir);
    }
    void mode(const std::string& m) {
        home.write("config.toml", "[general]\ninference_mode = \"" + m + "\"\n");
        // The runner keeps the mode it has read for up to 300 s, so without the reset a second
        // mode in the same test would go unread.
        runner.inference_mode.reset();
    }
    model::TextResult run(const std::string& id = "ops", cr::RunnerContext* in = nullptr, model::TurnContext ctx = {}) {
        // A new registry is scanned for each run, so edits made with agent() since the last run
        // take effect. The runner, by contrast, carries its state over.
        auto registry = std::make_shared<cr::SharedAgentRegistry>(agent::AgentRegistry(home / "agents"));
        EXPECT_TRUE(registry->registry.scan());
        // text_of reduces the result to its text or its error, which tests can compare directly;
        // cost and usage are lost here, so a test of those calls the turn itself.
        return model::text_of(rt.block_on(
            cr::call_claude_for_agent_with_type(in ? *in : runner, home.path(), id, "do it", registry, ct::RequestType::Cron, std::move(ctx), deps())));
    }
    // The scripted routes.
    cr::TurnDeps deps() {
        cr::TurnDeps deps;
        deps.claude = [this](cr::RotationRequest r, model::TurnContext) -> boost::asio::awaitable<model::ModelResult> {
            // Pooled and fresh runs arrive through this same function. Only r.pooled tells them
            // apart, and the prefix in calls records which one it was.
            if (r.pooled) {
                script.calls.push_back("pooled:" + r.model);
                script.claude_requests.push_back(r);
                co_return model::uncosted(script.pooled);
            }
            script.calls.push_back("claude:" + r.model);
            script.claude_requests.push_back(r);
            auto it = script.claude.find(r.model);
            co_return model::uncosted(it != script.claude.end() ? it->second : model::TextResult(std::unexpected(model::ModelError{"unscripted", model::CallOutcome::Unknown})));
        };
        deps.direct = [this](std::optional<std::string> dynamic, std::filesystem::path, std::string, std::string, std::string model,
                             std::string system, ct::RequestType) -> boost::asio::awaitable<model::ModelResult> {
            script.calls.push_back("direct:" + model);
            // The two parts are kept separate, so a test can check that the tasks went into the
            // dynamic part and not into the system prompt.
            script.direct_prompts.emplace_back(dynamic, system);
            auto it = script.direct.find(model);
            co_return model::uncosted(it != script.direct.end() ? it->second : model::TextResult(std::unexpected(model::ModelError{"unscripted", model::CallOutcome::Unknown})));
        };
        deps.local = [this](std::filesystem::path, std::string, std::string,
                            std::optional<std::string> m) -> boost::asio::awaitable<model::ModelResult> {
            // A turn that names no local model is written down as "local:" with nothing after the
            // colon, as the local-only cases expect.
            script.calls.push_back("local:" + m.value_or(""));
            co_return model::free_of_charge(script.local);
        };
        return deps;
    }

    test::ScopedEnv env;
    test::TempHome home;
    core::Runtime rt{2};
    Script script;
    // One runner serves every run() of a test that names no other. Its mode cache, adaptive
    // overrides, prompt hooks and PTY runtime therefore last from one run to the next.
    cr::RunnerContext runner;
};

// A route's failure with the outcome the route read; the turn acts on the outcome, never the words.
model::TextResult fail(std::string e, model::CallOutcome outcome = model::CallOutcome::Unknown) {
    return std::unexpected(model::ModelError(std::move(e), outcome));
}
constexpr auto RATE_LIMIT = model::CallOutcome::RateLimit;
constexpr auto OVERLOADED = model::CallOutcome::Overloaded;

// Each row sets the mode, the model keys and the answers, then checks the result together with the
// exact list of calls. The list catches an extra attempt whose answer was thrown away, which the
// result alone would hide.
TEST_F(Turn, RouteTable) {
    struct Case {
        std::string name;
        std::string inference_mode;
        std::string model_keys;  // in place of fallback = "f"
        std::map<std::string, model::TextResult> claude, direct;
        // Has no effect in rows whose want_calls name no local call; the call list proves that it
        // was not asked for.
        model::TextResult local;
        std::vector<std::string> want_calls;
        model::TextResult want;
    };
    // use_router is the reason for trying the local model first. The last row has the same table
    // without it and goes straight to the claude route.
    const std::string local_router = "fallback = \"f\"\n[model.local]\nmodel = \"tiny\"\nuse_router = true\n";
    // The primary model is p, and f is the fallback unless the keys say otherwise. With api_mode
    // "auto" and fallback "p", a RateLimit from claude:p has no other model to fall back to, so
    // the turn goes to direct:p. With fallback "f" the same outcome goes to claude:f, and the
    // direct route is not tried. A failure that merely mentions 429 has the outcome Unknown and is
    // returned as it is.
    const Case cases[] = {
        {"local only", "local", "", {}, {}, "from local", {"local:"}, "from local"},
        {"local only fails", "local", "", {}, {}, fail("boom"), {"local:"},
         fail("Agent 'ops' is in local-only mode but inference failed: boom. Fix local model setup or switch to 'hybrid' mode in config.toml.")},
        {"claude only", "claude", "", {{"p", "answer"}}, {}, fail(""), {"claude:p"}, "answer"},
        {"claude only, words alone are no fallback", "claude", "", {{"p", fail("status code 429")}}, {}, fail(""), {"claude:p"},
         fail("status code 429")},
        {"claude only, a rate limit falls back", "claude", "", {{"p", fail("x", RATE_LIMIT)}, {"f", "second"}}, {}, fail(""),
         {"claude:p", "claude:f"}, "second"},
        {"not exact: hybrid", "Local", "", {{"p", "cli"}}, {}, "from local", {"claude:p"}, "cli"},
        {"hybrid cli, rate limit: no direct", "hybrid", "fallback = \"f\"\napi_mode = \"cli\"\n", {{"p", fail("error 429")}}, {}, fail(""),
         {"claude:p"}, fail("error 429")},
        {"unknown api mode acts as cli", "hybrid", "fallback = \"f\"\napi_mode = \"fast\"\n", {{"p", fail("error 429")}}, {}, fail(""),
         {"claude:p"}, fail("error 429")},
        {"auto: rate limit goes direct", "hybrid", "fallback = \"p\"\napi_mode = \"auto\"\n", {{"p", fail("usage limit reached", RATE_LIMIT)}},
         {{"p", "direct answer"}}, fail(""), {"claude:p", "direct:p"}, "direct answer"},
        {"auto: fallback class wins over direct", "hybrid", "fallback = \"f\"\napi_mode = \"auto\"\n",
         {{"p", fail("rate limit", RATE_LIMIT)}, {"f", "second"}}, {}, fail(""), {"claude:p", "claude:f"}, "second"},
        {"direct: claude never runs", "hybrid", "fallback = \"f\"\napi_mode = \"direct\"\n", {}, {{"p", fail("HTTP 503", OVERLOADED)}, {"f", "d2"}},
         fail(""), {"direct:p", "direct:f"}, "d2"},
        {"router escalates to claude", "hybrid", local_router, {{"p", "cli"}}, {}, fail("passed on", model::CallOutcome::Escalated), {"local:tiny", "claude:p"},
         "cli"},
        {"local offload answers", "hybrid", local_router, {}, {}, "offloaded", {"local:tiny"}, "offloaded"},
        {"local settings without a reason: no offload", "hybrid", "fallback = \"f\"\n[model.local]\nmodel = \"tiny\"\n", {{"p", "cli"}}, {},
         "x", {"claude:p"}, "cli"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mode(c.inference_mode);
        agent("ops", c.model_keys);
        // A whole new Script per row keeps the calls of one row out of the next. The three empty
        // braces are calls, claude_requests and direct_prompts; pooled keeps its default.
        script = Script{c.claude, c.direct, c.local, {}, {}, {}};
        EXPECT_EQ(run(), c.want);
        EXPECT_EQ(script.calls, c.want_calls);
    }
}

// In hybrid mode the override sends an agent to the local route only if its settings have a
// [model.local] table to take the model from. The test sets the override first, then adds the
// table, then repeats the run with a runner that has no override.
TEST_F(Turn, AdaptiveOverrideNeedsLocalSettings) {
    mode("hybrid");
    auto t = ct::CostTelemetry::open(home / "t.db");
    for (int i = 0; i < 3; ++i) (*t)->record("ops", ct::RequestType::Chat, "m", {900, 100, 0, 1});
    ct::adaptive_routing_check(**t, runner.adaptive);
    // Guards the rest of the test: without the override, the first run would go to claude as well,
    // and the check for "no offload" would pass for the wrong reason.
    ASSERT_TRUE(runner.adaptive.should_prefer_local("ops"));
    script.claude = {{"p", "cli"}};
    EXPECT_EQ(run(), "cli");
    EXPECT_EQ(script.calls, std::vector<std::string>{"claude:p"}) << "no [model.local]: no offload";
    // No use_router here, so the override is the only reason to offload. RouteTable's last row has
    // the same table without an override and goes to claude.
    agent("ops", "fallback = \"f\"\n[model.local]\nmodel = \"tiny\"\n");
    script.calls.clear();
    script.local = "offloaded";
    EXPECT_EQ(run(), "offloaded");
    EXPECT_EQ(script.calls, std::vector<std::string>{"local:tiny"});

    // The override belongs to the runner whose check set it: another one in the same process
    // still sends the agent to the cloud.
    cr::RunnerContext other;
    script.calls.clear();
    // The other runner has a mode cache of its own and reads "hybrid" from the same config.toml,
    // so the mode does not explain the different route.
    EXPECT_EQ(run("ops", &other), "cli");
    EXPECT_EQ(script.calls, std::vector<std::string>{"claude:p"});
}

// When both models fail, the error joins the two texts, primary first, and each model is tried
// once.
TEST_F(Turn, OverloadedFallsBackOnceWithAnAuditLine) {
    mode("claude");
    script.claude = {{"p", fail("claude CLI stream error: Overloaded", OVERLOADED)},
                     {"f", fail("claude CLI hard timeout (1800s, partial output: 0 chars)", model::CallOutcome::TimedOut)}};
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "Primary model (p) failed: claude CLI stream error: Overloaded; Fallback model (f) also failed: claude CLI hard timeout "
              "(1800s, partial output: 0 chars)");
    EXPECT_EQ(script.calls, (std::vector<std::string>{"claude:p", "claude:f"})) << "never chained";
    // The parser takes exactly one JSON value and throws on anything after it, so parsing the
    // whole file also shows that a single audit line was written.
    auto audit = nlohmann::json::parse(home.read("security_audit.jsonl"));
    EXPECT_EQ(audit["event_type"], "llm_fallback_triggered");
    EXPECT_EQ(audit["agent_id"], "ops");
    EXPECT_EQ(audit["details"]["trigger_error"], "claude CLI stream error: Overloaded");

    // Clears the calls and answers of the first part. When the fallback succeeds, its answer comes
    // back alone, with nothing of the primary's failure.
    script = {};
    script.claude = {{"p", fail("Overloaded", OVERLOADED)}, {"f", "saved"}};
    EXPECT_EQ(run(), "saved");
}

TEST_F(Turn, NoFallbackModelNoAudit) {
    mode("claude");
    for (const std::string keys : {"fallback = \"\"\n", "fallback = \" p \"\n"}) {
        agent("ops", keys);
        script = {};
        script.claude = {{"p", fail("Overloaded")}};
        EXPECT_EQ(run(), fail("Overloaded"));
        EXPECT_EQ(script.calls.size(), 1u);
    }
    // home lasts for the whole test, so this covers both passes of the loop.
    EXPECT_FALSE(std::filesystem::exists(home / "security_audit.jsonl"));
}

TEST_F(Turn, UnknownAgent) {
    EXPECT_EQ(run("ghost"), fail("Agent 'ghost' not found in registry"));
    // The fixture's only agent, ops, has the role specialist, so there is no agent for "default"
    // to stand for. The error keeps the name that was asked for.
    EXPECT_EQ(run("default"), fail("Agent 'default' not found in registry")) << "no main agent";
}

// "default" takes its settings and prompt from the agent whose role is main, here boss, but its
// folder stays agents/default and not agents/boss. Since that folder does not exist here, the
// request carries no working directory.
TEST_F(Turn, DefaultIsTheMainAgentInAgentsDefault) {
    agent("boss", "", "", "main");
    mode("claude");
    script.claude = {{"p", "yes"}};
    EXPECT_EQ(run("default"), "yes");
    ASSERT_EQ(script.claude_requests.size(), 1u);
    EXPECT_EQ(script.claude_requests[0].system_prompt, "# Soul\nI am boss");
    EXPECT_FALSE(script.claude_requests[0].work_dir) << "no agents/default directory";
    EXPECT_FALSE(std::filesystem::exists(home / "agents/boss/.claude")) << "the hook goes to agents/default only";
}

// An agent set to the pooled route takes it, whatever the inference mode, once the process has
// its PTY runtime (published after the gateway's start, so read when the turn runs): through the
// account walk on the agent's model, its session started with the agent's prompt and its open
// tasks sent with the message; a failure there has no fallback model. Without a runtime, or in a
// worktree, the turn runs fresh.
TEST_F(Turn, PooledAgentsTakeTheirSessionOnceTheProcessHasARuntime) {
    runner.prompt.set_shared_task_store(std::make_shared<Tasks>());
    agent("ops", "", "[runtime]\npty_pool_enabled = true\n");
    // In this mode a fresh run shows in calls as "local:", which keeps it apart from a pooled one
    // in every step below.
    mode("local");
    script.local = "from local";
    EXPECT_EQ(run(), "from local") << "no runtime yet";
    EXPECT_EQ(script.calls, std::vector<std::string>{"local:"});

    // Having a runtime is enough to change the route. No session starts in it, because the
    // scripted claude function answers the pooled request.
    runner.pty = std::make_shared<cli_runtime::PtyRuntime>();
    script.calls.clear();
    EXPECT_EQ(run(), "pooled answer");
    EXPECT_EQ(script.calls, std::vector<std::string>{"pooled:p"});
    // A reference into a vector that the next pooled run appends to, so everything read through r
    // has to come before that run.
    const auto& r = script.claude_requests.at(0);
    ASSERT_TRUE(r.pooled);
    EXPECT_NE(r.pooled->session.find("I am ops"), std::string::npos) << r.pooled->session;
    EXPECT_EQ(r.pooled->session.find("Write report"), std::string::npos) << "the tasks change from turn to turn";
    EXPECT_NE(r.pooled->turn.find("1. [high] Write report"), std::string::npos) << r.pooled->turn;
    EXPECT_EQ(r.system_prompt, r.pooled->session + "\n\n---\n\n" + r.pooled->turn) << "the fresh run of an API-key account";
    EXPECT_EQ(r.request_type, ct::RequestType::Cron);
    EXPECT_EQ(r.work_dir, home / "agents/ops");

    script.calls.clear();
    // Overloaded sends a fresh claude run on to model f, as OverloadedFallsBackOnceWithAnAuditLine
    // shows. The single call below therefore shows that the pooled route leaves out that step.
    script.pooled = fail("overloaded", OVERLOADED);
    const auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "overloaded");
    EXPECT_EQ(script.calls, std::vector<std::string>{"pooled:p"}) << "no fallback model, no other route";

    script.calls.clear();
    model::TurnContext in_worktree;
    // The path alone turns the run back to the fresh route, with the runtime and the agent's pool
    // setting still in place.
    in_worktree.worktree_path = home / "worktree";
    EXPECT_EQ(run("ops", nullptr, in_worktree), "from local");
    EXPECT_EQ(script.calls, std::vector<std::string>{"local:"});
}

// Whether a turn takes the pooled route is part of the settings it is handed, read with the rest of
// the agent: an edit of agent.toml after that reading does not change the turn, and shows in the
// turns after the registry's next reading.
TEST_F(Turn, ThePooledRouteIsTheOneTheAgentsSettingsWereReadWith) {
    mode("claude");
    // The fresh answer differs from the default "pooled answer", so the text alone tells which
    // route a turn took.
    script.claude = {{"p", "fresh answer"}};
    runner.pty = std::make_shared<cli_runtime::PtyRuntime>();
    const auto pooled = "[runtime]\npty_pool_enabled = true\n";
    struct Case {
        std::string read_with, then_on_disk, want_now, want_after_the_next_reading;
    };
    // In the first row the settings are read with the pool on, then the table is removed from the
    // file. The turn that already has its settings still gives "pooled answer", while run() scans
    // a new registry and gives "fresh answer". The second row goes the other way.
    const Case cases[] = {
        {pooled, "", "pooled answer", "fresh answer"},
        {"", pooled, "fresh answer", "pooled answer"},
    };
    for (const auto& c : cases) {
        agent("ops", "", c.read_with);
        auto registry = std::make_shared<cr::SharedAgentRegistry>(agent::AgentRegistry(home / "agents"));
        ASSERT_TRUE(registry->registry.scan());
        auto settings = cr::read_turn_settings(*registry, "ops", {}, runner.prompt);
        ASSERT_TRUE(settings);
        // Only the file changes here. The settings were read above and this registry is not
        // scanned again, so the turn below must not notice the edit.
        agent("ops", "", c.then_on_disk);
        // Takes settings that were already read, where run() has them looked up in the registry as
        // part of the turn.
        auto now = rt.block_on(cr::call_claude_for_agent_with_settings(runner, home.path(), "ops", "do it", std::move(*settings),
                                                                       ct::RequestType::Dispatch, {}, deps()));
        EXPECT_EQ(model::text_of(std::move(now)).value_or("<failed>"), c.want_now) << c.read_with;
        EXPECT_EQ(run().value_or("<failed>"), c.want_after_the_next_reading) << c.then_on_disk;
    }
}

// The gateway opens the board after it is ready; a turn that comes first waits for it rather than
// leave the agent's tasks out of its prompt.
TEST_F(Turn, ATurnBeforeTheBoardHasOpenedWaitsForItsTasks) {
    vellomar::core::Milestone opening;
    runner.prompt.set_task_board_opening(opening);
    mode("claude");
    script.claude = {{"p", "ok"}};
    // run() blocks until the turn ends, so it needs a thread of its own while this one opens the
    // board.
    auto turn = std::async(std::launch::async, [&] { return run(); });
    // The scripted route answers at once, so a turn still unfinished after 100 ms is waiting for
    // the board.
    EXPECT_EQ(turn.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The store is set before reach(), which lets the turn go on to read its tasks. In the other
    // order the turn could continue with no store to ask.
    runner.prompt.set_shared_task_store(std::make_shared<Tasks>());
    opening.reach();
    ASSERT_EQ(turn.get(), "ok");
    EXPECT_NE(script.claude_requests.at(0).system_prompt.find("1. [high] Write report"), std::string::npos);
}

// The dispatched turn may write, edit and run commands: its agent's folder goes down with the
// call on every route (the pooled one included), and there the command maker installs its guard:
// where the guard cannot be written, or a settings file switches it off, the turn does not run.
TEST_F(Turn, NoFileGuardNoTurn) {
    // Has two parts: first, that the route table passes the agent's folder down for a fresh and a
    // pooled run; then, with the real call_with_rotation, that a guard which cannot work stops the
    // call before a child is started.
    mode("claude");
    script.claude = {{"p", "ok"}};
    ASSERT_EQ(run(), "ok");
    EXPECT_EQ(script.claude_requests.at(0).agent_dir, home / "agents/ops");
    agent("pooled", "", "[runtime]\npty_pool_enabled = true\n");
    runner.pty = std::make_shared<cli_runtime::PtyRuntime>();
    ASSERT_EQ(run("pooled"), "pooled answer");
    EXPECT_EQ(script.claude_requests.at(1).agent_dir, home / "agents/pooled");

    // The fake claude program writes its log here when it runs, so the absence of the file at the
    // end shows that it was not started by either call.
    env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
    model::CallOptions options;
    options.locate_claude = test::fake_claude();
    const auto call = [&] {
        // Built by hand because this part goes around the route table. The folder is given twice:
        // as the working directory in the last positional field, and below as agent_dir, where the
        // guard belongs.
        cr::RotationRequest request{home.path(), "ops", "do it", "p", "", std::nullopt, home / "agents/ops"};
        request.agent_dir = home / "agents/ops";
        return rt.block_on(cr::call_with_rotation(request, {}, runner, options));
    };
    // With all hooks disabled, a guard could be installed and still not run. The call has to fail
    // for this reason too, and its error names the settings file.
    home.write("agents/ops/.claude/settings.local.json", R"({"disableAllHooks": true})");
    auto off = call();
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().text.starts_with("claude CLI spawn error: agent-file-guard hook: " +
                                             (home / "agents/ops/.claude/settings.local.json").string() + " sets \"disableAllHooks\""))
        << off.error().text;
    // The folder has to go first, because the next write puts a plain file at the same path.
    // Nothing can be created beneath a plain file, whatever rights the test runs with; a read-only
    // folder would not stop root.
    std::filesystem::remove_all(home / "agents/ops/.claude");
    home.write("agents/ops/.claude", "a file where the settings folder goes");
    auto unwritable = call();
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().text.starts_with("claude CLI spawn error: agent-file-guard hook: ")) << unwritable.error().text;
    EXPECT_FALSE(std::filesystem::exists(home / "claude.log")) << "no child was started";
}

// A dispatched turn's answer reaches the turn's end with what its run used and cost, as the
// program reported them, through the account walk and the route table alike.
TEST_F(Turn, ADispatchedTurnsAnswerCarriesItsCostToTheTurnsEnd) {
    mode("claude");
    // The two token counts differ, so a swap of input and output on the way would show in the
    // checks below.
    const nlohmann::json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "done"},
                                   {"total_cost_usd", 0.0421}, {"usage", {{"input_tokens", 1200}, {"output_tokens", 30}}}};
    home.write("stream.jsonl", result.dump() + "\n");
    env.set("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").string());
    model::CallOptions options;
    options.locate_claude = test::fake_claude();
    auto registry = std::make_shared<cr::SharedAgentRegistry>(agent::AgentRegistry(home / "agents"));
    ASSERT_TRUE(registry->registry.scan());
    cr::TurnDeps deps;
    // Puts the real account walk behind the turn, so the figures pass through both layers. options
    // and runner are captured by reference, which holds because block_on returns before they go
    // away.
    deps.claude = [&](cr::RotationRequest r, model::TurnContext c) { return cr::call_with_rotation(std::move(r), std::move(c), runner, options); };
    // Called directly and not through run(), whose text_of would drop the cost and usage that this
    // test is about.
    auto got = rt.block_on(cr::call_claude_for_agent_with_type(runner, home.path(), "ops", "do it", registry, ct::RequestType::Dispatch, {}, deps));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->text, "done");
    EXPECT_EQ(got->cost_usd, 0.0421);
    ASSERT_TRUE(got->usage);
    EXPECT_EQ(got->usage->input_tokens, 1200u);
    EXPECT_EQ(got->usage->output_tokens, 30u);
}

// The same prompt and tasks reach the two routes in different shapes: joined into one system
// prompt for claude, and split into a base prompt and a dynamic part for the direct route.
TEST_F(Turn, PromptTasksHookAndWorkDir) {
    runner.prompt.set_shared_task_store(std::make_shared<Tasks>());
    mode("claude");
    script.claude = {{"p", "ok"}};
    ASSERT_EQ(run(), "ok");
    const auto& req = script.claude_requests.at(0);
    EXPECT_EQ(req.system_prompt,
              "# Soul\nI am ops\n\n---\n\n## Your Task Queue (1 pending)\n1. [high] Write report\n\nUse `tasks_list`, `tasks_claim`, "
              "`tasks_update`, `tasks_complete`, `tasks_block` to manage these, and `activity_post` to report progress without "
              "changing status.");
    EXPECT_EQ(req.work_dir, home / "agents/ops");
    EXPECT_EQ(req.agent_dir, home / "agents/ops");
    EXPECT_EQ(req.request_type, ct::RequestType::Cron);

    agent("ops", "fallback = \"f\"\napi_mode = \"direct\"\n");
    mode("hybrid");
    // Replaces the vector that req refers into, so all checks through req have to come before this
    // line.
    script = {};
    script.direct = {{"p", "d"}};
    ASSERT_EQ(run(), "d");
    ASSERT_EQ(script.direct_prompts.size(), 1u);
    EXPECT_EQ(script.direct_prompts[0].second, "# Soul\nI am ops") << "the base prompt alone";
    ASSERT_TRUE(script.direct_prompts[0].first);
    // The task section starts the dynamic part without the separator line, which appears only
    // where the section is joined to the base prompt.
    EXPECT_TRUE(script.direct_prompts[0].first->starts_with("## Your Task Queue (1 pending)"));
}

TEST(InferenceMode, HybridUnlessATextSaysOtherwise) {
    test::TempHome home;
    struct Case {
        std::string config, want;
    };
    // An empty file, text that does not parse, the key in another table and a value that is no
    // string all give "hybrid". Any string is returned as it stands: "local " keeps its trailing
    // space and is not checked against the known modes.
    const Case cases[] = {{"", "hybrid"},
                          {"not = [toml", "hybrid"},
                          {"[other]\ninference_mode = \"local\"\n", "hybrid"},
                          {"[general]\ninference_mode = 1\n", "hybrid"},
                          {"[general]\ninference_mode = \"local \"\n", "local "},
                          {"[general]\ninference_mode = \"claude\"\n", "claude"}};
    cr::InferenceModeCache cache;
    for (const auto& c : cases) {
        home.write("config.toml", c.config);
        // Makes the next call read the file again; otherwise the first row's value would be
        // returned for all the others.
        cache.reset();
        EXPECT_EQ(cache.get_blocking(home.path()), c.want) << c.config;
    }
    home.write("config.toml", "[general]\ninference_mode = \"local\"\n");
    // No reset since the last row, so its "claude" is still returned although the file now says
    // "local".
    EXPECT_EQ(cache.get_blocking(home.path()), "claude") << "read at most every 300 s";
}

// Without a worktree, ops works in agents/ops, as PromptTasksHookAndWorkDir checks. Here the path
// in the turn's context takes its place.
TEST_F(Turn, WorktreeIsTheWorkingDirectory) {
    mode("claude");
    script.claude = {{"p", "ok"}};
    home.write("wt/README", "");
    auto registry = std::make_shared<cr::SharedAgentRegistry>(agent::AgentRegistry(home / "agents"));
    ASSERT_TRUE(registry->registry.scan());
    model::TurnContext ctx;
    ctx.worktree_path = home / "wt";
    cr::TurnDeps deps;
    deps.claude = [this](cr::RotationRequest r, model::TurnContext) -> boost::asio::awaitable<model::ModelResult> {
        script.claude_requests.push_back(r);
        co_return model::ClaudeReply{.text = "ok"};
    };
    ASSERT_EQ(model::text_of(rt.block_on(cr::call_claude_for_agent_with_type(runner, home.path(), "ops", "x", registry, ct::RequestType::Dispatch, ctx, deps))), "ok");
    EXPECT_EQ(script.claude_requests.at(0).work_dir, home / "wt");
}

// A halt that ends a turn while its route runs ends the turn there: no fallback model, no
// Messages API after the CLI, and what the route gave back as it was stopped is not the answer.
TEST_F(Turn, AStoppedTurnTriesNoOtherRouteAndKeepsNothingItGot) {
    struct Case {
        std::string name, inference_mode, model_keys;
        model::TextResult primary;  // what the `claude` route gives as the stop comes
    };
    // Each row pairs what the route gives with the step that would normally follow. The first
    // would go on to claude:f. In the second the empty fallback leaves no other model, so auto
    // mode would go on to direct:p. The third would simply return its answer.
    const Case cases[] = {
        {"an overload would fall back", "claude", "", fail("overloaded", OVERLOADED)},
        {"a rate limit would go on to the Messages API", "hybrid", "fallback = \"\"\napi_mode = \"auto\"\n", fail("429", RATE_LIMIT)},
        {"an answer as it was stopped", "claude", "", "the late answer"},
    };
    for (const auto& c : cases) {
        agent("ops", c.model_keys);
        mode(c.inference_mode);
        script = {};
        auto registry = std::make_shared<cr::SharedAgentRegistry>(agent::AgentRegistry(home / "agents"));
        ASSERT_TRUE(registry->registry.scan());
        // A new source for each row, because a requested stop cannot be taken back.
        std::stop_source halt;
        model::TurnContext ctx;
        ctx.stop = halt.get_token();
        cr::TurnDeps deps;
        deps.claude = [&](cr::RotationRequest r, model::TurnContext) -> boost::asio::awaitable<model::ModelResult> {
            script.calls.push_back("claude:" + r.model);
            // The stop comes while the route is running, so a check at the start of the turn
            // cannot see it; the turn has to look again once the route has returned.
            halt.request_stop();
            co_return model::uncosted(c.primary);
        };
        // Scripted to succeed, so that a wrong step to this route would turn the result into an
        // answer and fail the checks.
        deps.direct = [&](std::optional<std::string>, std::filesystem::path, std::string, std::string, std::string m, std::string,
                          ct::RequestType) -> boost::asio::awaitable<model::ModelResult> {
            script.calls.push_back("direct:" + m);
            co_return model::ClaudeReply{.text = "from the Messages API"};
        };
        auto got = rt.block_on(cr::call_claude_for_agent_with_type(runner, home.path(), "ops", "do it", registry, ct::RequestType::Dispatch, ctx, deps));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().outcome, model::CallOutcome::Stopped) << c.name;
        EXPECT_EQ(script.calls, std::vector<std::string>{"claude:p"}) << c.name;
    }
}

// The print child of a dispatched turn ends at once on the turn's own stop as on the gateway's.
TEST(TurnStop, EitherStopEndsThePrintChildAtOnce) {
    // One pass for each stop. Both tokens are in place each time and only one is triggered, so
    // each is shown to be enough by itself.
    for (const bool turns_own : {true, false}) {
        test::ScopedEnv env;
        test::TempHome home;
        // The child would sleep for 60 s, so only a stop brings the call back early.
        env.set("FAKE_CLAUDE_SLEEP", "60");
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
        core::Runtime rt{2};
        cr::RunnerContext runner;
        std::stop_source gateway_stop, turn_stop;
        runner.stop = gateway_stop.get_token();
        model::TurnContext ctx;
        ctx.stop = turn_stop.get_token();
        model::CallOptions options;
        options.locate_claude = test::fake_claude();
        // The child runs once its line is in the log: the file is there a moment before the line.
        const auto child_logged = [&] {
            std::error_code ec;
            // On failure file_size returns the largest value of its type and not 0, so a missing
            // file is caught by ec. The call is the left operand of ||, so ec is already set when
            // it is read.
            if (std::filesystem::file_size(home / "claude.log", ec) == 0 || ec) return false;
            const auto text = home.read("claude.log");
            // The final newline marks a complete line, which the JSON parse at the end of the test
            // depends on.
            return !text.empty() && text.back() == '\n';
        };
        // Needs its own thread because block_on holds this one. After 6000 waits of 10 ms, about a
        // minute, it requests the stop anyway, so the test ends even if the child never logs.
        std::thread stopper([&] {
            for (int i = 0; i < 6000 && !child_logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (turns_own ? turn_stop : gateway_stop).request_stop();
        });
        cr::RotationRequest request{home.path(), "ops", "work for a minute", "p", "", std::nullopt, home.path()};
        auto got = rt.block_on(cr::call_with_rotation(request, ctx, runner, options));
        // Joined before the ASSERT below, which returns from the test when it fails; destroying a
        // thread that is still joinable would end the whole process.
        stopper.join();
        ASSERT_FALSE(got) << (turns_own ? "the turn's stop" : "the gateway's stop") << " left the child its minute";
        EXPECT_EQ(got.error().outcome, model::CallOutcome::Stopped);
        const auto run = nlohmann::json::parse(home.read("claude.log"));
        // An ended child keeps its /proc entry until its parent has waited for it, so a missing
        // entry shows that the child was both ended and reaped.
        EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", run.value("pid", 0)))) << "the child still runs";
    }
}

TEST(PendingTasks, OrderAndOverflow) {
    std::vector<cr::TaskRow> rows = {{"l1", "todo", "low", {}}, {"l2", "todo", "low", {}}, {"h", "in_progress", "high", {}},
                                     {"u", "blocked", "urgent", std::string("R")}};
    EXPECT_EQ(*cr::render_pending_tasks(rows),
              "## Your Task Queue (4 pending)\n1. [urgent] u — blocked: R\n2. [high] h [in progress]\n3. [low] l1\n4. [low] l2\n\nUse "
              "`tasks_list`, `tasks_claim`, `tasks_update`, `tasks_complete`, `tasks_block` to manage these, and `activity_post` to "
              "report progress without changing status.");
    rows = {};
    // "High" with a capital is not taken as high: otherwise t6 would come first, but the list
    // starts with t0. The heading counts all 7 rows, five are listed, and the overflow line gives
    // 7 - 5 = 2. Blocked rows without a reason are also accepted.
    for (int i = 0; i < 7; ++i) rows.push_back({"t" + std::to_string(i), "blocked", i == 6 ? "High" : "medium", {}});
    auto text = *cr::render_pending_tasks(rows);
    EXPECT_TRUE(text.starts_with("## Your Task Queue (7 pending)\n1. [medium] t0\n")) << text;
    EXPECT_NE(text.find("5. [medium] t4\n+2 more — call tasks_list to see all\n\n"), std::string::npos) << text;
    // No tasks means no section at all, not a heading that counts 0.
    EXPECT_FALSE(cr::render_pending_tasks({}));
}

TEST(SkillBudget, KeepsWhatFitsAndNamesTheRest) {
    std::vector<std::pair<std::string, std::string>> skills = {{"a", std::string(50, 'x')}, {"big", std::string(200, 'y')}, {"c", "z"}};
    // With its heading, a takes 12 + 50 = 62 bytes and c takes 12 + 1 = 13, together 75 of the
    // 100. big needs 214 and is left out, but the walk goes on past it, so a skill that is too
    // large does not keep out a smaller one behind it.
    auto [blocks, note] = cr::budgeted_legacy_skills(skills, 100);
    EXPECT_EQ(blocks, (std::vector<std::string>{"## Skill: a\n" + std::string(50, 'x'), "## Skill: c\nz"}));
    EXPECT_EQ(note, "## Skills truncated (1)\n[big] omitted to keep system prompt under 100 bytes — narrow the agent's skill set or "
                    "migrate to progressive skill injection (channel_reply path) for relevance-ranked selection.");
}

// An agent in minimal mode gets the shared minimal prompt, with no sender and no pinned task.
TEST(TurnPrompt, MinimalModeIsTheSharedMinimalPrompt) {
    // memory and skills carry marker text that must not appear. Comparing the whole prompt, and
    // not searching it for parts, shows that nothing but the soul and the shared tools text went
    // in.
    agent::LoadedAgent a;
    a.config.agent.name = "mini";
    a.config.prompt.mode = core::PromptMode::Minimal;
    a.soul = "I am mini";
    a.memory = "never inlined";
    a.skills = {{"s", "never inlined"}};
    const auto prompt = cr::build_system_prompt(a, std::nullopt, cr::TurnPromptHooks{});
    EXPECT_EQ(prompt, std::string("I am mini\n\n---\n\n") + std::string(gateway::prompt::ACTIVE_RETRIEVAL_TOOLS));
}

}  // namespace
