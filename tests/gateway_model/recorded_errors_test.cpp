// What the real `claude` printed for each failure (tests/data/claude/errors/, recorded against a
// local fake of the Messages API), replayed by the fake program: each gets its own outcome, the
// notice the chat is sent, what the account rotation does with it, and a success's cost is the
// program's own figure.
#include "core/fs.hpp"
#include "fixture.hpp"
#include "gateway/channel_reply/failure.hpp"
#include "stores/cost_telemetry.hpp"

#include <fstream>
#include <thread>

using namespace vellomar;
namespace reply = gateway::channel_reply;
namespace model = gateway::model;
using O = model::CallOutcome;
using R = reply::FailureReason;

namespace {

std::string recorded_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The recording as a stream file for the fake: its standard output as printed, its standard
// error as "#stderr" lines.
struct Recording {
    std::string stream;
    int exit_code = 0;
};

Recording recording(std::string_view name) {
    const auto dir = test::source_dir() / "tests/data/claude/errors";
    Recording r;
    std::istringstream err(recorded_file(dir / (std::string(name) + ".stderr")));
    for (std::string line; std::getline(err, line);)
        if (!line.empty()) r.stream += "#stderr " + line + "\n";
    r.stream += recorded_file(dir / (std::string(name) + ".jsonl"));
    r.exit_code = std::stoi(recorded_file(dir / (std::string(name) + ".exit")));
    return r;
}

class RecordedErrors : public test::ReplyFixture {
protected:
    void play(std::string_view name) {
        auto r = recording(name);
        stream(r.stream, r.exit_code);
    }
};

TEST_F(RecordedErrors, EachFailureHasItsOwnOutcomeAndNotice) {
    struct Case {
        std::string_view recording;
        O outcome;
        R reason;
        std::string_view words;  // the program's own, kept in the error text
    };
    const Case cases[] = {
        {"status_429", O::RateLimit, R::RateLimited, "Request rejected (429)"},
        {"status_529", O::Overloaded, R::Overloaded, "529 Overloaded"},
        {"status_401", O::Authentication, R::AuthFailed, "Invalid API key"},
        {"no_credential", O::Authentication, R::AuthFailed, "Not logged in"},
        {"status_400", O::Billing, R::Billing, "Credit balance is too low"},
        {"max_turns", O::MaxTurns, R::MaxTurns, "Reached maximum number of turns (2)"},
        {"root_refused", O::RefusedAsRoot, R::RefusedAsRoot, "cannot be used with root/sudo privileges"},
        // The program names a dropped connection a server error; no server answered it.
        {"connection_dropped", O::Unreachable, R::Unreachable, "Connection dropped (ECONNRESET)"},
        // Its retry of a 429 ends the run: the service named its wait, the user is not kept in it.
        {"status_429_retry_after", O::RateLimit, R::RateLimited, "Request rejected (429)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording);
        play(c.recording);
        auto reply = fresh("hello");
        ASSERT_FALSE(reply) << *reply;
        EXPECT_EQ(agent::debug_name(reply.error().outcome), agent::debug_name(c.outcome)) << reply.error().text;
        EXPECT_EQ(reply::debug_name(reply::classify_cli_failure(reply.error())), reply::debug_name(c.reason));
        EXPECT_NE(reply.error().text.find(c.words), std::string::npos) << reply.error().text;
    }
    EXPECT_EQ(reply::format_fallback_message("Nimo", R::RefusedAsRoot),
              "Nimo 無法回應：Claude Code 拒絕在 root 身分下略過權限檢查（--dangerously-skip-permissions）。\n"
              "請以一般使用者身分執行 Vellomar；若這台機器本身就是沙箱，可設定 IS_SANDBOX=1。");
}

TEST_F(RecordedErrors, TheRotationActsOnTheOutcome) {
    test::ManualClock clock;
    home.write("config.toml",
               "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 2\n");
    env.set("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
    home.write("accounts/sk-b/fake-stream.jsonl", recording("success").stream);
    struct Case {
        std::string_view recording;
        bool b_tried;    // a refusal for running as root, an overloaded or unreachable service, would meet every account alike
        bool a_healthy;  // a billing failure takes the account out for a day
        bool a_available;
    };
    const Case cases[] = {
        {"status_429", true, true, false},
        {"status_529", false, true, true},
        {"status_400", true, false, false},
        {"status_401", true, true, true},
        {"root_refused", false, true, true},
        {"connection_dropped", false, true, true},
        {"status_429_retry_after", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording);
        auto r = recording(c.recording);
        home.write("accounts/sk-a/fake-stream.jsonl", r.stream);
        home.write("accounts/sk-a/fake-exit", std::to_string(r.exit_code));
        gateway::runner::RunnerContext ctx(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
        options.runner = &ctx;
        std::filesystem::remove(home / "claude.log");
        auto reply = rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{.prompt = "hello", .model = "m", .home = home.path(), .options = options}));
        EXPECT_EQ(reply.has_value(), c.b_tried) << (reply ? reply->text : reply.error().text);
        if (!reply)
            EXPECT_TRUE(reply.error().outcome == O::RefusedAsRoot || reply.error().outcome == O::Overloaded || reply.error().outcome == O::Unreachable)
                << reply.error().text;
        EXPECT_EQ(runs().size(), c.b_tried ? 2u : 1u);
        auto rotator = rt.block_on(ctx.rotators.get(home.path()));
        ASSERT_TRUE(rotator);
        EXPECT_EQ(test::account_status(**rotator, "a").is_healthy, c.a_healthy);
        EXPECT_EQ(test::account_status(**rotator, "a").is_available, c.a_available);
    }
    options.runner = &runner;
}

// A 429 the program would retry after the service's `retry-after` cools the account for that
// wait, and the chat's notice says when the model is tried again.
TEST_F(RecordedErrors, TheServicesRetryAfterIsTheCoolDown) {
    test::ManualClock clock;
    home.write("config.toml", "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n");
    play("status_429_retry_after");
    gateway::runner::RunnerContext ctx(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &ctx;
    auto reply = rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{.prompt = "hello", .model = "m", .home = home.path(), .options = options}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outcome, O::RateLimit) << reply.error().text;
    auto rotator = rt.block_on(ctx.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    // The recording's retry_delay_ms is 2336: the account is back three seconds on, not after the
    // configured 120.
    EXPECT_EQ(test::account_status(**rotator, "a").state, "rate_limited");
    EXPECT_EQ(test::account_status(**rotator, "a").state_until, clock.at(std::chrono::seconds(3)));
    ASSERT_TRUE(reply.error().retry_after);
    const auto notice = reply::format_fallback_message("Nimo", reply.error());
    EXPECT_TRUE(notice.starts_with("Nimo 暫時忙線中（API 使用量已達上限），請稍後再試。")) << notice;
    EXPECT_NE(notice.find("\n帳號正在冷卻，將於 "), std::string::npos) << notice;
    options.runner = &runner;
}

// The gateway's stop ends a background call's child: nobody's fault, so no account is blamed and
// no other account is tried.
TEST_F(RecordedErrors, ARunCutByTheStopBlamesNoAccount) {
    test::ManualClock clock;
    home.write("config.toml",
               "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 2\n");
    env.set("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
    home.write("accounts/sk-a/fake-stream.jsonl", "#sleep 60\n");
    home.write("accounts/sk-b/fake-stream.jsonl", recording("success").stream);
    gateway::runner::RunnerContext ctx(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &ctx;
    std::stop_source gateway_stop;
    options.stop = gateway_stop.get_token();
    std::jthread stopper([&] {
        while (runs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gateway_stop.request_stop();
    });
    auto reply = rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{.prompt = "hello", .model = "m", .home = home.path(), .options = options}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outcome, O::Stopped) << reply.error().text;
    EXPECT_EQ(runs().size(), 1u) << "b is not tried";
    auto rotator = rt.block_on(ctx.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    EXPECT_TRUE(test::account_status(**rotator, "a").is_healthy);
    EXPECT_TRUE(test::account_status(**rotator, "a").is_available);
    options.runner = &runner;
}

// Without the program every account would fail alike: none is blamed, none other is tried, and
// the notice names the missing program.
TEST_F(RecordedErrors, AMissingProgramBlamesNoAccount) {
    test::ManualClock clock;
    home.write("config.toml",
               "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 2\n");
    gateway::runner::RunnerContext ctx(gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &ctx;
    options.locate_claude = test::no_claude();
    auto reply = rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{.prompt = "hello", .model = "m", .home = home.path(), .options = options}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outcome, O::BinaryMissing) << reply.error().text;
    EXPECT_EQ(reply::debug_name(reply::classify_cli_failure(reply.error())), reply::debug_name(R::BinaryMissing));
    auto rotator = rt.block_on(ctx.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    for (const auto* id : {"a", "b"}) {
        EXPECT_TRUE(test::account_status(**rotator, id).is_healthy) << id;
        EXPECT_TRUE(test::account_status(**rotator, id).is_available) << id;
    }
    options.runner = &runner;
    options.locate_claude = test::fake_claude();
}

TEST_F(RecordedErrors, ARunIsBookedAtTheProgramsOwnCost) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    play("success");
    model::TurnContext turn;
    turn.agent_id = "nimo";
    auto reply = rt.block_on(
        model::call_claude_cli_rotated(model::ModelRequest{.prompt = "hello", .model = "m", .home = home.path(), .ctx = turn, .options = options}));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->text, "FAKE REPLY");
    EXPECT_EQ(reply->cost_usd, 0.1) << "the reply carries its cost to the chat's turn";
    auto rows = runner.telemetry.get()->recent_records(5);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // The result's total_cost_usd is 0.1: 10,000 millicents, whatever the usage would estimate.
    EXPECT_EQ((*rows)[0].cost_millicents, 10'000u);
    EXPECT_EQ((*rows)[0].route, "chat_reply");
    EXPECT_EQ((*rows)[0].agent_id, "nimo");
}

}  // namespace
