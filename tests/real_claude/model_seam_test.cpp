// The model seam with the real `claude`: the dispatcher's turn carries the agent's own system
// prompt to the service, an overloaded service is answered at once by the agent's fallback model
// on the same account, which never cools down for it, and a service that cannot be reached ends
// the run within the program's few retries.
#include "real_claude/real_claude.hpp"

#include "core/runtime.hpp"
#include "gateway/channel_reply/failure.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace vellomar::test::real {
namespace {

// The system text of a Messages API request, its blocks joined.
std::string system_text(const SeenRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("system")) return {};
    const auto& system = body["system"];
    if (system.is_string()) return system.get<std::string>();
    std::string all;
    for (const auto& block : system)
        if (block.is_object() && block.contains("text") && block["text"].is_string()) all += block["text"].get<std::string>() + "\n";
    return all;
}

std::string model_of(const SeenRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    return body.is_object() ? body.value("model", std::string()) : std::string();
}

class RealModelSeam : public ::testing::Test {
protected:
    void SetUp() override {
        onboard(home.path());
        // One API-key account in the rotation, so a cool-down would show on it.
        std::ofstream(home.path() / "config.toml", std::ios::app)
            << "\n[[accounts]]\nid = \"main\"\napi_key = \"sk-ant-real-e2e\"\npriority = 1\nmonthly_budget_cents = 100000\n";
        std::ofstream(home.path() / "agents" / "nimo" / "SOUL.md", std::ios::app) << "\nSoul marker: seam-soul-5b1.\n";
        auto env = vellomar_env(home.path());
        env["VELLOMAR_BIN"] = vellomar_bin().string();
        for (const auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
        registry = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(home.path() / "agents"));
        ASSERT_TRUE(registry->registry.scan());
    }
    gateway::model::TextResult turn(const std::string& prompt) {
        return gateway::model::text_of(rt.block_on(
            gateway::runner::call_claude_for_agent_with_type(runner, home.path(), "nimo", prompt, registry, stores::RequestType::Dispatch)));
    }
    // A chat reply's model call (the rotated print child) under the runner's accounts; its limit is
    // far beyond the program's bounded retries and waits, so a run that sits one out has regressed.
    gateway::model::TextResult reply(std::string prompt) {
        gateway::model::CallOptions options;
        options.runner = &runner;
        options.hard_timeout = std::chrono::seconds(150);
        return gateway::model::text_of(rt.block_on(gateway::model::call_claude_cli_rotated(
            {.prompt = std::move(prompt), .model = "claude-sonnet-4-6", .home = home.path(), .options = std::move(options)})));
    }
    agent::AccountStatus account() {
        auto rotator = rt.block_on(runner.rotators.get(home.path()));
        EXPECT_TRUE(rotator);
        for (const auto& s : (*rotator)->status())
            if (s.id == "main") return s;
        ADD_FAILURE() << "no account main";
        return {};
    }

    TempHome home;
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    gateway::runner::RunnerContext runner;
    std::shared_ptr<gateway::runner::SharedAgentRegistry> registry;
    core::Runtime rt{2};
};

TEST_F(RealModelSeam, DispatchedTurnCarriesTheAgentsOwnPromptAndIsBookedOnce) {
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    model_fake().when("[seam-prompt]", StreamScript::say("Prompt seen."));
    const auto answer = turn("[seam-prompt] who are you?");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "Prompt seen.");
    const auto seen = model_fake().requests_with("[seam-prompt]");
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_NE(system_text(r).find("Soul marker: seam-soul-5b1."), std::string::npos) << system_text(r);
    // The account walk books the run once, under the agent, the account and the route's row,
    // and charges the account for it.
    auto rows = runner.telemetry.get()->recent_records(10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().agent_id, "nimo");
    EXPECT_EQ(rows->front().account_id, "main");
    EXPECT_EQ(rows->front().route, "dispatcher");
    EXPECT_EQ(rows->front().request_type, "dispatch");
    EXPECT_EQ(account().total_requests, 1u);
}

TEST_F(RealModelSeam, OverloadIsAnsweredByTheFallbackModelWithNoCoolDown) {
    model_fake().when_model("[seam-529]", "claude-sonnet-4-6", StreamScript::fail(529));
    model_fake().when("[seam-529]", StreamScript::say("The fallback model answered."));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto answer = turn("[seam-529] status please");
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(*answer, "The fallback model answered.");
        const auto s = account();
        EXPECT_TRUE(s.is_available) << "an overload is the service's, not the account's";
        EXPECT_TRUE(s.is_healthy);
    }
    // Both turns asked the primary model first, the same account each time: nothing cooled down
    // between them.
    std::vector<std::string> models;
    for (const auto& r : model_fake().requests_with("[seam-529]"))
        if (const auto m = model_of(r); m == "claude-sonnet-4-6" || m == "claude-haiku-4-5") models.push_back(m);
    EXPECT_EQ(std::count(models.begin(), models.end(), "claude-sonnet-4-6"), 2) << ::testing::PrintToString(models);
    EXPECT_GE(std::count(models.begin(), models.end(), "claude-haiku-4-5"), 2) << ::testing::PrintToString(models);
    for (const auto& r : model_fake().requests_with("[seam-529]")) EXPECT_EQ(r.header("x-api-key").value_or(""), "sk-ant-real-e2e");
}

