// The runner's account rotator behind its cache, its state kept across rebuilds, the health
// probe, and the rotation loop of a turn against the fake `claude`.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "gateway/runner/runner_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

using namespace vellomar;
using namespace std::chrono_literals;
namespace cr = gateway::runner;
namespace model = vellomar::gateway::model;
namespace ct = stores;

namespace {

struct SteadyNow {
    std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>();
    model::RotatorCache::SteadyClock fn() const {
        return [n = now] { return *n; };
    }
};

class Accounts : public ::testing::Test {
protected:
    Accounts() : runner(cr::RunnerOptions{agent::RotatorHooks{clock.fn(), test::fake_claude()}, steady.fn(), {}}) {
        env.set("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
        options.locate_claude = test::fake_claude();
    }
    void keys(std::initializer_list<std::string> ids) {
        std::string config;
        int priority = 1;
        for (const auto& id : ids)
            config += "[[accounts]]\nid = \"" + id + "\"\napi_key = \"sk-" + id + "\"\npriority = " + std::to_string(priority++) + "\n";
        home.write("config.toml", config);
    }
    void answer(const std::string& id, const std::string& stream, int exit_code = 0) {
        home.write("accounts/sk-" + id + "/fake-stream.jsonl", stream);
        home.write("accounts/sk-" + id + "/fake-exit", std::to_string(exit_code));
    }
    model::TextResult turn(bool bare = false) {
        cr::RotationRequest req{home.path(), "ops", "prompt", "m", "", std::nullopt, std::nullopt, ct::RequestType::Dispatch, bare};
        return model::text_of(rt.block_on(cr::call_with_rotation(req, {}, runner, options)));
    }
    agent::AccountStatus status(const std::string& id) {
        for (auto& s : cache.get_blocking(home.path())->status())
            if (s.id == id) return s;
        ADD_FAILURE() << id;
        return {};
    }

    test::ScopedEnv env;
    test::TempHome home;
    test::ManualClock clock;
    SteadyNow steady;
    cr::RunnerContext runner;
    model::RotatorCache& cache = runner.rotators;
    model::CallOptions options;
    core::Runtime rt{2};
};

std::string failure(std::string_view error) {
    return nlohmann::json({{"type", "result"}, {"is_error", true}, {"result", error}}).dump() + "\n";
}
std::string success(std::string_view text, int in = 0) {
    nlohmann::json j = {{"type", "result"}, {"result", text}};
    if (in) j["usage"] = {{"input_tokens", in}, {"output_tokens", 0}};
    return j.dump() + "\n";
}

TEST_F(Accounts, RebuildKeepsWhatTheRotatorLearnt) {
    keys({"a", "b"});
    auto first = cache.get_blocking(home.path());
    first->on_billing_exhausted("a");
    first->on_success("b", 42);
    EXPECT_EQ(cache.get_blocking(home.path()), first) << "inside 300 s: the same rotator";
    *steady.now += 301s;
    keys({"a", "b", "c"});
    auto second = cache.get_blocking(home.path());
    EXPECT_EQ(second->count(), 3u) << "the file was read again";
    EXPECT_FALSE(status("a").is_available) << "a 24-hour cooldown outlives the cache";
    EXPECT_EQ(status("b").spent_this_month, 42u);
}

// The start's banner asked `claude auth status` a moment ago: the next load reads that answer
// instead of running the program again, once; an answer kept longer than the cache's 300 s is
// not read, and the program is asked.
TEST_F(Accounts, AKeptLoginIsReadOnceAndOnlyWhileFresh) {
    auto auth_runs = [&] {
        int runs = 0;
        std::istringstream log(home.read("claude.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find(R"("auth","status")") != std::string::npos) ++runs;
        return runs;
    };
    home.write("claude.log", "");
    const agent::ClaudeLogin oauth{.kind = agent::ClaudeLogin::Kind::OAuth, .subscription = "max"};
    cache.keep_login(oauth);
    auto first = cache.get_blocking(home.path());
    EXPECT_EQ(auth_runs(), 0);
    ASSERT_EQ(first->count(), 1u) << "the kept login is the account oauth-default";
    EXPECT_EQ(first->status()[0].id, "oauth-default");
    *steady.now += 301s;
    (void)cache.get_blocking(home.path());
    EXPECT_EQ(auth_runs(), 1) << "taken once: the next load asks";
    cache.keep_login(oauth);
    *steady.now += 301s;
    (void)cache.get_blocking(home.path());
    EXPECT_EQ(auth_runs(), 2) << "a kept answer older than 300 s is asked again";
}

TEST_F(Accounts, AReloadReadsTheFileAtOnceAndKeepsEachAccountsState) {
    keys({"a"});
    auto first = cache.get_blocking(home.path());
    first->on_success("a", 7);
    keys({"a", "b"});
    EXPECT_EQ(cache.get_blocking(home.path())->count(), 1u) << "fresh: the cache answers";
    EXPECT_EQ(cache.reload_blocking(home.path()), first);
    EXPECT_EQ(first->count(), 2u);
    EXPECT_EQ(status("a").spent_this_month, 7u);
}

TEST_F(Accounts, RotationClassifiesEachFailure) {
    keys({"a", "b", "c"});
    answer("a", failure("Your credit balance is too low"));
    answer("b", failure("HTTP 429 rate limit"));
    answer("c", success("from c"));
    auto got = turn();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "from c");
    EXPECT_FALSE(status("a").is_healthy);
    EXPECT_TRUE(status("b").is_healthy);
    EXPECT_FALSE(status("b").is_available) << "rate-limit cooldown";
    EXPECT_EQ(status("c").total_requests, 1u);
    EXPECT_EQ(status("c").spent_this_month, 1u) << "no usage, short texts: the minimum charge";
}

TEST_F(Accounts, AllAccountsExhausted) {
    keys({"a"});
    answer("a", failure("timeout talking to the model"));
    auto got = turn();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "All accounts exhausted. Last error: claude CLI stream error: timeout talking to the model");
    EXPECT_EQ(status("a").is_healthy, true) << "one plain error does not take an account out";
}

TEST_F(Accounts, BareModeNeedsApiKeys) {
    home.write("config.toml", "[[accounts]]\nid = \"o\"\ntype = \"oauth\"\noauth_token_enc = \"\"\n");
    home.write(".claude/x", "");  // the default profile directory exists: the OAuth account is usable
    auto got = turn(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "All accounts exhausted: no account was available to try");
    home.write("config.toml", "");
    *steady.now += 301s;
    got = turn(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "agent ops has `[prompt] cli_bare_mode = true` but no accounts are configured in the rotator. Add an API-key account or "
              "remove the bare_mode flag.");
}

TEST_F(Accounts, NoAccountsRunsOnceWithTheGatewayEnvironment) {
    home.write("config.toml", "");
    env.set("FAKE_CLAUDE_EXIT", "3");
    auto got = turn();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("claude CLI exit 3 (stream tail: \"ok\") [exit=3 lines=")) << got.error().text << ": no wrapper";
}

TEST_F(Accounts, SuccessRecordsUsage) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    keys({"a"});
    answer("a", success("ok", 1'000'000));
    ASSERT_TRUE(turn());
    auto rows = runner.telemetry.get()->recent_records(5);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].agent_id, "ops");
    EXPECT_EQ((*rows)[0].request_type, "dispatch");
    EXPECT_EQ(status("a").spent_this_month, 600u) << "charged the usage's estimate";
}

