// The terminal routes of a reply with the real `claude`: the pooled interactive session of an
// OAuth account is the agent (its own system prompt at the model, no chat text on any command
// line), its chat's stop ends the turn with nothing sent and leaves the session ready for the
// next message, and the service's errors come back as the outcomes print mode gives them; the
// one-shot run of an API-key account keeps the conversation off its command line too. The real
// program runs as root here without IS_SANDBOX for the pooled session (it never skips
// permissions); the one-shot run sets it, as claude_env says.
#include "real_claude/real_claude.hpp"

#include "cli_runtime/pty_runtime.hpp"
#include "core/runtime.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/model_context.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vellomar::test::real {
namespace {

using namespace std::chrono_literals;
namespace model = gateway::model;

// Where the fake holds a request until the test lets it go (a model slow to answer).
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool ended = false;
    int waiting = 0;

    std::function<void(const SeenRequest&)> hold() {
        return [this](const SeenRequest&) {
            std::unique_lock lock(mu);
            ++waiting;
            cv.notify_all();
            // Bounded only so a failed test cannot keep the fake's connection for ever.
            cv.wait_for(lock, 300s, [this] { return open; });
        };
    }
    // True once a request waits here; false when the call ended without one.
    bool wait_for_request() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 300s, [this] { return waiting > 0 || ended; });
        return waiting > 0;
    }
    void call_ended() {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

StreamScript held(StreamScript script, Gate& gate) {
    script.before_answer = gate.hold();
    return script;
}

// A model call on a thread of its own: once its request waits at the gate, `meanwhile` runs; then
// the gate opens and the call is awaited (with `stop_first`, awaited first: its own stop ends it).
// A call that ends without a request fails the test.
std::optional<gateway::model::TextResult> while_held(Gate& gate, std::function<gateway::model::TextResult()> call,
                                                     std::function<void()> meanwhile, bool stop_first = false) {
    std::optional<gateway::model::TextResult> result;
    std::thread turn([&] {
        result = call();
        gate.call_ended();
    });
    const bool held_there = gate.wait_for_request();
    // A look that throws must not leave the call's thread unjoined (that ends the whole run).
    try {
        if (held_there) meanwhile();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "while the request was held: " << e.what();
    }
    if (!stop_first) gate.release();
    turn.join();
    gate.release();
    if (!held_there) ADD_FAILURE() << "no request came: " << (result && !*result ? result->error().text : "");
    return result;
}

constexpr std::string_view SOUL = "You are Ada, who answers for the pooled-session test. SOUL-OF-ADA";

class RealPooledSession : public ::testing::Test {
protected:
    RealPooledSession() {
        // A user who has run `claude` once; the agent's folder is new to it (the trust dialog).
        home_.write(".claude.json", R"({"hasCompletedOnboarding": true})");
        std::filesystem::create_directories(home_ / "agents/ada");
        cli_runtime::SpawnerSettings s;
        s.program = real_claude().string();
        s.boot_timeout = 240s;
        s.account_env = [url = model_fake().base_url()](const cli_runtime::AgentKey&) {
            return std::map<std::string, std::string>{{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-real-pooled"},
                                                      {"ANTHROPIC_BASE_URL", url},
                                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                      {"DISABLE_AUTOUPDATER", "1"}};
        };
        runtime_->init(home_.path(), s);
        ctx_.pty = runtime_;
    }
    ~RealPooledSession() override { runtime_->pool()->shutdown_all(); }

    model::ModelResult reply(std::string prompt, std::string chat, std::stop_token stop = {}, std::chrono::milliseconds limit = 300s) {
        model::TurnContext turn;
        turn.session_id = std::move(chat);
        turn.agent_id = "ada";
        model::CallOptions options;
        options.runner = &ctx_;
        options.hard_timeout = limit;
        options.stop = std::move(stop);
        return io_.block_on(model::invoke_pty_branch(model::ModelRequest{.agent_dir = home_ / "agents/ada",
                                                                         .prompt = std::move(prompt),
                                                                         .model = "claude-sonnet-4-6",
                                                                         .system_prompt = std::string(SOUL),
                                                                         .home = home_.path(),
                                                                         .account_env = {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-real-pooled"},
                                                                                         {"ANTHROPIC_API_KEY", ""}},
                                                                         .ctx = std::move(turn),
                                                                         .options = std::move(options)}));
    }
    model::TextResult ask(std::string prompt, std::string chat, std::stop_token stop = {}, std::chrono::milliseconds limit = 300s) {
        auto answered = reply(std::move(prompt), std::move(chat), std::move(stop), limit);
        if (!answered) return std::unexpected(std::move(answered.error()));
        return std::move(answered->text);
    }

    // The conversations the program has begun: one transcript each, one per session started.
    std::size_t conversations() const {
        std::size_t n = 0;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(home_ / ".claude" / "projects", ec), end; !ec && it != end; it.increment(ec))
            n += it->path().extension() == ".jsonl" ? 1 : 0;
        return n;
    }

    TempHome home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    // A key exported to the gateway: the OAuth account's session is started with it emptied, as
    // the account walk gives it, or the program would stop at its API-key question.
    ScopedEnv exported_key_{"ANTHROPIC_API_KEY", "sk-ant-exported-to-the-gateway"};
    model::ModelContext ctx_;
    std::shared_ptr<cli_runtime::PtyRuntime> runtime_ = std::make_shared<cli_runtime::PtyRuntime>();
    core::Runtime io_{2};
};

TEST_F(RealPooledSession, TheAgentsOwnPromptReachesTheModelAndNoChatTextIsOnACommandLine) {
    Gate gate;
    model_fake().when("[pooled-prompt]", held(StreamScript::say("Ada here."), gate));
    const auto answer = while_held(gate, [&] { return ask("[pooled-prompt] who are you?", "telegram:1"); }, [] {
        // While the program works: neither the message nor the agent's prompt is on any command line.
        EXPECT_EQ(command_lines_with("[pooled-prompt]"), std::vector<std::string>{});
        EXPECT_EQ(command_lines_with("SOUL-OF-ADA"), std::vector<std::string>{});
    });
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().text : "no answer");
    EXPECT_EQ(**answer, "Ada here.");
    // The turn's own request (the program also asks the model for a title of the session, under a
    // prompt of its own) carries the agent's prompt in place of the program's default.
    bool turn_seen = false;
    for (const auto& request : model_fake().requests_with("[pooled-prompt]")) {
        const auto body = nlohmann::json::parse(request.body);
        if (!body.contains("tools") || body["tools"].empty()) continue;
        turn_seen = true;
        const auto system = body.value("system", nlohmann::json()).dump();
        EXPECT_NE(system.find(SOUL), std::string::npos) << system.substr(0, 600);
        EXPECT_EQ(system.find("software engineering"), std::string::npos) << system.substr(0, 600);
    }
    EXPECT_TRUE(turn_seen);
}