// A connection the service drops, or refuses, ends the run after the program's few retries with
// its own words: never a wait to the run's limit, nor an overload for the fallback model, nor a
// mark against the account.
TEST_F(RealModelSeam, ADroppedOrRefusedConnectionEndsTheRunWithTheProgramsOwnWords) {
    model_fake().when("[seam-drop]", StreamScript::dropped());
    auto dropped = reply("[seam-drop] hello");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(agent::debug_name(dropped.error().outcome), "Unreachable") << dropped.error().text;
    EXPECT_NE(dropped.error().text.find("API Error: "), std::string::npos) << "the program's own words: " << dropped.error().text;
    const auto tries = model_fake().requests_with("[seam-drop]").size();
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 6u) << "the program's own retries are bounded";
    EXPECT_TRUE(account().is_available) << "nothing the account did";
    EXPECT_EQ(account().total_requests, 0u);

    // A dispatched turn: no fallback model, which would meet the same connection.
    auto turned = turn("[seam-drop] again");
    ASSERT_FALSE(turned);
    EXPECT_EQ(agent::debug_name(turned.error().outcome), "Unreachable") << turned.error().text;
    for (const auto& r : model_fake().requests_with("[seam-drop] again")) EXPECT_EQ(model_of(r), "claude-sonnet-4-6");

    // Nothing listening at all.
    ScopedEnv closed("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(free_loopback_port()));
    auto refused = reply("[seam-refused] hello");
    ASSERT_FALSE(refused);
    EXPECT_EQ(agent::debug_name(refused.error().outcome), "Unreachable") << refused.error().text;
    EXPECT_NE(refused.error().text.find("ECONNREFUSED"), std::string::npos) << refused.error().text;
}

// A 429 whose retry-after the program would wait out ends the run at once: the account cools down
// for the service's own wait, and the chat's notice says when the model is tried again, not that
// there is no account.
TEST_F(RealModelSeam, ARateLimitedAccountIsToldAsSuchWithTheTimeItIsTriedAgain) {
    model_fake().when("[seam-429]", StreamScript::fail_retry_after(429, 40));
    auto limited = reply("[seam-429] hello");
    ASSERT_FALSE(limited);
    EXPECT_EQ(agent::debug_name(limited.error().outcome), "RateLimit") << limited.error().text;
    EXPECT_EQ(model_fake().requests_with("[seam-429]").size(), 1u) << "the program's own wait of 40 s is not sat out";
    ASSERT_TRUE(limited.error().retry_after) << limited.error().text;
    EXPECT_GE(*limited.error().retry_after, std::chrono::seconds(40));
    EXPECT_NE(limited.error().text.find("account 'main' is rate-limited, tried again at "), std::string::npos) << limited.error().text;
    EXPECT_EQ(account().state, "rate_limited");
    const auto notice = gateway::channel_reply::format_fallback_message("Nimo", limited.error());
    EXPECT_NE(notice.find("暫時忙線中（API 使用量已達上限）"), std::string::npos) << notice;
    EXPECT_NE(notice.find("帳號正在冷卻，將於 "), std::string::npos) << notice;
    EXPECT_EQ(notice.find("請先到儀表板設定 OAuth 或 API Key"), std::string::npos) << notice;

    // While it cools nothing is sent, and the words are the same.
    auto again = reply("[seam-429] hello again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text.rfind("All accounts exhausted. Last error: account 'main' is rate-limited, tried again at ", 0), 0u)
        << again.error().text;
    // A turn of the turn runner (a cron run records this as its last error) says the same.
    auto cron = turn("[seam-429] the nightly report");
    ASSERT_FALSE(cron);
    EXPECT_NE(cron.error().text.find("account 'main' is rate-limited, tried again at "), std::string::npos) << cron.error().text;
    EXPECT_EQ(cron.error().text.find("No accounts available"), std::string::npos) << cron.error().text;
    EXPECT_EQ(model_fake().requests_with("[seam-429]").size(), 1u);
}

}  // namespace
}  // namespace vellomar::test::real
