// The OpenAI-compatible backend against a scripted server on 127.0.0.1.
#include "inference/openai_compat.hpp"

#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
using namespace vellomar::inference;

namespace {

// Carries a second choice so that the tests can tell which one is used, and prompt and completion
// counts that differ so that a mix-up would show.
constexpr std::string_view ANSWER =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi there"}},{"message":{"role":"assistant","content":"second"}}],"usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12}})";

// The backend and the scripted server talk over a real loopback connection, so the tests check the
// bytes that were sent as well as the parsed result.
class OpenAiCompat : public ::testing::Test {
protected:
    // The default suffix ends in two slashes on purpose: tests that build their backend this way
    // depend on both being trimmed before a path is appended.
    OpenAiCompatBackend backend(std::optional<std::string> key = std::nullopt, std::string suffix = "/v1//") {
        return OpenAiCompatBackend({server.base_url() + suffix, std::move(key), "configured", std::nullopt});
    }
    InferenceRequest request(std::string system = "be brief") {
        InferenceRequest r;
        r.system_prompt = std::move(system);
        r.prompt = "hello";
        return r;
    }
    // Leaves out requests to other paths, such as the availability check on the model list.
    std::vector<test::SeenRequest> chats() {
        std::vector<test::SeenRequest> out;
        for (auto& r : server.requests())
            if (r.path() == "/v1/chat/completions") out.push_back(r);
        return out;
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return rt.block_on(std::move(a));
    }
    core::Runtime rt{1};
    test::FakeHttpServer server;
};

TEST_F(OpenAiCompat, OneExchangePerGeneration) {
    server.on("/v1/chat/completions", test::FakeResponse{200, std::string(ANSWER)});
    auto b = backend("sk-test");
    EXPECT_EQ(b.chat_url(), server.base_url() + "/v1/chat/completions");
    EXPECT_EQ(b.models_url(), server.base_url() + "/v1/models");
    auto r = request();
    r.params.stop = {"END"};
    const auto answer = run(b.generate(r));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->text, "hi there");
    // The reply names no model and the request asked for none, so this is the configured name.
    EXPECT_EQ(answer->model, "configured");
    EXPECT_EQ(answer->prompt_tokens, 7u);
    EXPECT_EQ(answer->completion_tokens, 5u);
    EXPECT_EQ(answer->backend, BackendType::OpenAiCompat);
    const auto seen = chats();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
    // The body is compared as text, which fixes the key order too. The token limit, temperature
    // and top_p are the defaults, as the request sets only stop.
    EXPECT_EQ(seen[0].body,
              R"({"model":"configured","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello"}],)"
              R"("max_tokens":2048,"temperature":0.7,"top_p":0.9,"stop":["END"]})");
}

TEST_F(OpenAiCompat, RequestShapes) {
    server.on("/v1/chat/completions", test::FakeResponse{200, std::string(ANSWER)});
    auto b = backend();
    auto r = request("");
    r.model = "override";
    const auto answer = run(b.generate(r));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->model, "override");
    // Made as a second request so that the loop below covers both kinds: without a key, neither
    // carries an authorization header.
    ASSERT_TRUE(run(b.is_available()));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_FALSE(s.header("authorization")) << s.target;
    const auto body = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "override");
    ASSERT_EQ(body["messages"].size(), 1u) << "no system message for an empty system prompt";
    EXPECT_EQ(body["messages"][0]["role"], "user");
    // Optional parts are left out entirely, not sent as an empty list or as false.
    EXPECT_FALSE(body.contains("stop"));
    EXPECT_FALSE(body.contains("stream"));
}

