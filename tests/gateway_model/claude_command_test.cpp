// The print-mode child of a turn against the fake `claude`: its exact command line and
// environment, the prompt on standard input, the prompt file's life, and reading the stream.
#include "agent/claude_fake.hpp"
#include "agent/prompt_file.hpp"
#include "fixture.hpp"
#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "gateway/runner/claude_runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

using namespace vellomar;
using namespace std::chrono_literals;
namespace cr = gateway::runner;
namespace model = vellomar::gateway::model;

namespace {

std::vector<std::string> strings(const nlohmann::json& j) { return j.get<std::vector<std::string>>(); }

class ClaudeCommand : public ::testing::Test {
protected:
    ClaudeCommand() {
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
        options.locate_claude = test::fake_claude();
        options.temp_dir = home.path();
    }
    std::expected<model::ClaudeReply, model::ModelError> run(const std::string& stream, int exit_code = 0, const model::EnvMap& vars = {}) {
        home.write("stream.jsonl", stream);
        env.set("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").string());
        env.set("FAKE_CLAUDE_EXIT", std::to_string(exit_code));
        return rt.block_on(model::call_claude_with_env(turn("hello", "m", "", vars)));
    }
    // A dispatched turn's request under these options.
    model::ModelRequest turn(std::string prompt, std::string model = "m", std::string system_prompt = "", model::EnvMap account = {},
                          model::TurnContext ctx = {}, std::optional<std::filesystem::path> work_dir = std::nullopt) const {
        return {.prompt = std::move(prompt), .model = std::move(model), .system_prompt = std::move(system_prompt), .home = home.path(),
                .account_env = std::move(account), .ctx = std::move(ctx), .options = options, .route = agent::ClaudeRoute::Dispatcher,
                .work_dir = std::move(work_dir)};
    }
    nlohmann::json last_run() const {
        std::istringstream in(home.read("claude.log"));
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return nlohmann::json::parse(last);
    }

    test::ScopedEnv env;
    test::TempHome home;
    core::Runtime rt{1};
    model::CallOptions options;
};

