// The reply over rotated accounts: which account each attempt gets, what the rotator is told,
// the charge, the final error, the unrotated fallbacks, and the guarded Haiku-only call.
#include "core/log.hpp"
#include "core/time.hpp"
#include "fixture.hpp"
#include "gateway/model/rotation.hpp"

#include <set>

using namespace vellomar;
using namespace std::chrono_literals;
namespace model = gateway::model;
namespace cl = gateway::runner;

namespace {

agent::Account api_account(std::string id, std::uint32_t priority) {
    agent::Account a;
    a.id = std::move(id);
    a.auth_method = agent::AuthMethod::ApiKey;
    a.api_key = "sk-" + a.id;
    a.priority = priority;
    a.monthly_budget_cents = 10000;
    return a;
}

std::shared_ptr<agent::AccountRotator> rotator_of(agent::RotationStrategy strategy, std::vector<agent::Account> accounts,
                                                  test::ManualClock& clock) {
    auto r = std::make_shared<agent::AccountRotator>(strategy, 120, agent::RotatorHooks{clock.fn(), test::no_claude()});
    r->replace_accounts(std::move(accounts));
    return r;
}

struct Attempts {
    std::vector<std::string> keys;  // the ANTHROPIC_API_KEY each attempt received
    std::vector<model::ModelResult> answers;
    model::AccountAttempt fn() {
        return [this](const agent::AccountEnv& account, std::size_t) -> boost::asio::awaitable<model::ModelResult> {
            keys.push_back(account.env.count("ANTHROPIC_API_KEY") ? account.env.at("ANTHROPIC_API_KEY") : std::string());
            auto next = answers.at(keys.size() - 1);
            co_return next;
        };
    }
};

model::ModelResult failed(std::string text, model::CallOutcome outcome = model::CallOutcome::Unknown) {
    return std::unexpected(model::ModelError{std::move(text), outcome});
}
model::ModelResult answered(std::string text) { return model::ClaudeReply{std::move(text), std::nullopt, std::nullopt}; }

class Rotation : public test::ReplyFixture {
protected:
    test::ManualClock clock;
};

TEST_F(Rotation, AttemptsReportsAndTheFinalError) {
    auto walk = [&](agent::AccountRotator& r, std::size_t prompt_bytes, Attempts& at, model::ModelContext* context = nullptr) {
        return rt.block_on(model::rotate_accounts(context, r, model::Booking{.agent_id = "ops", .model = "m", .prompt_bytes = prompt_bytes},
                                                  at.fn()));
    };
    {
        // Round robin over three accounts, every attempt failing plainly.
        auto r = rotator_of(agent::RotationStrategy::RoundRobin, {api_account("a", 1), api_account("b", 2), api_account("c", 3)}, clock);
        Attempts at{{}, {failed("e1"), failed("e2"), failed("e3")}};
        log::set_filter(*log::Filter::parse("info"));
        log::Capture cap;
        auto out = walk(*r, 10, at);
        log::set_filter(log::Filter{});
        EXPECT_EQ(out.error().text, "All accounts exhausted. Last error: e3");
        EXPECT_EQ(std::set<std::string>(at.keys.begin(), at.keys.end()).size(), 3u);
        for (auto id : {"a", "b", "c"}) EXPECT_EQ(test::account_status(*r, id).is_healthy, true);
    }
    {
        // Priority: the preferred account fails with an ordinary error and stays available, yet
        // the call moves on to the next one instead of handing it out again.
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        Attempts at{{}, {failed("e1"), failed("e2")}};
        EXPECT_FALSE(walk(*r, 10, at));
        EXPECT_EQ(at.keys, (std::vector<std::string>{"sk-a", "sk-b"}));
        EXPECT_TRUE(test::account_status(*r, "a").is_available);
    }
    {
        // Billing wins over rate limit; then a rate limit and a success on the other account.
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        Attempts at{{}, {failed("insufficient_quota 429", model::CallOutcome::Billing), answered(std::string(500, 'r'))}};
        auto out = walk(*r, 300, at);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->text, std::string(500, 'r'));
        EXPECT_EQ(at.keys, (std::vector<std::string>{"sk-a", "sk-b"}));
        EXPECT_FALSE(test::account_status(*r, "a").is_healthy) << "billing: unhealthy with a day's cooldown";
        EXPECT_EQ(test::account_status(*r, "b").spent_this_month, 1u) << "(300 + 500) / 1000, at least 1";

        Attempts rate{{}, {failed("HTTP 429", model::CallOutcome::RateLimit), answered("ok")}};
        auto r2 = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        EXPECT_TRUE(walk(*r2, 1, rate));
        EXPECT_TRUE(test::account_status(*r2, "a").is_healthy);
        EXPECT_FALSE(test::account_status(*r2, "a").is_available) << "rate-limit cooldown";
    }
    {
        // An overloaded service is nobody's account: no cool-down, no error counted, no other
        // account tried (it would meet the same service), and the next call finds it ready.
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        Attempts at{{}, {failed("529 Overloaded", model::CallOutcome::Overloaded), failed("never")}};
        auto out = walk(*r, 1, at);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().outcome, model::CallOutcome::Overloaded);
        EXPECT_EQ(at.keys, (std::vector<std::string>{"sk-a"}));
        for (int i = 0; i < 3; ++i) {
            Attempts again{{}, {failed("529 Overloaded", model::CallOutcome::Overloaded)}};
            walk(*r, 1, again);
        }
        const auto a = test::account_status(*r, "a");
        EXPECT_TRUE(a.is_available);
        EXPECT_TRUE(a.is_healthy) << "four overloads in a row mark nothing";
    }
    {
        // A refusal says how the refused run signed in, so the chat's notice names the place to
        // mend it: an API-key account's key, or an OAuth account's login.
        agent::Account oauth = api_account("o", 2);
        oauth.auth_method = agent::AuthMethod::OAuth;
        oauth.api_key.clear();
        for (auto [account, key] : {std::pair{api_account("a", 1), true}, {oauth, false}}) {
            auto r = rotator_of(agent::RotationStrategy::Priority, {account}, clock);
            Attempts at{{}, {failed("401 invalid x-api-key", model::CallOutcome::Authentication)}};
            auto out = walk(*r, 1, at);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().api_key_auth, key) << account.id;
        }
    }
    {
        // Three failures in a row mark an account unhealthy only when they are its doing: a pooled
        // session's permission dialog or unfinished set-up fails the same under every account.
        for (auto [outcome, healthy] : {std::pair{model::CallOutcome::Dialog, true}, std::pair{model::CallOutcome::SetupNeeded, true},
                                        std::pair{model::CallOutcome::Unknown, false}}) {
            auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1)}, clock);
            for (int i = 0; i < 3; ++i) {
                Attempts at{{}, {failed("pooled failure", outcome)}};
                EXPECT_FALSE(walk(*r, 1, at));
            }
            EXPECT_EQ(test::account_status(*r, "a").is_healthy, healthy) << agent::debug_name(outcome);
        }
    }
    {
        // Every account cooling down: no attempt at all, and the error says which account is back
        // first and when (the service's retry-after where it gave one), never that there is none.
        const auto t0 = clock.now();
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        r->on_rate_limited("a");
        r->on_rate_limited("b", std::chrono::seconds(30));
        Attempts at;
        auto out = walk(*r, 1, at);
        EXPECT_EQ(out.error().text, "All accounts exhausted. Last error: account 'b' is rate-limited, tried again at " +
                                        core::local_time_text(t0 + std::chrono::seconds(30), t0));
        EXPECT_EQ(out.error().outcome, model::CallOutcome::RateLimit);
        EXPECT_EQ(out.error().retry_after, std::chrono::milliseconds(30000));
        EXPECT_TRUE(at.keys.empty());
        EXPECT_EQ(test::account_status(*r, "a").state, "rate_limited");
        EXPECT_EQ(test::account_status(*r, "b").state_until, core::to_rfc3339(t0 + std::chrono::seconds(30), core::SecondsFormat::Secs, true));

        // The run's own 429 on the last account names the same wait.
        auto one = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1)}, clock);
        auto limited = model::ModelError("claude CLI stream error: API Error: Request rejected (429)", model::CallOutcome::RateLimit);
        limited.retry_after = std::chrono::seconds(45);
        Attempts rated{{}, {std::unexpected(limited)}};
        auto told = walk(*one, 1, rated);
        ASSERT_FALSE(told);
        EXPECT_EQ(told.error().text, "All accounts exhausted. Last error: claude CLI stream error: API Error: Request rejected (429) "
                                     "(account 'a' is rate-limited, tried again at " +
                                         core::local_time_text(t0 + std::chrono::seconds(45), t0) + ")");
        EXPECT_EQ(told.error().retry_after, std::chrono::milliseconds(45000));
    }
    {
        // An empty answer and two refused keys mark an account unhealthy: the user is told it
        // rests until the health probe's next pass, not that there is no account.
        const auto t0 = clock.now();
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1)}, clock);
        for (auto outcome : {model::CallOutcome::EmptyResponse, model::CallOutcome::Authentication, model::CallOutcome::Authentication}) {
            Attempts at{{}, {failed("failed", outcome)}};
            EXPECT_FALSE(walk(*r, 1, at));
        }
        Attempts none;
        auto out = walk(*r, 1, none);
        EXPECT_EQ(out.error().text, "All accounts exhausted. Last error: account 'a' is unhealthy after 3 failed calls; Reset it on the Accounts page");
        EXPECT_EQ(out.error().outcome, model::CallOutcome::AccountsResting);
        r->note_next_probe(t0 + std::chrono::seconds(60));
        out = walk(*r, 1, none);
        EXPECT_EQ(out.error().text, "All accounts exhausted. Last error: account 'a' is unhealthy after 3 failed calls, tried again at " +
                                        core::local_time_text(t0 + std::chrono::seconds(60), t0));
        EXPECT_EQ(out.error().retry_after, std::chrono::milliseconds(60000));
        EXPECT_EQ(test::account_status(*r, "a").state, "unhealthy");
        EXPECT_TRUE(none.keys.empty());
        // Reset, as the Accounts page does: the account is tried again at once.
        EXPECT_TRUE(r->reset("a"));
        EXPECT_EQ(test::account_status(*r, "a").state, "available");
        EXPECT_FALSE(r->reset("nobody"));
    }
    {
        // A success is charged in cents from what the attempt reported: the run's own cost when
        // it gave one, else the estimate from its usage; and booked once in the ledger, under
        // the account, the agent and the route's row.
        model::TokenUsage usage;
        usage.input_tokens = 20000;
        usage.output_tokens = 1000;
        for (auto [cost, cents] : {std::pair<std::optional<double>, std::uint64_t>{0.153228, 15}, {std::nullopt, 8}}) {
            test::TempHome ledger_home;
            cl::RunnerContext context;
            ASSERT_TRUE(context.telemetry.init(ledger_home.path()));
            auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1)}, clock);
            Attempts at{{}, {model::ClaudeReply{"short", usage, cost}}};
            ASSERT_TRUE(walk(*r, 1, at, &context));
            EXPECT_EQ(test::account_status(*r, "a").spent_this_month, cents) << cost.value_or(-1);
            auto rows = context.telemetry.get()->recent_records(5);
            ASSERT_TRUE(rows);
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().agent_id, "ops");
            EXPECT_EQ(rows->front().account_id, "a");
            EXPECT_EQ(rows->front().route, "chat_reply");
        }
    }
    EXPECT_EQ(agent::account_charge(agent::AuthMethod::ApiKey, std::nullopt, std::nullopt, 2600, 900), 3u);
    EXPECT_EQ(agent::account_charge(agent::AuthMethod::ApiKey, std::nullopt, std::nullopt, 0, 0), 1u);
    EXPECT_EQ(agent::account_charge(agent::AuthMethod::OAuth, std::nullopt, 0.5, 5000, 5000), 0u);
}

