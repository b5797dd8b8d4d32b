// The reply over rotated accounts: which account each attempt gets, what the rotator is told,
// the charge, the final error, the unrotated fallbacks, and the guarded Haiku-only call.
#include "core/log.hpp"
#include "fixture.hpp"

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
    std::vector<model::TextResult> answers;
    model::AttemptFn fn() {
        return [this](model::EnvMap env) -> boost::asio::awaitable<model::TextResult> {
            keys.push_back(env["ANTHROPIC_API_KEY"]);
            auto next = answers.at(keys.size() - 1);
            co_return next;
        };
    }
};

class Rotation : public test::ReplyFixture {
protected:
    test::ManualClock clock;
};

TEST_F(Rotation, AttemptsReportsAndTheFinalError) {
    {
        // Round robin over three accounts, every attempt failing plainly.
        auto r = rotator_of(agent::RotationStrategy::RoundRobin, {api_account("a", 1), api_account("b", 2), api_account("c", 3)}, clock);
        Attempts at{{}, {std::unexpected("e1"), std::unexpected("e2"), std::unexpected("e3")}};
        log::set_filter(*log::Filter::parse("info"));
        log::Capture cap;
        auto out = rt.block_on(model::rotate_cli_spawn(r, 10, at.fn()));
        log::set_filter(log::Filter{});
        EXPECT_EQ(out.error(), "All accounts exhausted. Last error: e3");
        EXPECT_EQ(std::set<std::string>(at.keys.begin(), at.keys.end()).size(), 3u);
        for (auto id : {"a", "b", "c"}) EXPECT_EQ(test::account_status(*r, id).is_healthy, true);
        EXPECT_TRUE(cap.contains("attempt=2"));
    }
    {
        // Priority: the preferred account fails with an ordinary error and stays available, yet
        // the call moves on to the next one instead of handing it out again.
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        Attempts at{{}, {std::unexpected("e1"), std::unexpected("e2")}};
        EXPECT_FALSE(rt.block_on(model::rotate_cli_spawn(r, 10, at.fn())));
        EXPECT_EQ(at.keys, (std::vector<std::string>{"sk-a", "sk-b"}));
        EXPECT_TRUE(test::account_status(*r, "a").is_available);
    }
    {
        // Billing wins over rate limit; then a rate limit and a success on the other account.
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        Attempts at{{}, {std::unexpected(model::ModelError("insufficient_quota 429", model::CallOutcome::Billing)), std::string(500, 'r')}};
        auto out = rt.block_on(model::rotate_cli_spawn(r, 300, at.fn()));
        EXPECT_EQ(out.value_or(""), std::string(500, 'r'));
        EXPECT_EQ(at.keys, (std::vector<std::string>{"sk-a", "sk-b"}));
        EXPECT_FALSE(test::account_status(*r, "a").is_healthy) << "billing: unhealthy with a day's cooldown";
        EXPECT_EQ(test::account_status(*r, "b").spent_this_month, 1u) << "(300 + 500) / 1000, at least 1";

        Attempts rate{{}, {std::unexpected(model::ModelError("HTTP 429", model::CallOutcome::RateLimit)), std::string("ok")}};
        auto r2 = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        EXPECT_TRUE(rt.block_on(model::rotate_cli_spawn(r2, 1, rate.fn())));
        EXPECT_TRUE(test::account_status(*r2, "a").is_healthy);
        EXPECT_FALSE(test::account_status(*r2, "a").is_available) << "rate-limit cooldown";
    }
    {
        // Three failures in a row mark an account unhealthy only when they are its doing: a pooled
        // session's permission dialog or unfinished set-up fails the same under every account.
        for (auto [outcome, healthy] : {std::pair{model::CallOutcome::Dialog, true}, std::pair{model::CallOutcome::SetupNeeded, true},
                                        std::pair{model::CallOutcome::Unknown, false}}) {
            auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1)}, clock);
            for (int i = 0; i < 3; ++i) {
                Attempts at{{}, {std::unexpected(model::ModelError("pooled failure", outcome))}};
                EXPECT_FALSE(rt.block_on(model::rotate_cli_spawn(r, 1, at.fn())));
            }
            EXPECT_EQ(test::account_status(*r, "a").is_healthy, healthy) << agent::debug_name(outcome);
        }
    }
    {
        // Every account cooling down: no attempt at all.
        auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1), api_account("b", 2)}, clock);
        r->on_rate_limited("a");
        r->on_rate_limited("b");
        Attempts at;
        EXPECT_EQ(rt.block_on(model::rotate_cli_spawn(r, 1, at.fn())).error(), "All accounts exhausted. Last error: ");
        EXPECT_TRUE(at.keys.empty());
    }
    {
        // A success is charged in cents from what the attempt reported: the run's own cost when
        // it gave one, else the estimate from its usage.
        cl::TokenUsage usage;
        usage.input_tokens = 20000;
        usage.output_tokens = 1000;
        for (auto [cost, cents] : {std::pair<std::optional<double>, std::uint64_t>{0.153228, 15}, {std::nullopt, 8}}) {
            auto r = rotator_of(agent::RotationStrategy::Priority, {api_account("a", 1)}, clock);
            auto seen = std::make_shared<model::RunReport>();
            auto attempt = [&](model::EnvMap) -> boost::asio::awaitable<model::TextResult> {
                EXPECT_EQ(seen->account_id, "a");
                seen->usage = usage;
                seen->cost_usd = cost;
                co_return std::string("short");
            };
            ASSERT_TRUE(rt.block_on(model::rotate_cli_spawn(r, 1, attempt, seen)));
            EXPECT_EQ(test::account_status(*r, "a").spent_this_month, cents) << cost.value_or(-1);
        }
    }
    EXPECT_EQ(cl::account_charge(agent::AuthMethod::ApiKey, std::nullopt, std::nullopt, 2600, 900), 3u);
    EXPECT_EQ(cl::account_charge(agent::AuthMethod::ApiKey, std::nullopt, std::nullopt, 0, 0), 1u);
    EXPECT_EQ(cl::account_charge(agent::AuthMethod::OAuth, std::nullopt, 0.5, 5000, 5000), 0u);
}