TEST_F(ClaudeCommand, ArgumentsAndEnvironmentOfATurn) {
    env.set("CLAUDECODE", "1");
    env.set("ANTHROPIC_API_KEY", "sk-gateway");
    model::TurnContext ctx;
    ctx.delegation_env = std::map<std::string, std::string>{{"VELLOMAR_DELEGATION_DEPTH", "2"}};
    ctx.reply_channel = "telegram:42";
    ctx.turn_id = "turn-1";
    auto reply = rt.block_on(model::call_claude_with_env(turn("--dangerously-skip-permissions do it", "claude-x", "You are \"A\".\nLine two",
                                                           {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", "tok"}}, ctx, home.path())));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->text, "ok");
    auto run = last_run();
    auto argv = strings(run["argv"]);
    ASSERT_GE(argv.size(), 2u);
    const auto prompt_path = argv.back();
    std::vector<std::string> want = {test::fake_claude_path(), "--no-session-persistence", "-p", "--model", "claude-x",
                                     "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--allowedTools",
                                     "mcp__vellomar__*,WebSearch,WebFetch,Read,Write,Edit,Glob,Grep,Bash,TodoWrite",
                                     "--max-turns", "50", "--system-prompt-file", prompt_path};
    EXPECT_EQ(argv, want);
    // The prompt came on standard input, where it cannot be taken for an option.
    EXPECT_EQ(run["stdin"], "--dangerously-skip-permissions do it");
    EXPECT_EQ(run["prompt_file"]["mode"], "600");
    EXPECT_EQ(run["prompt_file"]["text"], "You are \"A\".\nLine two");
    EXPECT_FALSE(std::filesystem::exists(prompt_path)) << "removed once the run is over";
    const auto& child_env = run["env"];
    EXPECT_FALSE(child_env.contains("CLAUDECODE"));
    EXPECT_FALSE(child_env.contains("ANTHROPIC_API_KEY"));
    EXPECT_EQ(child_env["CLAUDE_CODE_OAUTH_TOKEN"], "tok");
    EXPECT_EQ(child_env["VELLOMAR_DELEGATION_DEPTH"], "2");
    EXPECT_EQ(child_env["VELLOMAR_REPLY_CHANNEL"], "telegram:42");
    EXPECT_EQ(child_env["VELLOMAR_TURN_ID"], "turn-1");
    EXPECT_FALSE(child_env.contains("VELLOMAR_SESSION_ID"));
    EXPECT_EQ(run["cwd"], std::filesystem::canonical(home.path()).string());
}

TEST_F(ClaudeCommand, OptionalArguments) {
    struct Case {
        bool bare;
        bool computer_use;
        std::vector<std::string> denied;
        std::string system_prompt;
        std::vector<std::string> want_tail;  // after "--max-turns" "50"
        bool want_bare;
    };
    const Case cases[] = {
        {false, true, {}, "", {}, false},
        {true, false, {"WebFetch", "Bash"}, "", {"--disallowedTools", "Bash,WebFetch"}, true},
        {false, false, {}, "", {}, false},
    };
    for (const auto& c : cases) {
        core::CapabilitiesConfig caps;
        caps.computer_use = c.computer_use;
        caps.denied_tools = c.denied;
        model::TurnContext ctx;
        ctx.bare_mode = c.bare;
        auto request = turn("p", "m", c.system_prompt, {}, ctx);
        request.caps = caps;
        auto prepared = model::prepare_print_command(request);
        ASSERT_TRUE(prepared) << prepared.error().text;
        const auto& args = prepared->command.args;
        EXPECT_EQ(args.front() == "--bare", c.want_bare);
        auto at = std::find(args.begin(), args.end(), "--max-turns");
        ASSERT_NE(at, args.end());
        EXPECT_EQ(std::vector<std::string>(at + 2, args.end()), c.want_tail);
        EXPECT_FALSE(prepared->made.prompt_file.has_value());
    }
}

TEST_F(ClaudeCommand, WithoutAPromptFileTheRunFailsRatherThanShowTheSystemPrompt) {
    options.temp_dir = home / "missing-dir";
    auto reply = rt.block_on(model::call_claude_with_env(turn("hi", "m", "secret rules")));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text.starts_with("claude CLI spawn error: system prompt file: ")) << reply.error().text;
    EXPECT_FALSE(std::filesystem::exists(home / "claude.log")) << "no child was started";
}

TEST_F(ClaudeCommand, PromptFileLivesWithItsOwner) {
    std::filesystem::path path;
    {
        auto prepared = model::prepare_print_command(turn("p", "m", "sys"));
        ASSERT_TRUE(prepared && prepared->made.prompt_file);
        path = prepared->made.prompt_file->path();
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(path.filename().string().starts_with(fmt::format("vellomar-prompt-{}-", ::getpid()))) << path;
}

// What a killed run left is told by the owner's id in its name: a start removes the files of
// processes that are gone, and nothing else that merely looks like one.
TEST_F(ClaudeCommand, TheSweepRemovesOnlyThePromptFilesOfDeadRuns) {
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const auto dir = home.path() / "tmp";
    std::filesystem::create_directories(dir);
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {fmt::format("vellomar-prompt-{}-a1B2c3", gone), true},
        {fmt::format("vellomar-prompt-{}-a1B2c3", ::getpid()), false},
        {"vellomar-prompt-a1B2c3", false},  // an earlier release's: its owner cannot be told
        {fmt::format("vellomar-prompt-{}-a1B2", gone), false},
        {fmt::format("vellomar-prompt-x{}-a1B2c3", gone), false},
        {fmt::format("other-{}-a1B2c3", gone), false},
    };
    for (const auto& c : cases) home.write("tmp/" + c.name, "soul");
    const auto folder = dir / fmt::format("vellomar-prompt-{}-zzzzzz", gone);
    std::filesystem::create_directories(folder);
    agent::remove_dead_runs_prompt_files(dir);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::exists(folder)) << "only regular files are removed";
}

std::string assistant_texts(std::vector<std::string> texts, std::optional<nlohmann::json> usage = std::nullopt) {
    nlohmann::json content = nlohmann::json::array();
    for (auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
    nlohmann::json message = {{"content", content}};
    if (usage) message["usage"] = *usage;
    return nlohmann::json({{"type", "assistant"}, {"message", message}}).dump() + "\n";
}
std::string result_line(nlohmann::json fields) {
    fields["type"] = "result";
    return fields.dump() + "\n";
}

TEST_F(ClaudeCommand, ReadsTheStream) {
    const nlohmann::json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 2}};
    struct Case {
        std::string stream;
        int exit_code;
        std::expected<std::string, std::string> want;
    };
    const Case cases[] = {
        {assistant_texts({"Hello"}) + result_line({{"result", "Hello world"}, {"usage", usage}}), 0, "Hello world"},
        {assistant_texts({"x"}) + assistant_texts({"a", "b"}), 0, "b"},
        {assistant_texts({"x"}) + "not json\n\n   \n" + result_line({{"result", ""}}), 0, "x"},
        {assistant_texts({"x"}) + result_line({{"is_error", true}}), 0, std::unexpected("claude CLI stream error: Unknown stream-json error")},
        {assistant_texts({"x"}) + result_line({{"is_error", true}, {"result", "Rate limit reached"}}), 0,
         std::unexpected("claude CLI stream error: Rate limit reached")},
        {nlohmann::json({{"type", "assistant"}, {"error", "overloaded"}}).dump() + "\n" + assistant_texts({"late"}), 0,
         std::unexpected("claude CLI assistant error: overloaded")},
        {assistant_texts({"partial"}), 1, std::unexpected("claude CLI exit 1 (stream tail: \"partial\") [exit=1 lines=1 events=1 assistant=1 text_blocks=1 ")},
        {assistant_texts({std::string(130, 'z') + "\"\n"}), 1, std::unexpected("claude CLI exit 1 (stream tail: \"" + std::string(120, 'z') + "\") [")},
        // A turn's words exactly; the stream's diagnostics go to the log.
        {assistant_texts({"  \n "}), 0, std::unexpected("Empty response from claude CLI")},
        {std::string("\xff\xfe\n") + assistant_texts({"x"}), 0, std::unexpected("claude CLI read error: stream did not contain valid UTF-8")},
    };
    for (const auto& c : cases) {
        auto got = run(c.stream, c.exit_code);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().text << "\n" << c.stream;
            EXPECT_EQ(got->text, *c.want);
        } else {
            ASSERT_FALSE(got) << c.stream;
            EXPECT_TRUE(got.error().text.starts_with(c.want.error())) << got.error().text;
            if (c.want.error() == "Empty response from claude CLI") EXPECT_EQ(got.error().text, c.want.error());
        }
    }
}