TEST_F(RealPooledSession, AStoppedTurnSendsNothingAndTheNextMessageIsAnsweredByTheSameSession) {
    Gate gate;
    model_fake().when("[pooled-next]", StreamScript::say("Next answer."));
    model_fake().when("[pooled-slow]", held(StreamScript::say("Too late."), gate));
    std::stop_source stop;
    const auto stopped = while_held(
        gate, [&] { return ask("[pooled-slow] take your time", "web:7", stop.get_token()); }, [&] { stop.request_stop(); }, true);
    ASSERT_TRUE(stopped && !*stopped) << (stopped && *stopped ? **stopped : std::string("no result"));
    EXPECT_EQ(stopped->error().outcome, model::CallOutcome::Stopped) << stopped->error().text;
    // The program stopped at its interrupt key: the session stays and serves the next message.
    EXPECT_EQ(runtime_->session_count(), 1u);

    auto next = ask("[pooled-next] and now?", "web:7");
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, "Next answer.");
    EXPECT_EQ(runtime_->metrics().pty_acquires_spawn.load(), 1u) << "no new session was started";
    // The stopped message is not part of the conversation the model is sent next.
    bool turn_seen = false;
    for (const auto& request : model_fake().requests_with("[pooled-next]")) {
        const auto body = nlohmann::json::parse(request.body);
        if (!body.contains("tools") || body["tools"].empty()) continue;
        turn_seen = true;
        EXPECT_EQ(body["messages"].dump().find("[pooled-slow]"), std::string::npos) << body["messages"].dump().substr(14000, 1500);
    }
    EXPECT_TRUE(turn_seen);
}

// The service's errors come back as the outcomes print mode gives; the program stays fit after a
// limit or an overload, so the chat's session (and the conversation it holds) answers the next
// message, while a refused login is a session to start again.
TEST_F(RealPooledSession, ServiceErrorsAreTheOutcomesPrintModeGivesAndKeepTheSessionWhereItIsFit) {
    struct Case {
        int status;
        model::CallOutcome want;
        bool kept;
    };
    model_fake().when("[pooled-after-error]", StreamScript::say("After the error."));
    for (const auto& c : {Case{429, model::CallOutcome::RateLimit, true}, Case{529, model::CallOutcome::Overloaded, true},
                          Case{401, model::CallOutcome::Authentication, false}}) {
        const auto marker = "[pooled-e" + std::to_string(c.status) + "]";
        const auto chat = "chat:" + std::to_string(c.status);
        const auto before = "[pooled-before-" + std::to_string(c.status) + "]";
        // The failing turn's conversation holds the first turn's marker too: its rule comes first.
        model_fake().when(marker, StreamScript::fail(c.status));
        model_fake().when(before, StreamScript::say("Before the error."));
        ASSERT_TRUE(ask(before + " hi", chat));
        auto answer = ask(marker + " hello", chat);
        ASSERT_FALSE(answer) << c.status << ": " << *answer;
        EXPECT_EQ(agent::debug_name(answer.error().outcome), agent::debug_name(c.want)) << c.status << ": " << answer.error().text;
        if (!c.kept) continue;
        const auto started = conversations();
        auto next = ask("[pooled-after-error] and now?", chat);
        ASSERT_TRUE(next) << c.status << ": " << next.error().text;
        EXPECT_EQ(*next, "After the error.");
        EXPECT_EQ(conversations(), started) << c.status << ": the same session answered";
        // The chat's conversation is still the session's.
        bool turn_seen = false;
        for (const auto& request : model_fake().requests_with("[pooled-after-error] and now?")) {
            const auto body = nlohmann::json::parse(request.body);
            if (!body.contains("tools") || body["tools"].empty() || body["messages"].dump().find(before) == std::string::npos) continue;
            turn_seen = true;
        }
        EXPECT_TRUE(turn_seen) << c.status;
    }
}

