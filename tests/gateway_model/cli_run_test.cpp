// The fresh reply run and the lightweight call against the fake `claude`: command line,
// environment, the prompt on standard input, every failure text, time limits, progress lines,
// the stream debug log, the cost record, and no temporary file left behind.
#include "fixture.hpp"
#include "core/utf8.hpp"
#include "gateway/channel_reply/failure.hpp"
#include "agent/agent_hook_installer.hpp"

#include <sys/stat.h>

#include "core/blocking_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

using namespace vellomar;
using namespace std::chrono_literals;
namespace reply = gateway::channel_reply;
namespace model = gateway::model;

namespace {

using FreshRun = test::ReplyFixture;

TEST_F(FreshRun, CommandEnvironmentAndPromptOnStandardInput) {
    env.set("CLAUDECODE", "1");
    env.set("ANTHROPIC_API_KEY", "sk-gateway");
    env.set("VELLOMAR_TURN_ID", "inherited");
    home.write("agents/a1/.mcp.json", "{}");
    stream(result("  hello  "));
    model::TurnContext ctx;
    ctx.reply_channel = "telegram:42";
    ctx.session_id = "telegram:42";
    const std::string system_prompt(5000, 's');
    auto reply = fresh("--dangerously-skip-permissions do it", system_prompt, {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", "tok"}},
                       ctx, home / "agents/a1");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, "hello");
    auto run = last_run();
    auto args = argv();
    const std::string prompt_file = args.back();
    const std::vector<std::string> want = {test::fake_claude_path(), "--no-session-persistence",
                                           "--exclude-dynamic-system-prompt-sections", "-p", "--model", "m",
                                           "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                                           "--max-turns", "50", "--mcp-config",
                                           (home / "agents/a1/.mcp.json").string(), "--strict-mcp-config", "--system-prompt-file",
                                           prompt_file};
    EXPECT_EQ(args, want);
    EXPECT_EQ(run["stdin"], "--dangerously-skip-permissions do it");
    EXPECT_EQ(run["prompt_file"]["mode"], "600");
    EXPECT_EQ(run["prompt_file"]["text"], system_prompt);
    EXPECT_TRUE(temp_dir_empty());
    const auto& e = run["env"];
    EXPECT_FALSE(e.contains("CLAUDECODE"));
    EXPECT_FALSE(e.contains("ANTHROPIC_API_KEY")) << "an OAuth account blanks the gateway's key";
    EXPECT_EQ(e["CLAUDE_CODE_OAUTH_TOKEN"], "tok");
    EXPECT_EQ(e["VELLOMAR_REPLY_CHANNEL"], "telegram:42");
    EXPECT_EQ(e["VELLOMAR_SESSION_ID"], "telegram:42");
    EXPECT_EQ(e["VELLOMAR_TURN_ID"], "inherited") << "a value the turn does not carry is left as inherited";
    EXPECT_EQ(run["cwd"], std::filesystem::canonical(home / "agents/a1").string());
    EXPECT_TRUE(std::filesystem::exists(home / "agents/a1/.claude/settings.json")) << "the file-guard hook";

    // No account: the gateway's key; no agent directory: no hook, no MCP arguments.
    stream(result("x"));
    ASSERT_TRUE(fresh("p"));
    EXPECT_EQ(last_run()["env"]["ANTHROPIC_API_KEY"], "sk-gateway");
    EXPECT_EQ(argv().size(), 12u);
}

TEST_F(FreshRun, FailureTexts) {
    struct Case {
        std::string stream;
        int exit_code;
        std::string want_prefix;
        reply::FailureReason reason;
    };
    const Case cases[] = {
        {result("fine"), 1, "claude CLI exit 1 (stream tail: \"fine\") [exit=1 lines=1 events=1", reply::FailureReason::SpawnError},
        {error_result("boom"), 0, "claude CLI stream error: boom", reply::FailureReason::Unknown},
        {line({{"type", "assistant"}, {"error", "authentication_failed"}}), 0, "claude CLI assistant error: authentication_failed",
         reply::FailureReason::AuthFailed},
        {result("   ") + "\n", 0, "Empty response from claude CLI (exit=0 lines=1 events=1", reply::FailureReason::EmptyResponse},
        {"#stderr --dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n", 1,
         "claude CLI exit 1 (", reply::FailureReason::RefusedAsRoot},
        {"\xff\xfe\n", 0, "claude CLI read error: ", reply::FailureReason::SpawnError},
    };
    for (const auto& c : cases) {
        stream(c.stream, c.exit_code);
        auto reply = fresh("p", "sys");
        ASSERT_FALSE(reply) << c.stream;
        EXPECT_TRUE(reply.error().text.starts_with(c.want_prefix)) << reply.error().text;
        EXPECT_EQ(reply::debug_name(reply::classify_cli_failure(reply.error())), reply::debug_name(c.reason)) << reply.error().text;
        EXPECT_TRUE(temp_dir_empty()) << "after " << reply.error().text;
    }
    // Much multi-byte standard error: a valid tail, of which the diagnostics show 400 characters.
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "é";
    stream("#stderr " + wide + "\n", 2);
    auto noisy = fresh("p");
    ASSERT_FALSE(noisy);
    EXPECT_TRUE(core::is_valid_utf8(noisy.error().text));
    const auto tail_at = noisy.error().text.find("stderr_tail=\"");
    ASSERT_NE(tail_at, std::string::npos);
    EXPECT_EQ(core::utf8::count_chars(noisy.error().text.substr(tail_at + 13)), 400u + 2) << "400 characters, the quote and the parenthesis";
    // The stderr suffix is exactly the trimmed text.
    stream("#stderr   word   \n" + error_result("boom"));
    EXPECT_EQ(fresh("p").error().text, "claude CLI stream error: boom | stderr: word");

    options.locate_claude = test::no_claude();
    auto missing = fresh("p", "sys", {}, {}, home / "agents/a2");
    EXPECT_EQ(missing.error().text, "Claude CLI not found");
    EXPECT_FALSE(std::filesystem::exists(home / "agents/a2")) << "no hook installed";
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(FreshRun, UnsafeStepsFailTheAttemptInsteadOfRunning) {
    stream(result("x"));
    // The hook cannot be written: the run does not go ahead unguarded.
    home.write("agents/a1/.claude", "a file where the directory should be");
    auto guarded = fresh("p", "", {}, {}, home / "agents/a1");
    ASSERT_FALSE(guarded);
    EXPECT_TRUE(guarded.error().text.starts_with("claude CLI spawn error: agent-file-guard hook: ")) << guarded.error().text;
    // No private file for the system prompt: it is never put on the command line instead.
    options.temp_dir = home / "missing";
    auto no_file = fresh("p", "secret rules");
    ASSERT_FALSE(no_file);
    EXPECT_TRUE(no_file.error().text.starts_with("claude CLI spawn error: system prompt file: ")) << no_file.error().text;
    EXPECT_TRUE(runs().empty()) << "no child was started";
}

// A settings file the guard cannot be added to fails the run closed: the guard's error names the
// file, no child starts, and the file is left as the user had it. A FIFO is refused without
// waiting for a writer.
TEST_F(FreshRun, ASettingsFileTheGuardCannotUseRefusesTheRun) {
    const auto dir = home / "agents/a1/.claude";
    const auto path = dir / "settings.json";
    home.write("elsewhere.json", "{}");
    struct Case {
        std::string_view what;
        std::function<void()> make;
        std::string_view reason;
    };
    const Case cases[] = {
        {"a byte that is not UTF-8", [&] { home.write("agents/a1/.claude/settings.json", "{\"a\": \"\xff\"}"); }, " is not valid UTF-8 text"},
        {"invalid JSON", [&] { home.write("agents/a1/.claude/settings.json", "{ not json"); }, " is not valid JSON: "},
        {"not an object", [&] { home.write("agents/a1/.claude/settings.json", "[1,2]"); }, " is not a JSON object"},
        {"a folder", [&] { std::filesystem::create_directories(path); }, " is a folder, not a file"},
        {"a link", [&] { std::filesystem::create_symlink(home / "elsewhere.json", path); }, " is a symbolic link, not a file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, " is not a regular file"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        c.make();
        stream(result("unguarded"));
        auto run = fresh("write SOUL.md", "", {}, {}, home / "agents/a1");
        ASSERT_FALSE(run) << c.what;
        const std::string want = "claude CLI spawn error: agent-file-guard hook: " + path.string() + std::string(c.reason);
        EXPECT_TRUE(run.error().text.starts_with(want)) << c.what << ": " << run.error().text;
        EXPECT_TRUE(runs().empty()) << c.what << ": no child was started";
        EXPECT_FALSE(agent::agent_settings_problem(home / "agents/a1").value_or("").empty()) << c.what << ": the doctor's reading agrees";
    }
    EXPECT_EQ(home.read("elsewhere.json"), "{}") << "what a link points at is never written";
}

TEST_F(FreshRun, TimeLimitsAndStillWorking) {
    options.hard_timeout = 1500ms;
    options.silence_interval = 300ms;
    stream(result("partial answer") + "#sleep 5\n");
    std::mutex mu;
    std::vector<model::ProgressEvent> seen;
    auto progress = std::make_shared<const std::function<void(model::ProgressEvent)>>([&](model::ProgressEvent e) {
        std::lock_guard lock(mu);
        seen.push_back(e);
    });
    auto partial = fresh("p", "", {}, {}, std::nullopt, progress);
    ASSERT_TRUE(partial) << partial.error().text;
    EXPECT_EQ(*partial, "partial answer");
    {
        std::lock_guard lock(mu);
        EXPECT_GE(seen.size(), 2u) << "about one per 300 ms of silence";
        for (const auto& e : seen) EXPECT_EQ(e.kind, model::ProgressEvent::Kind::StillWorking);
    }

    stream("#sleep 5\n");
    auto silent = fresh("p");
    EXPECT_EQ(silent.error().text, "claude CLI hard timeout (1.5s, no output)");
    EXPECT_EQ(reply::debug_name(reply::classify_cli_failure(silent.error())), "Timeout");

    // A line every 50 ms keeps the silence timer from firing; it is long enough that a sanitized
    // fake's start on a loaded machine is no silence either.
    options.hard_timeout = 60s;
    options.silence_interval = 10s;
    std::string chatty;
    for (int i = 0; i < 8; ++i) chatty += "{\"type\":\"system\"}\n#sleep 0.05\n";
    stream(chatty + result("done"));
    seen.clear();
    ASSERT_TRUE(fresh("p", "", {}, {}, std::nullopt, progress));
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
}

// A running child holds no blocking-pool thread: more runs than the pool has threads are all
// running at once, and a stop ends every one of them.
TEST_F(FreshRun, MoreRunsAtOnceThanThePoolHasThreads) {
    const int count = static_cast<int>(core::blocking_pool().max_threads()) + 4;
    stream(result("late"));
    env.set("FAKE_CLAUDE_SLEEP", "600");
    std::stop_source stop;
    options.stop = stop.get_token();
    const auto ended = test::run_all_then_stop<model::ModelResult>(rt, home, count, stop, [&](int i) {
        return model::spawn_claude_cli_with_env(
            model::ModelRequest{.prompt = fmt::format("p{}", i), .model = "m", .home = home.path(), .options = options});
    });
    test::expect_all_stopped(ended);
}

TEST_F(FreshRun, StreamDebugLogAndCostRecord) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    const std::string body = "\n{\"type\":\"system\"}\n" + result("r", nlohmann::json{{"input_tokens", 10}, {"output_tokens", 3}});
    stream(body);
    env.set("VELLOMAR_STREAM_DEBUG", "yes");
    model::TurnContext ctx;
    ctx.agent_id = "a1";
    // Booked by the account walk, once, under the turn's agent and the route's row.
    ASSERT_TRUE(rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{.prompt = "p", .model = "m", .home = home.path(), .ctx = ctx, .options = options})));
    EXPECT_FALSE(std::filesystem::exists(home / "claude_stream.log"));
    env.set("VELLOMAR_STREAM_DEBUG", "1");
    ASSERT_TRUE(fresh("p"));
    EXPECT_EQ(home.read("claude_stream.log"), body.substr(1)) << "counted lines only, in order";
    struct stat st{};
    ASSERT_EQ(::stat((home / "claude_stream.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto records = runner.telemetry.get()->recent_records(10);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u) << "only the run inside a turn with an agent id";
    EXPECT_EQ(records->front().agent_id, "a1");
    EXPECT_EQ(records->front().model, "m");
    EXPECT_EQ(records->front().request_type, "chat");
    EXPECT_EQ(records->front().route, "chat_reply");
}

// A run the service billed is booked even when it gave no answer: the program's empty answer
// (it asked the model again: two requests) and a run cut at its turn limit, each once, with the
// program's total_cost_usd; a failure that cost nothing leaves no row.
TEST_F(FreshRun, FailedRunsThatWereBilledAreBookedOnce) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    home.write("config.toml", "[[accounts]]\nid = \"work\"\napi_key = \"sk-work\"\n");
    model::TurnContext ctx;
    ctx.agent_id = "a1";
    const nlohmann::json usage = {{"input_tokens", 2400}, {"output_tokens", 48}};
    struct Case {
        std::string stream;
        model::CallOutcome outcome;
        std::optional<double> booked_usd;
    };
    const Case cases[] = {
        {line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", ""}, {"total_cost_usd", 0.0996}, {"usage", usage}}),
         model::CallOutcome::EmptyResponse, 0.0996},
        {line({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}, {"total_cost_usd", 0.25}, {"usage", usage}}),
         model::CallOutcome::MaxTurns, 0.25},
        {line({{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", "API Error: 529 Overloaded"},
               {"api_error_status", 529}, {"total_cost_usd", 0}}),
         model::CallOutcome::Overloaded, std::nullopt},
    };
    std::size_t rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(agent::debug_name(c.outcome));
        stream(c.stream);
        auto reply = rt.block_on(model::call_claude_cli_rotated(
            model::ModelRequest{.prompt = "p", .model = "m", .home = home.path(), .ctx = ctx, .options = options}));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().outcome, c.outcome) << reply.error().text;
        EXPECT_FALSE(reply.error().cost_usd) << "booked here: no caller books it again";
        auto records = runner.telemetry.get()->recent_records(10);
        ASSERT_TRUE(records);
        if (c.booked_usd) ++rows;
        ASSERT_EQ(records->size(), rows);
        if (!c.booked_usd) continue;
        const auto& row = records->front();
        EXPECT_EQ(row.agent_id, "a1");
        EXPECT_EQ(row.account_id, "work");
        EXPECT_EQ(row.route, "chat_reply");
        EXPECT_EQ(row.cost_millicents, stores::millicents_from_usd(*c.booked_usd));
        EXPECT_EQ(row.input_tokens, 2400u);
    }
}