TEST_F(Rotation, RotatedCallOverTheFake) {
    cl::RunnerContext first(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &first;
    const std::vector<model::ConversationTurn> history = {{"user", "earlier"}, {"assistant", "reply"}};
    const std::string folded = model::format_history_as_prompt(history, "now");

    // No account anywhere: one unrotated run, the history folded into standard input.
    stream(result("plain"));
    auto plain = rt.block_on(model::call_claude_cli_rotated(model::ModelRequest{
        .resume_session = "s1", .prompt = "now", .model = "m", .home = home.path(), .options = options, .history = history}));
    EXPECT_EQ(plain.value_or(""), "plain");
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
    EXPECT_EQ(rotated.value_or(rotated.error()), "from b");
    auto all = runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["env"]["ANTHROPIC_API_KEY"], "sk-a");
    EXPECT_EQ(all[2]["env"]["ANTHROPIC_API_KEY"], "sk-b");
    EXPECT_EQ(all[1]["stdin"], folded);
    EXPECT_EQ(all[2]["stdin"], folded) << "every attempt gets the same rendering";
    auto rotator = rt.block_on(fresh.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    const auto expected = stores::estimated_cost_millicents(cl::TokenUsage{.input_tokens = 4000, .output_tokens = 800});
    EXPECT_EQ(test::account_status(**rotator, "b").spent_this_month, stores::cents_from_millicents(expected)) << "charged from the stream's usage, in cents";
}

TEST_F(Rotation, GuardedCallAdmitsOnlyHaiku) {
    cl::RunnerContext clocked(cl::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}});
    options.runner = &clocked;
    for (std::string model : {"claude-haiku-4-5 ", "CLAUDE-HAIKU-4-5", "claude-haiku-4-5-x", "claude-opus-4", ""}) {
        auto refused = rt.block_on(model::call_claude_cli_public("p", model, "", home.path(), options));
        EXPECT_EQ(refused.error(), "Model '" + model + "' not allowed for evolution calls");
    }
    EXPECT_TRUE(runs().empty());
    stream(result("summary"));
    for (std::string model : {"claude-haiku-4-5", "claude-haiku-4-5-20250307"})
        EXPECT_EQ(rt.block_on(model::call_claude_cli_public("p", model, "", home.path(), options)).value_or(""), "summary");
    ASSERT_EQ(runs().size(), 2u) << "one unrotated run each in an installation without accounts";
    auto args = argv();
    EXPECT_EQ(std::find(args.begin(), args.end(), "--system-prompt-file"), args.end());
}

}  // namespace