TEST_F(Accounts, HealthProbeRestoresAccounts) {
    keys({"k"});
    home.write("config.toml", home.read("config.toml") + "[[accounts]]\nid = \"o\"\ntype = \"oauth\"\n");
    home.write(".claude/x", "");
    auto rotator = cache.get_blocking(home.path());
    for (int i = 0; i < 3; ++i) rotator->on_error("k");
    rotator->on_billing_exhausted("o");
    ASSERT_FALSE(status("k").is_healthy);
    home.write(".claude/fake-auth.json", R"({"loggedIn":false})");
    EXPECT_EQ(rt.block_on(model::health_probe_pass(home.path(), cache)), 1u) << "the key account only";
    EXPECT_TRUE(status("k").is_healthy);
    EXPECT_FALSE(status("o").is_healthy);
    home.write(".claude/fake-auth.json", R"({"loggedIn":true})");
    EXPECT_EQ(rt.block_on(model::health_probe_pass(home.path(), cache)), 1u);
    EXPECT_TRUE(status("o").is_available) << "a logged-in OAuth account is back, its cooldown cleared";
    EXPECT_EQ(rt.block_on(model::health_probe_pass(home.path(), cache)), 0u);
}

TEST(HealthProbe, IntervalSetting) {
    test::TempHome home;
    EXPECT_EQ(model::health_check_interval_secs(home.path()), 60u);
    home.write("config.toml", "[rotation]\nhealth_check_interval_seconds = 5\n");
    EXPECT_EQ(model::health_check_interval_secs(home.path()), 5u) << "raised to 10 by the probe itself";
    home.write("config.toml", "[rotation]\nhealth_check_interval_seconds = \"often\"\n");
    EXPECT_EQ(model::health_check_interval_secs(home.path()), 60u);
}

TEST_F(Accounts, HealthProbeLoopStopsOnRequest) {
    keys({"k"});
    cache.get_blocking(home.path())->on_error("k");
    std::stop_source stop;
    auto loop = [&]() -> boost::asio::awaitable<void> {
        co_await model::run_health_probe(home.path(), 0, stop.get_token(), cache, 0ms);
    };
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    rt.block_on(loop());
    stopper.join();
    // An interval of 0 is raised to 10 s; a loop that slept it out instead of taking the stop
    // would return only after that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

}  // namespace
