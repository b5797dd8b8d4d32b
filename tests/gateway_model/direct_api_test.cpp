// The Messages API call against a local fake: the request it sends, the answer it reads, the
// error texts, and the key lookup and cost record around it.
#include "gateway/model/direct_api.hpp"

#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "fake_http_server.hpp"
#include "fixture.hpp"
#include "gateway/runner/runner_context.hpp"
#include "security/config_crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
namespace da = gateway::model;
namespace cr = gateway::runner;
namespace model = vellomar::gateway::model;
namespace ct = stores;

namespace {

TEST(NormalizeSystemPrompt, Table) {
    struct Case {
        std::string_view in, want;
    };
    for (auto [in, want] : {Case{"a  \r\n\r\n\r\n b\t", "a\n\n b\n"}, {"", "\n"}, {"\nx", "\n\nx\n"}, {"a\n", "a\n"},
                            {"a\n\n\n\nb\n\n", "a\n\nb\n"}, {"x\u3000", "x\n"}})
        EXPECT_EQ(da::normalize_system_prompt(in), want) << in;
}

TEST(RequestBody, CacheMarks) {
    auto body = [](std::optional<std::string> dynamic, std::size_t prior) {
        std::vector<da::PriorMessage> messages;
        for (std::size_t i = 0; i < prior; ++i) messages.emplace_back(i % 2 ? "assistant" : "user", std::to_string(i));
        return nlohmann::ordered_json::parse(da::build_request_body("m", "sys", dynamic, messages, "hi"));
    };
    auto plain = body(" \n ", 0);
    EXPECT_EQ(plain.dump(), R"({"model":"m","max_tokens":4096,"system":[{"type":"text","text":"sys\n","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"}]})");
    auto dynamic = body("x", 0);
    ASSERT_EQ(dynamic["system"].size(), 2u);
    EXPECT_EQ(dynamic["system"][1].dump(), R"({"type":"text","text":"x"})");
    for (auto [prior, marked] : {std::pair<std::size_t, int>{3, -1}, {4, 0}, {10, 6}}) {
        auto j = body(std::nullopt, prior);
        for (std::size_t i = 0; i < j["messages"].size(); ++i)
            EXPECT_EQ(j["messages"][i].contains("cache_control"), static_cast<int>(i) == marked) << prior << " / " << i;
    }
}

class DirectApi : public ::testing::Test {
protected:
    std::expected<da::DirectAnswer, agent::ModelError> call(std::optional<std::string> dynamic = std::nullopt,
                                                      const da::Endpoint* endpoint = nullptr) {
        return rt.block_on(da::call_direct_api_with_dynamic(endpoint ? *endpoint : runner.direct_api, "sk-test", "claude-x", "static",
                                                            std::move(dynamic), {}, "question"));
    }

    test::FakeHttpServer server;
    test::ScopedEnv env;
    test::TempHome home;
    core::Runtime rt{2};
    cr::RunnerContext runner{cr::RunnerOptions{.direct_api_base = server.base_url()}};
};

TEST_F(DirectApi, SendsTheRequestAndJoinsTheText) {
    server.respond(200, R"({"content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"t"},{"type":"text","text":"world"}],
                           "usage":{"input_tokens":100,"output_tokens":7,"cache_read_input_tokens":300,"cache_creation_input_tokens":100}})");
    auto got = call("tasks");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->text, "Helloworld");
    ASSERT_TRUE(got->usage);
    EXPECT_EQ(*got->usage, (ct::TokenUsage{100, 300, 100, 7}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/messages");
    std::map<std::string, std::string> headers(seen[0].headers.begin(), seen[0].headers.end());
    EXPECT_EQ(headers["x-api-key"], "sk-test");
    EXPECT_EQ(headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(headers["anthropic-beta"], "prompt-caching-2024-07-31");
    EXPECT_EQ(headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].body, da::build_request_body("claude-x", "static", std::string("tasks"), {}, "question"));
}

TEST_F(DirectApi, ErrorTexts) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    const std::string long_body(500, 'e');
    const Case cases[] = {
        {400, R"({"error":{"type":"invalid_request_error","message":"bad model"}})",
         "Anthropic API error (400 Bad Request): invalid_request_error - bad model"},
        {529, long_body, "Anthropic API error (529 <unknown status code>): " + long_body.substr(0, 200)},
        {503, R"({"error":{"type":"overloaded_error"}})", R"(Anthropic API error (503 Service Unavailable): {"error":{"type":"overloaded_error"}})"},
        {200, R"({"id":"x"})", "Failed to parse API response: missing field `content`"},
        {200, "not json", "Failed to parse API response: invalid JSON"},
    };
    for (const auto& c : cases) {
        server.respond(c.status, c.body);
        auto got = call();
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().text, c.want);
    }
}

