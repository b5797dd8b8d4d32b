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
#include "gateway/channel_reply/failure.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/model_context.hpp"
#include "security/config_crypto.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
        s.account_env = [url = base_url_](const cli_runtime::AgentKey&) {
            return std::map<std::string, std::string>{{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-real-pooled"},
                                                      {"ANTHROPIC_BASE_URL", *url},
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
    // A chat reply on the pooled route through the account walk, under the OAuth account
    // "team", booked in the home's ledger.
    model::TextResult booked_reply(std::string prompt, std::string chat, std::stop_token stop = {}, std::chrono::milliseconds limit = 300s) {
        if (!ctx_.telemetry.get()) {
            const auto sealed = security::encrypt_value("sk-ant-oat01-real-pooled", home_.path());
            EXPECT_TRUE(sealed);
            home_.write("config.toml", "[[accounts]]\nid = \"team\"\ntype = \"oauth\"\noauth_token_enc = \"" + sealed.value_or("") + "\"\n");
            EXPECT_TRUE(ctx_.telemetry.init(home_.path()));
        }
        model::TurnContext turn;
        turn.session_id = std::move(chat);
        turn.agent_id = "ada";
        model::CallOptions options;
        options.runner = &ctx_;
        options.hard_timeout = limit;
        options.stop = std::move(stop);
        return model::text_of(io_.block_on(model::call_claude_cli_pty_rotated(model::ModelRequest{.agent_dir = home_ / "agents/ada",
                                                                                   .prompt = std::move(prompt),
                                                                                   .model = "claude-sonnet-4-6",
                                                                                   .system_prompt = std::string(SOUL),
                                                                                   .home = home_.path(),
                                                                                   .ctx = std::move(turn),
                                                                                   .options = std::move(options)})));
    }
    std::vector<stores::CostRecord> rows() {
        auto ledger = ctx_.telemetry.get();
        return ledger ? ledger->recent_records(100).value_or(std::vector<stores::CostRecord>{}) : std::vector<stores::CostRecord>{};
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
    // The file guard a session is started with runs this build's program, never the test's own.
    ScopedEnv bin_env_{"VELLOMAR_BIN", vellomar_bin().string()};
    // A key exported to the gateway: the OAuth account's session is started with it emptied, as
    // the account walk gives it, or the program would stop at its API-key question.
    ScopedEnv exported_key_{"ANTHROPIC_API_KEY", "sk-ant-exported-to-the-gateway"};
    // Where new sessions find the service.
    std::shared_ptr<std::string> base_url_ = std::make_shared<std::string>(model_fake().base_url());
    model::ModelContext ctx_{model::ModelOptions{.rotator_hooks = {{}, [] { return std::optional<std::string>(); }}}};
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
        // The login rule takes any "401" in the text, so where the fake's port (the system's
        // pick) holds those digits, the program's error names it and the session starts again.
        if (!c.kept || answer.error().text.find("401") != std::string::npos) continue;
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

// A 429 with the service's retry-after ends the turn at the program's first retry report, not
// after its retries: the error is a rate limit carrying the service's wait (as the program reports
// it, with its jitter), and the account rests that long rather than the configured 120 s; the
// session stopped at its interrupt key and answers the chat's next message.
TEST_F(RealPooledSession, ARateLimitEndsTheTurnAtTheFirstRetryReportWithTheServicesWait) {
    model_fake().when("[pooled-429-wait]", StreamScript::fail_retry_after(429, 30));
    model_fake().when("[pooled-after-wait]", StreamScript::say("After the wait."));
    auto limited = booked_reply("[pooled-429-wait] hello", "wait:1");
    ASSERT_FALSE(limited) << *limited;
    EXPECT_EQ(agent::debug_name(limited.error().outcome), "RateLimit") << limited.error().text;
    EXPECT_NE(limited.error().text.find("the service takes it again in"), std::string::npos) << limited.error().text;
    EXPECT_NE(limited.error().text.find("account 'team' is rate-limited, tried again at"), std::string::npos) << limited.error().text;
    ASSERT_TRUE(limited.error().retry_after) << limited.error().text;
    EXPECT_GE(*limited.error().retry_after, 20s) << "the service's wait";
    EXPECT_LT(*limited.error().retry_after, 100s) << "not the configured cool-down";
    EXPECT_EQ(runtime_->session_count(), 1u) << "the session stopped at its interrupt key and stays";
}

// The walk's next login gets a session of its own: every login token begins alike, and the
// second account's turn ran in the first one's session, on its token, refused again.
TEST_F(RealPooledSession, TheNextLoginAnswersInASessionOfItsOwn) {
    std::string config;
    for (const auto& [id, token] : {std::pair{"tired", "sk-ant-oat01-real-pooled-tired"}, std::pair{"fresh", "sk-ant-oat01-real-pooled-fresh"}}) {
        const auto sealed = security::encrypt_value(token, home_.path());
        ASSERT_TRUE(sealed);
        config += fmt::format("[[accounts]]\nid = \"{}\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\n", id, *sealed);
    }
    home_.write("config.toml", config);
    ASSERT_TRUE(ctx_.telemetry.init(home_.path()));
    model_fake().when_key("[pooled-next-login]", "sk-ant-oat01-real-pooled-tired", StreamScript::fail_retry_after(429, 30));
    model_fake().when("[pooled-next-login]", StreamScript::say("The fresh login answers."));
    auto answer = booked_reply("[pooled-next-login] hello", "logins:1");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "The fresh login answers.");
    std::set<std::string> tokens;
    for (const auto& r : model_fake().requests_with("[pooled-next-login]")) tokens.insert(r.header("authorization").value_or(""));
    EXPECT_EQ(tokens, (std::set<std::string>{"Bearer sk-ant-oat01-real-pooled-fresh", "Bearer sk-ant-oat01-real-pooled-tired"}));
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

// A failed pooled turn was billed for the requests it made: an empty answer (the program asks
// again, and so does the session once more), a turn stopped or cut off at its limit after a tool
// call. Each is booked once, under the agent, the account and the route, at the ledger's price
// of what the transcript says the requests used; a refused request (a 529) bills nothing and
// books nothing.
TEST_F(RealPooledSession, AFailedTurnIsBookedOnceWithWhatItsRequestsUsed) {
    home_.write("agents/ada/notes.txt", "a note to read\n");
    // A tool call, then the request after the tool's result held at the gate until the test is done.
    const auto read_then_held = [&](Gate& gate) {
        auto script = StreamScript::call("Read", {{"file_path", (home_ / "agents/ada/notes.txt").string()}}, "Too late.");
        script.before_answer = [hold = gate.hold()](const SeenRequest& r) {
            if (r.body.find("tool_result") != std::string::npos) hold(r);
        };
        return script;
    };
    Gate stop_gate, late_gate;
    std::stop_source stop;
    model_fake().when("[pooled-bill-empty]", StreamScript::say(""));
    model_fake().when("[pooled-bill-stop]", read_then_held(stop_gate));
    model_fake().when("[pooled-bill-late]", read_then_held(late_gate));
    model_fake().when("[pooled-bill-529]", StreamScript::fail(529));
    const auto held = [](std::optional<model::TextResult> r) { return r.value_or(std::unexpected(model::ModelError("no result", model::CallOutcome::Unknown))); };
    struct Case {
        std::string marker;
        std::optional<model::CallOutcome> outcome;
        // The requests the fake answered before the turn ended; 0: all it was sent.
        std::size_t billed;
        std::function<model::TextResult()> turn;
    };
    const std::vector<Case> cases = {
        {"[pooled-bill-empty]", std::nullopt, 0, [&] { return booked_reply("[pooled-bill-empty] hi", "bill:1"); }},
        {"[pooled-bill-stop]", model::CallOutcome::Stopped, 1,
         [&] {
             return held(while_held(
                 stop_gate, [&] { return booked_reply("[pooled-bill-stop] read it", "bill:2", stop.get_token()); }, [&] { stop.request_stop(); },
                 true));
         }},
        {"[pooled-bill-late]", model::CallOutcome::TimedOut, 1,
         [&] { return held(while_held(late_gate, [&] { return booked_reply("[pooled-bill-late] read it", "bill:3", {}, 15s); }, [] {}, true)); }},
        {"[pooled-bill-529]", model::CallOutcome::Overloaded, 0, [&] { return booked_reply("[pooled-bill-529] hi", "bill:4"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        const auto before = rows().size();
        const auto failed = c.turn();
        ASSERT_FALSE(failed) << *failed;
        if (c.outcome) EXPECT_EQ(agent::debug_name(failed.error().outcome), agent::debug_name(*c.outcome)) << failed.error().text;
        EXPECT_FALSE(failed.error().billed()) << "booked by the walk, and by nobody after it";
        const auto all = rows();
        if (c.outcome == model::CallOutcome::Overloaded) {
            EXPECT_EQ(all.size(), before) << "a refused request bills nothing";
            continue;
        }
        // Every request of the chat's marker is one of the turn's: the session asks nothing beside.
        const auto seen = model_fake().requests_with(c.marker).size();
        const auto billed = c.billed ? c.billed : seen;
        ASSERT_EQ(all.size(), before + 1) << "booked once";
        const auto& row = all.front();
        EXPECT_EQ(row.agent_id, "ada");
        EXPECT_EQ(row.account_id, "team");
        EXPECT_EQ(row.request_type, "chat");
        EXPECT_EQ(row.route, "chat_reply");
        EXPECT_EQ(row.input_tokens, 1200 * billed) << seen << " requests seen";
        EXPECT_EQ(row.cost_millicents, billed * stores::estimated_cost_millicents(core::TokenUsage{1200, 0, 0, 24}));
    }
    // The empty answer was asked for again: by the program itself, and by the session's reminder.
    EXPECT_GE(model_fake().requests_with("[pooled-bill-empty]").size(), 2u);
}

// The session asks the model nothing beside its turns: no title for the conversation after each
// turn, which would be billed to the account and recorded in no transcript.
TEST_F(RealPooledSession, TheSessionAsksTheModelOnlyForItsTurns) {
    model_fake().when("[pooled-only]", StreamScript::say("Only the turn."));
    const auto before = model_fake().requests().size();
    for (const auto* message : {"[pooled-only] first", "[pooled-only] second", "[pooled-only] third"}) {
        auto answer = ask(message, "only:1");
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(*answer, "Only the turn.");
    }
    const auto all = model_fake().requests();
    std::vector<std::string> beside;
    for (std::size_t i = before; i < all.size(); ++i) {
        const auto body = nlohmann::json::parse(all[i].body, nullptr, false);
        if (all[i].path() != "/v1/messages") continue;
        if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) beside.push_back(all[i].body.substr(0, 300));
    }
    EXPECT_EQ(beside, std::vector<std::string>{});
    EXPECT_EQ(model_fake().requests_with("[pooled-only]").size(), 3u) << "one request a turn";
}

// A connection the service drops, or refuses, ends the pooled turn after the program's few
// retries, as the unreachable service it is (never an overload), in the program's own words and
// with the notice of its own; the session stays for the chat's next message.
TEST_F(RealPooledSession, ADroppedOrRefusedConnectionIsUnreachableWithinTheProgramsFewRetries) {
    // The next turn's conversation holds the dropped turn's marker too: its rule comes first.
    model_fake().when("[pooled-after-drop]", StreamScript::say("Back again."));
    model_fake().when("[pooled-drop]", StreamScript::dropped());
    auto dropped = ask("[pooled-drop] hello", "drop:1");
    ASSERT_FALSE(dropped) << *dropped;
    EXPECT_EQ(agent::debug_name(dropped.error().outcome), "Unreachable") << dropped.error().text;
    EXPECT_NE(dropped.error().text.find("API Error: Connection dropped"), std::string::npos) << dropped.error().text;
    const auto tries = model_fake().requests_with("[pooled-drop]").size();
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 6u) << "the program's own retries are bounded";
    const auto notice = gateway::channel_reply::format_fallback_message("Ada", dropped.error());
    EXPECT_NE(notice.find("連不上模型服務"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("過載"), std::string::npos) << notice;
    const auto started = conversations();
    auto next = ask("[pooled-after-drop] and now?", "drop:1");
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, "Back again.");
    EXPECT_EQ(conversations(), started) << "the same session answered";

    // Nothing listening at all, for a new chat's session.
    *base_url_ = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    auto refused = ask("[pooled-refused] hello", "drop:2");
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(agent::debug_name(refused.error().outcome), "Unreachable") << refused.error().text;
    EXPECT_NE(refused.error().text.find("ECONNREFUSED"), std::string::npos) << refused.error().text;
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