// A turn stopped after the model had answered one of its requests was paid for that request: it
// is booked once, under the account, at the ledger's price of the usage the stream reported.
TEST_F(FreshRun, AStoppedTurnsPaidRequestIsBookedOnce) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    home.write("config.toml", "[[accounts]]\nid = \"work\"\napi_key = \"sk-work\"\n");
    model::TurnContext ctx;
    ctx.agent_id = "a1";
    const core::TokenUsage used{2400, 0, 0, 48};
    stream(line({{"type", "assistant"},
                 {"message",
                  {{"id", "msg_1"},
                   {"usage", {{"input_tokens", 2400}, {"output_tokens", 48}}},
                   {"content", {{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "sleep 600"}}}}}}}}}) +
           "#sleep 30\n");
    std::stop_source stop;
    options.stop = stop.get_token();
    // The tool's line is shown once the stream has said it: the turn is stopped then.
    agent::ProgressCallback progress = std::make_shared<const std::function<void(agent::ProgressEvent)>>([&stop](agent::ProgressEvent) { stop.request_stop(); });
    auto reply = rt.block_on(model::call_claude_cli_rotated(
        model::ModelRequest{.prompt = "p", .model = "m", .home = home.path(), .ctx = ctx, .options = options, .progress = progress}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outcome, model::CallOutcome::Stopped) << reply.error().text;
    EXPECT_FALSE(reply.error().cost_usd) << "booked here: no caller books it again";
    auto records = runner.telemetry.get()->recent_records(10);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().account_id, "work");
    EXPECT_EQ(records->front().input_tokens, 2400u);
    EXPECT_EQ(records->front().cost_millicents, stores::estimated_cost_millicents(used));
}