TEST_F(DirectApi, AnErrorCarriesItsOutcome) {
    using O = da::CallOutcome;
    const std::pair<std::pair<int, std::string>, O> cases[] = {
        {{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"}, O::RateLimit},
        {{529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}, O::Overloaded},
        {{503, "busy"}, O::Overloaded},
        {{401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"}, O::Authentication},
        {{400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low"}})"}, O::Billing},
        {{400, R"({"error":{"type":"invalid_request_error","message":"bad model"}})"}, O::Unknown},
    };
    for (const auto& [answer, outcome] : cases) {
        server.respond(answer.first, answer.second);
        auto got = rt.block_on(da::call_direct_api_with_dynamic(runner.direct_api, "sk-test", "m", "s", std::nullopt, {}, "q"));
        ASSERT_FALSE(got);
        EXPECT_EQ(agent::debug_name(got.error().outcome), agent::debug_name(outcome)) << got.error().text;
    }
}

TEST_F(DirectApi, TheTurnRouteReadsAnthropicBaseUrl) {
    // A runner built with no address of its own, as the gateway builds it.
    env.set("ANTHROPIC_BASE_URL", server.base_url());
    env.set("ANTHROPIC_API_KEY", "sk-env");
    cr::RunnerContext plain;
    EXPECT_EQ(plain.direct_api.base_url(), server.base_url());
    server.respond(200, R"({"content":[{"type":"text","text":"from the fake"}]})");
    auto got = rt.block_on(model::try_direct_api(plain, std::nullopt, home.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->text, "from the fake");
    EXPECT_FALSE(got->cost_usd) << "an answer without usage has a cost nobody knows, not a cost of nothing";
    ASSERT_EQ(server.requests().size(), 1u);

    // Plain http to a host off the loopback is refused, naming the variable; nothing is sent.
    env.set("ANTHROPIC_BASE_URL", "http://example.com");
    cr::RunnerContext refused;
    auto no = rt.block_on(model::try_direct_api(refused, std::nullopt, home.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
    ASSERT_FALSE(no);
    EXPECT_NE(no.error().text.find("ANTHROPIC_BASE_URL"), std::string::npos) << no.error().text;
    EXPECT_EQ(server.requests().size(), 1u);
    env.unset("ANTHROPIC_BASE_URL");
    EXPECT_EQ(cr::RunnerContext().direct_api.base_url(), da::DEFAULT_BASE_URL);
}

TEST_F(DirectApi, UnreachableServer) {
    const da::Endpoint unreachable("http://127.0.0.1:1");
    auto got = call(std::nullopt, &unreachable);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with("HTTP request failed: ")) << got.error().text;
}

TEST_F(DirectApi, TryDirectApiNeedsAKey) {
    auto got = rt.block_on(model::try_direct_api(runner, std::nullopt, home.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "No API key available for Direct API (OAuth accounts require CLI path)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DirectApi, TryDirectApiUsesTheSealedKeyAndRecordsCost) {
    auto sealed = security::encrypt_value("sk-sealed", home.path());
    ASSERT_TRUE(sealed);
    home.write("config.toml", "[api]\nanthropic_api_key = \"\"\nanthropic_api_key_enc = \"" + *sealed + "\"\n");
    ASSERT_TRUE(runner.telemetry.init(home.path()));
    server.respond(200, R"({"content":[{"type":"text","text":"answer"}],"usage":{"input_tokens":10,"output_tokens":2}})");
    auto got = rt.block_on(model::try_direct_api(runner, std::nullopt, home.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->text, "answer");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::map<std::string, std::string> headers(seen[0].headers.begin(), seen[0].headers.end());
    EXPECT_EQ(headers["x-api-key"], "sk-sealed");
    auto rows = runner.telemetry.get()->recent_records(5);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].request_type, "cron");
    EXPECT_EQ((*rows)[0].input_tokens, 10u);
    // The key is the account "main" of the walk, which charged it and booked the run under it.
    EXPECT_EQ((*rows)[0].account_id, "main");
    EXPECT_EQ((*rows)[0].route, "direct_api");

    server.respond(200, R"({"content":[{"type":"tool_use"}],"usage":{"input_tokens":10,"output_tokens":2}})");
    got = rt.block_on(model::try_direct_api(runner, std::nullopt, home.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "All accounts exhausted. Last error: Empty response from Anthropic API");
    EXPECT_EQ(runner.telemetry.get()->recent_records(5)->size(), 2u) << "an empty answer is billed, and booked";
}

// The Messages API route walks the API-key accounts as every route does, and a login is never
// sent to it.
TEST_F(DirectApi, TryDirectApiWalksTheKeyAccounts) {
    home.write("config.toml",
               "[[accounts]]\nid = \"login\"\ntype = \"oauth\"\noauth_token = \"sk-ant-oat01-login\"\npriority = 1\n"
               "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 2\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 3\n");
    server.on("/v1/messages", [](const test::SeenRequest& r) {
        if (r.header("x-api-key") == "sk-a")
            return test::FakeResponse{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "application/json",
                                      {{"retry-after", "30"}}};
        return test::FakeResponse{200, R"({"content":[{"type":"text","text":"from b"}]})"};
    });
    test::ManualClock clock;
    cr::RunnerContext clocked{cr::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}, .direct_api_base = server.base_url()}};
    auto got = rt.block_on(model::try_direct_api(clocked, std::nullopt, home.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->text, "from b");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("x-api-key"), "sk-a");
    EXPECT_EQ(seen[1].header("x-api-key"), "sk-b");
    // The 429 cooled "a" down for the wait its retry-after named, not the configured 120 s.
    auto rotator = rt.block_on(clocked.rotators.get(home.path()));
    ASSERT_TRUE(rotator);
    EXPECT_EQ(test::account_status(**rotator, "a").state, "rate_limited");
    EXPECT_EQ(test::account_status(**rotator, "a").state_until, clock.at(std::chrono::seconds(30)));
    EXPECT_EQ(model::retry_after_of(" 12 "), std::chrono::milliseconds(12000));
    EXPECT_EQ(model::retry_after_of("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
}

// The installation's key (ANTHROPIC_API_KEY, else `[api]`) answers where the walk has no API-key
// account to offer (only a login, or every key account resting) or each it offered failed on its
// own account; never a resting account's own key under another name, and no request at all
// without any key.
TEST_F(DirectApi, TheInstallationKeyAnswersWhereTheWalkHasNoKeyAccountToOffer) {
    const std::string login = "[[accounts]]\nid = \"login\"\ntype = \"oauth\"\noauth_token = \"sk-ant-oat01-login\"\npriority = 1\n";
    const std::string two_keys = "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 2\n[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 3\n";
    struct Case {
        std::string name, config;
        std::optional<std::string> env_key;
        bool rest_first;  // both key accounts rate-limited before the call
        std::vector<std::string> asked;  // the keys the requests carried, in order
        std::string answer_or_error;
    };
    const std::vector<Case> cases = {
        {"only a login, a key in [api]", login + "[api]\nanthropic_api_key = \"sk-inst\"\n", std::nullopt, false, {"sk-inst"}, "from sk-inst"},
        {"only a login, an exported key", login, "sk-inst", false, {"sk-inst"}, "from sk-inst"},
        {"two key accounts resting, a key in [api]", login + two_keys + "[api]\nanthropic_api_key = \"sk-inst\"\n", std::nullopt, true,
         {"sk-inst"}, "from sk-inst"},
        {"two key accounts rate-limited now, an exported key", two_keys, "sk-inst", false, {"sk-a", "sk-b", "sk-inst"}, "from sk-inst"},
        {"the exported key is a resting account's own", login + two_keys, "sk-a", true, {}, "All accounts exhausted. Last error: account"},
        {"only a login, no key", login, std::nullopt, false, {}, "No API key available for Direct API (OAuth accounts require CLI path)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome here;
        here.write("config.toml", c.config);
        if (c.env_key) env.set("ANTHROPIC_API_KEY", *c.env_key);
        else env.unset("ANTHROPIC_API_KEY");
        test::FakeHttpServer api;
        api.on("/v1/messages", [](const test::SeenRequest& r) {
            const auto key = r.header("x-api-key").value_or("");
            if (key == "sk-a" || key == "sk-b")
                return test::FakeResponse{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "application/json",
                                          {{"retry-after", "30"}}};
            return test::FakeResponse{200, R"({"content":[{"type":"text","text":"from )" + key + R"("}],"usage":{"input_tokens":10,"output_tokens":2}})"};
        });
        test::ManualClock clock;
        cr::RunnerContext clocked{cr::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}, .direct_api_base = api.base_url()}};
        ASSERT_TRUE(clocked.telemetry.init(here.path()));
        auto rotator = rt.block_on(clocked.rotators.get(here.path()));
        ASSERT_TRUE(rotator);
        if (c.rest_first)
            for (const auto* id : {"a", "b"}) (*rotator)->on_rate_limited(id, std::chrono::seconds(30));
        auto got = rt.block_on(model::try_direct_api(clocked, std::nullopt, here.path(), "ops", "q", "m", "s", ct::RequestType::Cron));
        std::vector<std::string> asked;
        for (const auto& r : api.requests()) asked.push_back(r.header("x-api-key").value_or(""));
        EXPECT_EQ(asked, c.asked);
        if (c.answer_or_error.starts_with("from ")) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->text, c.answer_or_error);
            // Booked once, under no account: the installation's key is none of the walk's.
            auto rows = clocked.telemetry.get()->recent_records(5);
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].account_id, "");
        } else {
            ASSERT_FALSE(got) << got->text;
            EXPECT_TRUE(got.error().text.starts_with(c.answer_or_error)) << got.error().text;
        }
    }
}

TEST(ApiKey, Sources) {
    test::ScopedEnv env;
    test::TempHome home;
    EXPECT_EQ(model::get_api_key_blocking(home.path()), "");
    home.write("config.toml", "[api]\nanthropic_api_key = \"sk-plain\"\n");
    env.set("ANTHROPIC_API_KEY", "");
    EXPECT_EQ(model::get_api_key_blocking(home.path()), "sk-plain") << "an empty variable falls through to the file";
    env.set("ANTHROPIC_API_KEY", "sk-env");
    EXPECT_EQ(model::get_api_key_blocking(home.path()), "sk-env");
    env.unset("ANTHROPIC_API_KEY");
    home.write("config.toml", "[api]\nanthropic_api_key = \"\"\nanthropic_api_key_enc = \"bm90IHNlYWxlZA==\"\n");
    EXPECT_EQ(model::get_api_key_blocking(home.path()), "") << "a sealed value that does not open and an empty plain one";
}

}  // namespace