// A turn past its limit is stopped at the program's interrupt key, and its session answers the
// chat's next message.
TEST_F(RealPooledSession, ATurnPastItsLimitKeepsTheSession) {
    Gate gate;
    model_fake().when("[pooled-late]", held(StreamScript::say("Far too late."), gate));
    model_fake().when("[pooled-in-time]", StreamScript::say("In time."));
    const auto late = while_held(gate, [&] { return ask("[pooled-late] take your time", "web:9", {}, 8s); }, [] {}, true);
    ASSERT_TRUE(late && !*late) << (late && *late ? **late : std::string("no result"));
    EXPECT_EQ(late->error().outcome, model::CallOutcome::TimedOut) << late->error().text;
    const auto started = conversations();
    auto next = ask("[pooled-in-time] and now?", "web:9");
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, "In time.");
    EXPECT_EQ(conversations(), started) << "no new session was started";
}

// What a pooled turn used is the transcript's: the program's records of each request's usage,
// priced at the ledger's list price (the transcript holds no cost).
TEST_F(RealPooledSession, AnAnswerComesWithWhatItsRequestsUsed) {
    home_.write("agents/ada/notes.txt", "a note to read\n");
    auto script = StreamScript::call("Read", {{"file_path", (home_ / "agents/ada/notes.txt").string()}}, "Read: {result}");
    script.input_tokens = 2000;
    script.output_tokens = 40;
    model_fake().when("[pooled-usage]", script);
    auto answered = reply("[pooled-usage] go", "usage:1");
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_NE(answered->text.find("a note to read"), std::string::npos) << answered->text;
    // The tool's use and the answer after it: two requests, as the program recorded them.
    const core::TokenUsage one{2000, 0, 0, 40};
    ASSERT_TRUE(answered->usage);
    EXPECT_EQ(*answered->usage, (core::TokenUsage{4000, 0, 0, 80})) << answered->text;
    ASSERT_TRUE(answered->cost_usd);
    EXPECT_DOUBLE_EQ(*answered->cost_usd, 2.0 * static_cast<double>(stores::estimated_cost_millicents(one)) / 100'000.0);
}

// The one-shot run of an API-key account: the whole conversation reaches the program on its
// standard input while its command line carries none of it.
TEST(RealOneShotRun, TheConversationIsOnNoCommandLine) {
    TempHome home;
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    Gate gate;
    model_fake().when("[oneshot-secret]", held(StreamScript::say("One-shot answer."), gate));
    core::Runtime io{2};
    model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    const std::string conversation = "<conversation_history>\nuser: my account number is 7731-0429-5566\n</conversation_history>\n\n[oneshot-secret] go";
    const auto answer = while_held(
        gate,
        [&]() -> model::TextResult {
            auto reply = io.block_on(model::spawn_claude_cli_pty_with_env(model::ModelRequest{
                .prompt = conversation, .model = "claude-sonnet-4-6", .system_prompt = "ONESHOT-SYSTEM", .home = home.path(), .options = options}));
            if (!reply) return std::unexpected(std::move(reply.error()));
            return std::move(reply->text);
        },
        [] {
            EXPECT_EQ(command_lines_with("[oneshot-secret]"), std::vector<std::string>{});
            EXPECT_EQ(command_lines_with("7731-0429-5566"), std::vector<std::string>{});
            EXPECT_EQ(command_lines_with("ONESHOT-SYSTEM"), std::vector<std::string>{});
        });
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().text : "no answer");
    EXPECT_EQ(**answer, "One-shot answer.");
    const auto seen = model_fake().requests_with("[oneshot-secret]");
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.front().body.find("my account number is 7731-0429-5566"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir)) << "no prompt file left behind";
}

}  // namespace
}  // namespace vellomar::test::real
