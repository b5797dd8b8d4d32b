// The terminal route: the one-shot `claude -p` in a pseudo-terminal (its prompt on standard
// input, never its command line; its environment, failures as spawn errors) and the pooled route of OAuth accounts, one session per
// chat, started with the agent's tool limits and the chat's variables.
#include "cli_runtime/pty_runtime.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "fixture.hpp"
#include "gateway/channel_reply/failure.hpp"

#include <mutex>

using namespace vellomar;
using namespace std::chrono_literals;
namespace reply = gateway::channel_reply;
namespace model = gateway::model;
namespace cl = gateway::runner;

namespace {

// Records what the pool asked to start; starts nothing.
struct SpawnLog {
    std::mutex mu;
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> args;
    std::vector<std::map<std::string, std::string>> envs;
    std::vector<std::string> system_prompts;
    std::vector<std::map<std::string, std::string>> account_envs;
    cli_runtime::Spawner spawner() {
        return [this](const cli_runtime::AgentKey& key) -> cli_runtime::SessionResult<std::shared_ptr<cli_runtime::PtySession>> {
            std::lock_guard lock(mu);
            keys.push_back(key.cache_key());
            system_prompts.push_back(key.system_prompt);
            account_envs.push_back(key.account_env);
            args.push_back(cli_runtime::pooled_session_args(key));
            envs.push_back(cli_runtime::chat_session_env(key));
            auto e = cli_runtime::SessionError::of(cli_runtime::SessionError::Kind::UnknownCli);
            e.text = "no terminal in this test";
            return std::unexpected(std::move(e));
        };
    }
};

class Pty : public test::ReplyFixture {
protected:
    // The runner's PTY runtime over the interactive fake, which logs what it is typed to
    // typed.log; `spawned`, when given, also records what each session is started with.
    std::shared_ptr<cli_runtime::PtyRuntime> tui_runtime(SpawnLog* spawned = nullptr) {
        auto runtime = std::make_shared<cli_runtime::PtyRuntime>();
        runtime->init_with_spawner(home.path(), [this, spawned](const cli_runtime::AgentKey& key) {
            if (spawned) (void)spawned->spawner()(key);
            cli_runtime::SpawnOpts o;
            o.agent_id = key.agent_id;
            o.program = (test::build_dir() / "tests/fakes/claude-tui").string();
            o.env = {{"FAKE_TUI_LOG", (home / "typed.log").string()}, {"CLAUDE_CONFIG_DIR", (home / "claude-config").string()}};
            return cli_runtime::PtySession::spawn(o);
        });
        runner.pty = runtime;
        return runtime;
    }
    // "hi" from agent a1 under the account.
    model::ModelRequest pty_request(std::string system_prompt, model::EnvMap account, std::optional<core::CapabilitiesConfig> caps,
                                    model::TurnContext ctx) {
        return {.agent_dir = home / "agents" / "a1",
                .prompt = "hi",
                .model = "m",
                .system_prompt = std::move(system_prompt),
                .home = home.path(),
                .caps = std::move(caps),
                .account_env = std::move(account),
                .ctx = std::move(ctx),
                .options = options};
    }
    model::TextResult oneshot(std::string prompt, std::string system_prompt = "", model::EnvMap account = {}) {
        auto reply = rt.block_on(model::spawn_claude_cli_pty_with_env(model::ModelRequest{.prompt = std::move(prompt),
                                                                                   .model = "m",
                                                                                   .system_prompt = std::move(system_prompt),
                                                                                   .home = home.path(),
                                                                                   .account_env = std::move(account),
                                                                                   .options = options}));
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::move(reply->text);
    }
};

TEST_F(Pty, OneShotRun) {
    env.set("ANTHROPIC_API_KEY", "sk-gateway");
    env.set("NO_COLOR", "0");
    env.set("CLAUDECODE", "1");
    stream(result("answer"), 1);
    model::TurnContext ctx;
    ctx.turn_id = "t1";
    auto reply = rt.block_on(model::spawn_claude_cli_pty_with_env(model::ModelRequest{
        .prompt = "-rf now", .model = "m", .system_prompt = "sys", .home = home.path(), .ctx = ctx, .options = options}));
    EXPECT_EQ((reply ? reply->text : reply.error().text), "answer") << "the exit status is not examined";
    auto args = argv();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-rf now"), args.end());
    EXPECT_EQ(last_run()["stdin"], "-rf now");
    EXPECT_EQ(args[args.size() - 2], "--system-prompt-file");
    EXPECT_EQ(last_run()["prompt_file"]["text"], "sys");
    EXPECT_TRUE(temp_dir_empty());
    const auto run = last_run();
    const auto& e = run["env"];
    // The environment every route's child gets: no CLAUDECODE, not even an empty one.
    EXPECT_FALSE(e.contains("CLAUDECODE"));
    EXPECT_EQ(e["NO_COLOR"], "1");
    EXPECT_EQ(e["TERM"], "xterm-256color");
    EXPECT_EQ(e["ANTHROPIC_API_KEY"], "sk-gateway");
    EXPECT_EQ(e["VELLOMAR_TURN_ID"], "t1");

    stream(result("x"));
    ASSERT_TRUE(oneshot("p", "", {{"ANTHROPIC_API_KEY", "sk-account"}}));
    EXPECT_EQ(last_run()["env"]["ANTHROPIC_API_KEY"], "sk-account");
    // An account's emptied variable is removed, not passed on empty.
    stream(result("x"));
    ASSERT_TRUE(oneshot("p", "", {{"ANTHROPIC_API_KEY", ""}}));
    EXPECT_FALSE(last_run()["env"].contains("ANTHROPIC_API_KEY"));

    // The cost of a reply with usage is booked once, by the account walk, under the turn's agent;
    // the callback stays quiet.
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    stream(line({{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", "Read"}}}}}}}) +
           result("y", nlohmann::json{{"input_tokens", 4}}));
    int calls = 0;
    auto progress = std::make_shared<const std::function<void(model::ProgressEvent)>>([&](model::ProgressEvent) { ++calls; });
    model::TurnContext turn;
    turn.agent_id = "a1";
    ASSERT_TRUE(rt.block_on(model::call_claude_cli_pty_rotated(model::ModelRequest{
        .prompt = "p", .model = "m", .home = home.path(), .ctx = turn, .options = options, .progress = progress})));
    ASSERT_TRUE(oneshot("p"));
    EXPECT_EQ(calls, 0);
    auto records = runner.telemetry.get()->recent_records(10);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().agent_id, "a1");
    EXPECT_EQ(records->front().request_type, "chat");
}

TEST_F(Pty, FailuresAreSpawnErrorsOrEmptyResponses) {
    stream("\n \n", 3);
    auto empty = oneshot("p", "sys");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text.starts_with("Empty response from claude CLI PTY (exit=0 lines=0")) << empty.error().text;
    EXPECT_NE(empty.error().text.find("stderr_tail=\"\")"), std::string::npos);
    EXPECT_TRUE(temp_dir_empty());

    stream(error_result("credit balance too low"));
    EXPECT_EQ(oneshot("p").error().text, "claude CLI stream error: credit balance too low");

    // Longer than the kernel lets one argument be: it reaches the program whole.
    stream(result("long read"));
    const std::string long_prompt(model::MAX_ARGUMENT_BYTES + 10, 'x');
    EXPECT_EQ(oneshot(long_prompt, "sys").value_or("failed"), "long read");
    EXPECT_EQ(last_run()["stdin"], long_prompt);
    EXPECT_TRUE(temp_dir_empty());

    options.hard_timeout = 300ms;
    stream(result("late") + "#sleep 5\n");
    auto timed_out = oneshot("p", "sys");
    ASSERT_FALSE(timed_out);
    // The invocation's limit, not what was left of it when the read began: stray digits there
    // could read as a status code ("0.271402s" holds a 402).
    EXPECT_EQ(timed_out.error().text, "claude CLI PTY spawn error: read timed out after 0.3s");
    EXPECT_EQ(reply::debug_name(reply::classify_cli_failure(timed_out.error())), "SpawnError");
    EXPECT_TRUE(temp_dir_empty());

    options.locate_claude = test::no_claude();
    EXPECT_EQ(oneshot("p", "sys").error().text, "Claude CLI not found");
}

// A one-shot run holds no blocking-pool thread while its program works: more runs than the pool
// has threads are all running at once, and the gateway's stop ends every one of them.
TEST_F(Pty, OneShotRunsHoldNoPoolThreadAndEndOnTheStop) {
    const int count = static_cast<int>(core::blocking_pool().max_threads()) + 4;
    stream(result("late"));
    env.set("FAKE_CLAUDE_SLEEP", "600");
    std::stop_source stop;
    options.stop = stop.get_token();
    const auto ended = test::run_all_then_stop<model::ModelResult>(rt, home, count, stop, [&](int i) {
        return model::spawn_claude_cli_pty_with_env(
            model::ModelRequest{.prompt = fmt::format("p{}", i), .model = "m", .system_prompt = "sys", .home = home.path(), .options = options});
    });
    test::expect_all_stopped(ended);
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(Pty, PooledRouteKeepsChatsApartAndTokensOutOfLogs) {
    SpawnLog spawned;
    auto runtime = std::make_shared<cli_runtime::PtyRuntime>();
    runtime->init_with_spawner(home.path(), spawned.spawner());
    runner.pty = runtime;
    const std::string token = "sk-ant-oat01-SECRETSECRETSECRET";
    core::CapabilitiesConfig caps;
    caps.denied_tools = {"WebFetch"};
    log::set_filter(*log::Filter::parse("info"));
    log::Capture cap;
    for (std::string chat : {"telegram:1", "telegram:2"}) {
        model::TurnContext ctx;
        ctx.session_id = chat;
        ctx.reply_channel = chat;
        auto out = rt.block_on(model::invoke_pty_branch(pty_request("sys", {{"CLAUDE_CODE_OAUTH_TOKEN", token}}, caps, ctx)));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text.find("SECRET"), std::string::npos) << out.error().text;
    }
    log::set_filter(log::Filter{});
    ASSERT_EQ(spawned.keys.size(), 2u);
    const auto id = *model::account_id_from_env_vars({{"CLAUDE_CODE_OAUTH_TOKEN", token}});
    EXPECT_EQ(spawned.keys[0], "a1:claude:std:" + id + ":m#telegram:1");
    EXPECT_EQ(spawned.keys[1], "a1:claude:std:" + id + ":m#telegram:2");
    EXPECT_EQ(spawned.args[0], (std::vector<std::string>{"--model", "m", "--allowedTools", "mcp__vellomar", "--disallowedTools", "WebFetch"}));
    // The session is the agent: started with the reply's system prompt, under the account the
    // walk chose.
    EXPECT_EQ(spawned.system_prompts[0], "sys");
    EXPECT_EQ(spawned.account_envs[0], (std::map<std::string, std::string>{{"CLAUDE_CODE_OAUTH_TOKEN", token}}));
    EXPECT_EQ(spawned.envs[1], (std::map<std::string, std::string>{{"VELLOMAR_REPLY_CHANNEL", "telegram:2"},
                                                                    {"VELLOMAR_SESSION_ID", "telegram:2"}}));
    EXPECT_TRUE(cap.contains("account_tag=" + reply::account_log_tag(id)));
    for (const auto& l : cap.lines()) EXPECT_EQ(l.find("oat01"), std::string::npos) << l;
    EXPECT_TRUE(runs().empty()) << "no one-shot run for an OAuth account";

    // The default login (an emptied key only) is routed to the pool as "default".
    model::TurnContext ctx;
    (void)rt.block_on(model::invoke_pty_branch(pty_request("", {{"ANTHROPIC_API_KEY", ""}}, std::nullopt, ctx)));
    EXPECT_EQ(spawned.keys.back(), "a1:claude:std:default:m");

    // A run handed no runner has no pool to go to.
    options.runner = nullptr;
    auto none = rt.block_on(model::invoke_pty_branch(pty_request("", {{"CLAUDE_CODE_OAUTH_TOKEN", token}}, std::nullopt, ctx)));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "PTY pool unavailable: no PTY runtime in this process");
    EXPECT_EQ(spawned.keys.size(), 3u);
}

// A pooled session is not started for an agent whose settings file cannot carry the file guard.
TEST_F(Pty, PooledRouteRefusesAnAgentItCannotGuard) {
    SpawnLog spawned;
    auto runtime = std::make_shared<cli_runtime::PtyRuntime>();
    runtime->init_with_spawner(home.path(), spawned.spawner());
    runner.pty = runtime;
    std::filesystem::create_directories(home / "agents/a1/.claude/settings.json");
    auto out = rt.block_on(model::invoke_pty_branch(pty_request("sys", {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}}, std::nullopt, {})));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.starts_with("claude CLI PTY spawn error: agent-file-guard hook: " +
                                             (home / "agents/a1/.claude/settings.json").string() + " is a folder"))
        << out.error().text;
    EXPECT_TRUE(spawned.keys.empty()) << "no session was started";
}