TEST_F(ClaudeCommand, UsageFromTheStream) {
    auto got = run(assistant_texts({"a"}, nlohmann::json{{"output_tokens", 3}}) + assistant_texts({"b"}, nlohmann::json{{"input_tokens", 7}}));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->usage) << "a usage without input_tokens is no usage; the next one is taken";
    EXPECT_EQ(got->usage->input_tokens, 7u);
    got = run(assistant_texts({"a"}) + result_line({{"result", "r"}, {"usage", {{"input_tokens", 4}, {"output_tokens", 2}}}}));
    ASSERT_TRUE(got && got->usage);
    EXPECT_EQ(*got->usage, (model::TokenUsage{4, 0, 0, 2}));
}

TEST_F(ClaudeCommand, HardTimeoutCountsCharacters) {
    // Long enough for the fake to start and write its first line on a busy machine.
    options.hard_timeout = 1500ms;
    auto got = run(assistant_texts({"日本語"}) + "#sleep 20\n" + result_line({{"result", "never"}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "claude CLI hard timeout (1.5s, partial output: 3 chars)");
    // Nothing gathered is counted the same way.
    got = run("#sleep 20\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "claude CLI hard timeout (1.5s, partial output: 0 chars)");
}

TEST_F(ClaudeCommand, ChildThatWillNotExitIsBounded) {
    options.exit_wait_after_output = 200ms;
    auto got = run(assistant_texts({"x"}) + "#close\n#sleep 20\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "wait error: claude CLI did not exit within 0.2s after its output ended");
    auto answered = run(result_line({{"result", "done"}}) + "#close\n#sleep 20\n");
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(answered->text, "done");
}

// A dispatched turn's child holds no blocking-pool thread while it runs: more runs than the pool
// has threads all start, and the gateway's stop ends every one of them as stopped.
TEST_F(ClaudeCommand, RunsHoldNoPoolThreadAndEndOnTheStop) {
    const int count = static_cast<int>(core::blocking_pool().max_threads()) + 4;
    home.write("stream.jsonl", result_line({{"result", "late"}}));
    env.set("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").string());
    env.set("FAKE_CLAUDE_SLEEP", "600");
    std::stop_source stop;
    options.stop = stop.get_token();
    const auto ended = test::run_all_then_stop<std::expected<model::ClaudeReply, model::ModelError>>(rt, home, count, stop, [&](int i) {
        return model::call_claude_with_env(turn(fmt::format("p{}", i)));
    });
    for (const auto& r : ended) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outcome, model::CallOutcome::Stopped) << r.error().text;
    }
}

TEST_F(ClaudeCommand, ClaudeNotFound) {
    options.locate_claude = test::no_claude();
    auto got = run(result_line({{"result", "x"}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Claude CLI not found");
    EXPECT_EQ(got.error().outcome, model::CallOutcome::BinaryMissing);
}

}  // namespace
