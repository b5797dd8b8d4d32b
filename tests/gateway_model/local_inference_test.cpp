// Local offload: the engine built once per runner, switched off for good when it has no
// backend, the router's escalation to the cloud, and the real engine behind the seam answering
// from an OpenAI-compatible server.
#include "gateway/runner/claude_runner.hpp"
#include "gateway/model/local_route.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

using namespace vellomar;
namespace cr = gateway::runner;
namespace model = gateway::model;
namespace asio = boost::asio;

namespace {

class FakeEngine : public model::LocalInferenceEngine {
public:
    explicit FakeEngine(bool router, bool available = true) : router_(router), available_(available) {}
    asio::awaitable<bool> has_available_backend() override { co_return available_; }
    bool router_enabled() const override { return router_; }
    asio::awaitable<std::expected<std::optional<model::InferenceResponse>, std::string>> route_and_generate(model::InferenceRequest r) override {
        if (r.prompt == "hard") co_return std::optional<model::InferenceResponse>();
        co_return std::optional<model::InferenceResponse>(model::InferenceResponse{"routed:" + r.model.value_or("-"), "m", 1, 1.0, 1});
    }
    asio::awaitable<std::expected<model::InferenceResponse, std::string>> generate(model::InferenceRequest r) override {
        if (r.prompt == "fail") co_return std::unexpected(std::string("out of memory"));
        co_return model::InferenceResponse{"local:" + r.model.value_or("-") + ":" + r.system_prompt, "m", 1, 1.0, 1};
    }

private:
    bool router_, available_;
};

class LocalInference : public ::testing::Test {
protected:
    // A factory that takes a while, so that callers arriving together all find the build running.
    void engine(std::shared_ptr<model::LocalInferenceEngine> e) {
        local.set_engine_factory([this, e](std::filesystem::path) -> asio::awaitable<model::EngineBuild> {
            ++builds;
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
            co_return e;
        });
    }
    model::TextResult call(std::string prompt, std::optional<std::string> model = std::nullopt) {
        return model::text_of(rt.block_on(local.call(home.path(), std::move(prompt), "sys", std::move(model))));
    }
    test::TempHome home;
    core::Runtime rt{2};
    model::LocalInference local;
    std::atomic<int> builds{0};
};

TEST_F(LocalInference, WithoutABackendOffloadStaysOffAfterOneNotice) {
    // No inference.toml: the real engine is built silently, disabled, and has no backend; it is
    // said once, and not as a warning (nothing is wrong with a gateway without a local model).
    test::InfoLogs info;
    log::Capture logs;
    EXPECT_EQ(call("q"), model::TextResult(std::unexpected(model::ModelError{"Local inference engine not available", model::CallOutcome::Transport})));
    EXPECT_EQ(call("q"), model::TextResult(std::unexpected(model::ModelError{"Local inference engine not available", model::CallOutcome::Transport})));
    std::size_t notices = 0;
    for (const auto& line : logs.lines()) notices += line.find(" INFO ") != std::string::npos && line.find("reports no available backend") != std::string::npos;
    EXPECT_EQ(notices, 1u);
    EXPECT_FALSE(logs.contains("inference.toml:")) << "a missing file is no reason to warn";

    engine(std::make_shared<FakeEngine>(false, false));
    local.reset();
    EXPECT_FALSE(call("q"));
    EXPECT_FALSE(call("q"));
    EXPECT_EQ(builds, 1) << "no backend: switched off for the process";
}

TEST_F(LocalInference, TwoFirstCallsBuildOneEngine) {
    engine(std::make_shared<FakeEngine>(false));
    auto both = [this]() -> asio::awaitable<std::pair<model::TextResult, model::TextResult>> {
        auto ex = co_await asio::this_coro::executor;
        auto first = asio::co_spawn(ex, local.call(home.path(), "a", "s", std::nullopt), asio::use_awaitable);
        auto second = asio::co_spawn(ex, local.call(home.path(), "b", "s", std::nullopt), asio::use_awaitable);
        auto one = co_await std::move(first);
        auto two = co_await std::move(second);
        co_return std::pair{model::text_of(std::move(one)), model::text_of(std::move(two))};
    };
    auto [one, two] = rt.block_on(both());
    EXPECT_EQ(one, "local:-:s");
    EXPECT_EQ(two, "local:-:s");
    EXPECT_EQ(builds, 1);
}

TEST_F(LocalInference, DirectAndRoutedPaths) {
    engine(std::make_shared<FakeEngine>(false));
    EXPECT_EQ(call("q", "tiny"), "local:tiny:sys");
    EXPECT_EQ(call("fail"), model::TextResult(std::unexpected(model::ModelError{"Local inference error: out of memory", model::CallOutcome::Transport})));
    EXPECT_EQ(call("q"), "local:-:sys") << "a generation failure keeps the engine";
    EXPECT_EQ(builds, 1);

    local.reset();
    engine(std::make_shared<FakeEngine>(true));
    EXPECT_EQ(call("q", "tiny"), "routed:tiny");
    EXPECT_EQ(call("hard").error().outcome, model::CallOutcome::Escalated);
}

// The real engine behind the seam: the router's model reaches the server, the [generation] table
// goes with the request, and a query the router sends to the cloud reaches no server at all.
TEST_F(LocalInference, TheRoutersModelWinsOverTheRequestedOne) {
    test::FakeHttpServer server;
    server.on("/v1/chat/completions",
              test::FakeResponse{200, R"({"choices":[{"message":{"role":"assistant","content":"from the fake"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"});
    home.write("inference.toml", "enabled = true\n[generation]\nmax_tokens = 99\n[openai_compat]\nbase_url = \"" + server.base_url() +
                                     "/v1\"\nmodel = \"configured\"\napi_key = \"sk-local\"\n"
                                     "[router]\nenabled = true\nfast_model = \"fast-one\"\nstrong_model = \"strong-one\"\n");
    local.set_engine_factory(model::inference_engine_factory());
    EXPECT_EQ(call("hello", "requested"), "from the fake");
    std::vector<test::SeenRequest> chats;
    for (auto& r : server.requests())
        if (r.path() == "/v1/chat/completions") chats.push_back(r);
    ASSERT_EQ(chats.size(), 1u);
    const auto body = nlohmann::json::parse(chats[0].body);
    EXPECT_EQ(body["model"], "fast-one");
    EXPECT_EQ(body["max_tokens"], 99);
    EXPECT_EQ(chats[0].header("authorization"), "Bearer sk-local");

    const std::string hard = "Please refactor the whole architecture: first split it, then merge the parts";
    EXPECT_EQ(call(hard).error().outcome, model::CallOutcome::Escalated);
    std::size_t after = 0;
    for (auto& r : server.requests()) after += r.path() == "/v1/chat/completions";
    EXPECT_EQ(after, 1u);
}

// A local server that ignores max_tokens and sends megabytes: the chat gets at most what
// max_tokens could spell, and a note that the answer was cut; an answer within it is untouched.
TEST_F(LocalInference, AnAnswerPastMaxTokensIsCutWithANote) {
    test::FakeHttpServer server;
    std::string flood;
    for (int i = 0; flood.size() < (3u << 20); ++i) flood += "word" + std::to_string(i) + " 名 ";
    server.on("/v1/chat/completions", test::FakeResponse{200, nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", flood}}}}}},
                                                                             {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 9}}}}
                                                                  .dump()});
    home.write("inference.toml", "enabled = true\n[generation]\nmax_tokens = 100\n[openai_compat]\nbase_url = \"" + server.base_url() +
                                     "/v1\"\nmodel = \"configured\"\n[router]\nenabled = true\nfast_model = \"fast-one\"\n");
    local.set_engine_factory(model::inference_engine_factory());
    const auto got = call("hello");
    ASSERT_TRUE(got) << got.error().text;
    const std::string note = "\n\n[The local model's answer was cut: it was longer than its max_tokens (100) allow.]";
    ASSERT_TRUE(got->ends_with(note)) << got->substr(got->size() - 200);
    const auto kept = got->substr(0, got->size() - note.size());
    EXPECT_LE(kept.size(), 1600u);
    EXPECT_GE(kept.size(), 1590u);
    EXPECT_TRUE(flood.starts_with(kept));  // cut on a character boundary, nothing rewritten
    EXPECT_TRUE(core::is_valid_utf8(*got));
}

}  // namespace