TEST_F(Rotation, RotatedCallOverTheFake) {
    cl::RunnerContext first(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &first;
    const std::vector<model::ConversationTurn> history = {{"user", "earlier"}, {"assistant", "reply"}};
    const std::string folded = model::format_history_as_prompt(history, "now");

    // No account anywhere: one unrotated run, the history folded into standard input.
    stream(result("plain"));
    auto plain = rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{
        .prompt = "now", .model = "m", .home = home.path(), .options = options, .history = history}));
    EXPECT_EQ(plain ? plain->text : "", "plain");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(last_run()["stdin"], folded);

    // Two key accounts: the first answers with a rate limit, the second with text.
    home.write("config.toml",
               "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 2\n");
    env.set("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
    home.write("accounts/sk-a/fake-stream.jsonl", error_result("rate limit reached"));
    home.write("accounts/sk-b/fake-stream.jsonl", result("from b", nlohmann::json{{"input_tokens", 4000}, {"output_tokens", 800}}));
    cl::RunnerContext fresh(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &fresh;
    auto rotated = rt.block_on(model::call_claude_cli_rotated(
        model::ModelRequest{.prompt = "now", .model = "m", .home = home.path(), .options = options, .history = history}));
    EXPECT_EQ(rotated ? rotated->text : rotated.error().text, "from b");
    auto all = runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["env"]["ANTHROPIC_API_KEY"], "sk-a");
    EXPECT_EQ(all[2]["env"]["ANTHROPIC_API_KEY"], "sk-b");
    EXPECT_EQ(all[1]["stdin"], folded);
    EXPECT_EQ(all[2]["stdin"], folded) << "every attempt gets the same rendering";
    auto rotator = rt.block_on(fresh.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    const auto expected = stores::estimated_cost_millicents(model::TokenUsage{.input_tokens = 4000, .output_tokens = 800});
    EXPECT_EQ(test::account_status(**rotator, "b").spent_this_month, stores::cents_from_millicents(expected)) << "charged from the stream's usage, in cents";
}

TEST_F(Rotation, GuardedCallAdmitsOnlyHaiku) {
    cl::RunnerContext clocked(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &clocked;
    for (std::string model : {"claude-haiku-4-5 ", "CLAUDE-HAIKU-4-5", "claude-haiku-4-5-x", "claude-opus-4", ""}) {
        auto refused = rt.block_on(model::call_claude_cli_public("p", model, "", home.path(), options));
        EXPECT_EQ(refused.error().text, "Model '" + model + "' not allowed for evolution calls");
    }
    EXPECT_TRUE(runs().empty());
    stream(result("summary"));
    for (std::string model : {"claude-haiku-4-5", "claude-haiku-4-5-20250307"})
        EXPECT_EQ(rt.block_on(model::call_claude_cli_public("p", model, "", home.path(), options)).value_or(""), "summary");
    ASSERT_EQ(runs().size(), 2u) << "one unrotated run each in an installation without accounts";
    // Its own room: a prompt of its own instead of the program's, no tools, nothing skipped, and
    // a private scratch folder as its working folder, gone after the call.
    auto args = argv();
    EXPECT_NE(std::find(args.begin(), args.end(), "--system-prompt-file"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--dangerously-skip-permissions"), args.end());
    const std::vector<std::string> no_tools = {"--tools", ""};
    EXPECT_NE(std::search(args.begin(), args.end(), no_tools.begin(), no_tools.end()), args.end());
    const std::filesystem::path cwd = last_run()["cwd"].get<std::string>();
    EXPECT_EQ(cwd.parent_path(), home / "tmp");
    EXPECT_TRUE(cwd.filename().string().starts_with("vellomar-job-")) << cwd;
    EXPECT_FALSE(std::filesystem::exists(cwd));
    EXPECT_EQ(last_run()["env"]["MAX_THINKING_TOKENS"], "0");
    EXPECT_TRUE(temp_dir_empty());
}

}  // namespace

namespace {

// The Accounts page's Test: one small call under that account alone, even while it cools down,
// its outcome reported as any run's.
TEST_F(Rotation, ATestCallRunsUnderTheOneAccountWhateverItsState) {
    home.write("config.toml",
               "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 2\n");
    env.set("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
    home.write("accounts/sk-a/fake-stream.jsonl", result("OK", nlohmann::json{{"input_tokens", 12}, {"output_tokens", 1}}));
    home.write("accounts/sk-b/fake-stream.jsonl", error_result("Invalid API key · Fix external API key"));
    cl::RunnerContext ctx(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    ASSERT_TRUE(ctx.telemetry.init(home.path()));
    auto rotator = rt.block_on(ctx.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    (*rotator)->on_rate_limited("a");
    auto passed = rt.block_on(model::test_account(ctx, home.path(), "a", options));
    ASSERT_TRUE(passed) << passed.error().text;
    EXPECT_EQ(*passed, "OK");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(last_run()["env"]["ANTHROPIC_API_KEY"], "sk-a");
    EXPECT_EQ(test::account_status(**rotator, "a").total_requests, 1u);
    // Paid for, so booked once: under the account, as the installation's own and no agent's.
    auto rows = ctx.telemetry.get()->recent_records(10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].agent_id, "dashboard");
    EXPECT_EQ((*rows)[0].account_id, "a");
    EXPECT_EQ((*rows)[0].route, "accounts_test");
    EXPECT_EQ((*rows)[0].input_tokens, 12u);

    auto refused = rt.block_on(model::test_account(ctx, home.path(), "b", options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outcome, model::CallOutcome::Authentication) << refused.error().text;
    EXPECT_EQ(last_run()["env"]["ANTHROPIC_API_KEY"], "sk-b");
    EXPECT_TRUE(test::account_status(**rotator, "b").called) << "counted against it like any refused run";
    EXPECT_EQ(rt.block_on(model::test_account(ctx, home.path(), "nobody", options)).error().text, "Account not found: nobody");
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_EQ(ctx.telemetry.get()->recent_records(10)->size(), 1u) << "the refused run was not billed";
}

}  // namespace