// A live session outlasts the command it was started with: each pooled turn is refused while a
// settings file its agent's program reads switches the guard off, and the session is not typed to.
TEST_F(Pty, PooledTurnIsRefusedWhileASettingsFileSwitchesTheGuardOff) {
    auto runtime = tui_runtime();
    const auto ask = [&] {
        return rt.block_on(model::invoke_pty_branch(pty_request("sys", {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}}, std::nullopt, {})));
    };
    ASSERT_TRUE(ask());
    const auto typed = home.read("typed.log");
    home.write("agents/a1/.claude/settings.local.json", R"({"disableAllHooks": true})");
    auto out = ask();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "claude CLI PTY spawn error: agent-file-guard hook: " + (home / "agents/a1/.claude/settings.local.json").string() +
                                    " sets \"disableAllHooks\", which switches the file guard off (the agent does not run until the "
                                    "file is mended or removed)");
    EXPECT_TRUE(out.error().local);
    EXPECT_EQ(home.read("typed.log"), typed) << "the live session was not typed to";
}

// A live pooled session already holds the conversation: it is typed the new message alone, and
// only a session that has answered nothing yet is given the history.
TEST_F(Pty, PooledSessionIsSentTheHistoryOnce) {
    auto runtime = tui_runtime();
    model::TurnContext ctx;
    ctx.session_id = "telegram:7";
    for (auto [with_history, message] : {std::pair{"<conversation_history>before</conversation_history> first", "first"},
                                         std::pair{"<conversation_history>before first</conversation_history> second", "second"}}) {
        auto out = rt.block_on(model::invoke_pty_branch(
            model::ModelRequest{.agent_dir = home / "agents" / "a1", .prompt = with_history, .model = "m", .home = home.path(),
                                .account_env = {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}}, .ctx = ctx, .options = options},
            message));
        ASSERT_TRUE(out) << out.error().text;
    }
    const auto log = home.read("typed.log");
    EXPECT_NE(log.find("paste:<conversation_history>before</conversation_history> first"), std::string::npos) << log;
    EXPECT_NE(log.find("paste:second\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("before first"), std::string::npos) << log;
    runtime->pool()->shutdown_all();
}

// A pooled session keeps the prompt it started with, so a turn's own context (who writes, what
// is known of this conversation) goes with its message, and the session starts with the lasting
// part alone; the answer comes with what its requests used, priced request by request at the
// ledger's list price, the transcript giving no cost.
TEST_F(Pty, APooledTurnCarriesItsOwnContextAndItsUsage) {
    SpawnLog spawned;
    auto runtime = tui_runtime(&spawned);
    model::TurnContext ctx;
    ctx.session_id = "telegram:-100";
    for (const auto& [sender, message] : {std::pair{"<sender>Ada</sender>", "first"}, std::pair{"<sender>Bob</sender>", "second"}}) {
        auto request = pty_request("AGENT\n\n---\n\n<sender>whoever came first</sender>", {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}},
                                   std::nullopt, ctx);
        request.prompt = message;
        request.pooled_prompt = model::PooledPrompt{"AGENT", std::string(sender) + "\n\n## Key Facts About This User\n- likes tea"};
        auto out = rt.block_on(model::invoke_pty_branch(std::move(request)));
        ASSERT_TRUE(out) << out.error().text;
        const core::TokenUsage used{1000, 500, 0, 20};
        EXPECT_EQ(out->usage, used) << "the last record of the request counts";
        ASSERT_TRUE(out->cost_usd);
        EXPECT_DOUBLE_EQ(*out->cost_usd, static_cast<double>(stores::estimated_cost_millicents(used)) / 100'000.0);
    }
    ASSERT_EQ(spawned.system_prompts.size(), 1u) << "one session for the chat";
    EXPECT_EQ(spawned.system_prompts[0], "AGENT");
    const auto log = home.read("typed.log");
    for (const auto& [sender, message] : {std::pair{"Ada", "first"}, std::pair{"Bob", "second"}})
        EXPECT_NE(log.find(fmt::format("paste:<turn_context>\\nThe context of this message alone (it replaces that of any earlier "
                                       "message):\\n\\n<sender>{}</sender>\\n\\n## Key Facts About This User\\n- likes tea\\n"
                                       "</turn_context>\\n\\n{}\n",
                                       sender, message)),
                  std::string::npos)
            << log;
    runtime->pool()->shutdown_all();
}

// A dispatched turn's session keeps the variables it started with, so turns whose delegation
// variables or reply channel differ (another chain, another cron task's chat) never share one.
TEST_F(Pty, DispatchedTurnsShareASessionOnlyWithTheirOwnVariables) {
    SpawnLog spawned;
    auto runtime = std::make_shared<cli_runtime::PtyRuntime>();
    runtime->init_with_spawner(home.path(), spawned.spawner());
    runner.pty = runtime;
    auto turn = [&](std::string depth, std::optional<std::string> reply_channel) {
        model::TurnContext ctx;
        ctx.delegation_env = std::map<std::string, std::string>{{"VELLOMAR_DELEGATION_DEPTH", depth}, {"VELLOMAR_DELEGATION_ORIGIN", "cron"}};
        ctx.reply_channel = std::move(reply_channel);
        (void)rt.block_on(model::invoke_pty_branch(pty_request("sys", {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}}, std::nullopt, ctx)));
    };
    turn("0", "telegram:5");
    turn("0", "telegram:6");
    turn("1", "telegram:5");
    ASSERT_EQ(spawned.keys.size(), 3u);
    EXPECT_EQ(spawned.keys[0], "a1:claude:std:" + *model::account_id_from_env_vars({{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-x"}}) +
                                   ":m&VELLOMAR_DELEGATION_DEPTH=0;VELLOMAR_DELEGATION_ORIGIN=cron;VELLOMAR_REPLY_CHANNEL=telegram:5;");
    EXPECT_NE(spawned.keys[0], spawned.keys[1]);
    EXPECT_NE(spawned.keys[0], spawned.keys[2]);
    EXPECT_EQ(spawned.envs[2], (std::map<std::string, std::string>{
                                   {"VELLOMAR_DELEGATION_DEPTH", "1"}, {"VELLOMAR_DELEGATION_ORIGIN", "cron"}, {"VELLOMAR_REPLY_CHANNEL", "telegram:5"}}));
}

TEST_F(Pty, RotatedRouteWithoutAccountsRunsOneShotOnce) {
    test::ManualClock clock;
    cl::RunnerContext clocked(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &clocked;
    stream(result("direct"));
    const std::vector<model::ConversationTurn> history = {{"user", "before"}};
    auto out = rt.block_on(model::call_claude_cli_pty_rotated(
        model::ModelRequest{.prompt = "now", .model = "m", .home = home.path(), .options = options, .history = history}));
    EXPECT_EQ(out ? out->text : out.error().text, "direct");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(last_run()["stdin"], model::format_history_as_prompt(history, "now"));
}

}  // namespace