TEST_F(OpenAiCompat, Replies) {
    // 1000 characters of two bytes each. The error text keeps the first 400 bytes, which are 200
    // whole characters, so the expected cut does not split one.
    const std::string long_body = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "é";
        return s;
    }();
    // When both optionals are empty the call must fail, but only the start of the message is
    // checked, because the rest is the JSON parser's own wording.
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> text;   // success
        std::optional<std::string> error;  // failure text
    };
    // An empty choices list is a success with empty text, but a missing one is an error. In the
    // same way usage may be absent or null, yet once present it must be complete. The error names
    // the path down to the object that lacks the field.
    const Case cases[] = {
        {200, R"({"choices":[]})", "", std::nullopt},
        {200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"usage":null})", "x", std::nullopt},
        {200, R"({"object":"chat"})", std::nullopt, "HTTP backend error: Failed to parse response: missing field `choices`"},
        {200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", std::nullopt,
         "HTTP backend error: Failed to parse response: missing field `content` for key `choices[0].message`"},
        {200, R"({"choices":[],"usage":{"prompt_tokens":1}})", std::nullopt,
         "HTTP backend error: Failed to parse response: missing field `completion_tokens` for key `usage`"},
        {200, "not json", std::nullopt, std::nullopt},
        {500, long_body, std::nullopt, "HTTP backend error: HTTP 500 Internal Server Error: " + long_body.substr(0, 400)},
        {404, "gone", std::nullopt, "HTTP backend error: HTTP 404 Not Found: gone"},
    };
    auto b = backend();
    for (const auto& c : cases) {
        // Sets the reply for the same path anew on each round, so one server and one backend serve
        // all the cases.
        server.on("/v1/chat/completions", test::FakeResponse{c.status, c.body});
        const auto answer = run(b.generate(request()));
        if (c.text) {
            ASSERT_TRUE(answer) << c.body << ": " << answer.error().to_string();
            EXPECT_EQ(answer->text, *c.text);
            // None of the successful cases carries usage figures, so the count is 0 and the rate
            // has to come out as 0 too.
            EXPECT_EQ(answer->completion_tokens, 0u);
            EXPECT_EQ(answer->tokens_per_second, 0.0);
        } else {
            ASSERT_FALSE(answer) << c.body;
            EXPECT_EQ(answer.error().kind(), InferenceError::Kind::Http);
            if (c.error) EXPECT_EQ(answer.error().to_string(), *c.error);
            else EXPECT_TRUE(answer.error().to_string().starts_with("HTTP backend error: Failed to parse response: "));
        }
    }
}

TEST_F(OpenAiCompat, AvailabilityAndTransportFailures) {
    auto b = backend();
    EXPECT_TRUE(run(b.is_available()));
    // The server still answers, so availability depends on the status and not just on a
    // connection.
    server.on("/v1/models", test::FakeResponse{503, "down"});
    EXPECT_FALSE(run(b.is_available()));

    // The inner server is destroyed at the end of the block, which leaves a well-formed address
    // where nothing listens any more.
    std::string closed;
    {
        test::FakeHttpServer gone;
        closed = gone.base_url();
    }
    OpenAiCompatBackend nowhere({closed, std::nullopt, "m", std::nullopt});
    EXPECT_FALSE(run(nowhere.is_available()));
    const auto answer = run(nowhere.generate(request()));
    ASSERT_FALSE(answer);
    // Only the prefix is compared, since the rest describes the failed connection and depends on
    // the system.
    EXPECT_TRUE(answer.error().to_string().starts_with("HTTP backend error: ")) << answer.error().to_string();
}

TEST_F(OpenAiCompat, ModelBookkeeping) {
    auto b = backend();
    EXPECT_EQ(run(b.loaded_model()), std::nullopt);
    // The requested name is ignored: the record describes the configured model, and its path is
    // the base address.
    const auto loaded = run(b.load_model("anything", GenerationParams{}));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "configured");
    EXPECT_EQ(loaded->path, server.base_url() + "/v1//") << "the base address as written";
    EXPECT_EQ(loaded->architecture, "remote");
    EXPECT_EQ(loaded->context_length, 4096u);
    // The record is kept until unload_model(), after which the answer is empty again, as it was
    // before loading.
    EXPECT_EQ(run(b.loaded_model()), *loaded);
    ASSERT_TRUE(run(b.unload_model()));
    EXPECT_EQ(run(b.loaded_model()), std::nullopt);
    EXPECT_TRUE(server.requests().empty()) << "bookkeeping never contacts the server";
    EXPECT_FALSE(b.requires_local_file());
    EXPECT_EQ(b.name(), "openai-compat");
}

TEST_F(OpenAiCompat, FloatsAreWrittenAsTheirShortestDecimal) {
    auto r = request("");
    // Widened to double, 0.3f would print as 0.30000001192092896, so the number has to be written
    // from the float itself. A whole value such as 1.0f loses its decimal point.
    r.params.temperature = 0.3f;
    r.params.top_p = 1.0f;
    // Called on the class, so no backend or server takes part. The model name is passed in and
    // does not come from the request.
    EXPECT_EQ(OpenAiCompatBackend::chat_body(r, "m"),
              R"({"model":"m","messages":[{"role":"user","content":"hello"}],"max_tokens":2048,"temperature":0.3,"top_p":1})");
}

}  // namespace