TEST_F(FreshRun, Lightweight) {
    env.set("CLAUDECODE", "1");
    stream(line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "A"}}}}}}}) + result("\n B \n") +
           result("") + "#stderr noise\n");
    auto answer = lightweight("--tools x");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "\n B \n") << "untrimmed";
    const std::vector<std::string> want = {test::fake_claude_path(), "--no-session-persistence", "--effort", "medium", "-p",
                                           "--model", "claude-haiku-4-5", "--output-format", "stream-json", "--verbose",
                                           "--tools", "", "--max-turns", "1", "--system-prompt", ""};
    EXPECT_EQ(argv(), want);
    EXPECT_EQ(last_run()["stdin"], "--tools x");
    EXPECT_FALSE(last_run()["env"].contains("CLAUDECODE"));
    EXPECT_FALSE(last_run()["env"].contains("ANTHROPIC_API_KEY"));
    // A question in a room of its own, thinking off: no folder's CLAUDE.md is read into it.
    EXPECT_EQ(last_run()["env"].value("MAX_THINKING_TOKENS", ""), "0");
    const std::filesystem::path room = last_run()["cwd"].get<std::string>();
    EXPECT_NE(room, std::filesystem::current_path());
    EXPECT_TRUE(room.filename().string().starts_with("vellomar-job-")) << room;
    EXPECT_FALSE(std::filesystem::exists(room)) << "the scratch folder goes with the run";

    struct Case {
        std::string stream;
        int exit_code;
        std::optional<std::string> answer;
        std::string error;
    };
    const Case cases[] = {
        {result("kept"), 1, "kept", ""},
        {"{\"type\":\"system\"}\n", 1, std::nullopt, "claude CLI exited with exit status: 1"},
        {"", 0, std::nullopt, "Empty response from lightweight CLI call"},
        {error_result("overloaded"), 0, std::nullopt, "claude CLI stream error: overloaded"},
        // Its failures never carry standard error, which a reply's do.
        {error_result("overloaded") + "#stderr noise\n", 1, std::nullopt, "claude CLI stream error: overloaded"},
        {"   \n" + result("  "), 0, "  ", ""},
    };
    for (const auto& c : cases) {
        stream(c.stream, c.exit_code);
        auto got = lightweight("p");
        if (c.answer) EXPECT_EQ(got.value_or("<error>"), *c.answer);
        else EXPECT_EQ(got.error().text, c.error);
    }
}

// A background question runs on the user's accounts as a reply does: the key of an
// `[[accounts]]` entry (what the Accounts page adds) reaches the child, and the run is booked
// under the account, though the gateway has no key of its own.
TEST_F(FreshRun, LightweightRunsOnTheAccountOfTheAccountsList) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    env.unset("ANTHROPIC_API_KEY");
    home.write("config.toml", "[[accounts]]\nid = \"work\"\nanthropic_api_key = \"sk-ant-accounts-page\"\n");
    stream(result("facts", nlohmann::json{{"input_tokens", 10}, {"output_tokens", 3}}));
    options.agent_id = "a1";
    auto answer = lightweight("p");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(last_run()["env"]["ANTHROPIC_API_KEY"], "sk-ant-accounts-page");
    auto records = runner.telemetry.get()->recent_records(10);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().account_id, "work");
    EXPECT_EQ(records->front().route, "lightweight");
}

}  // namespace
