// The local inference hot paths. ConfidenceRouter::route with the default 27 keywords on a 2 KB
// prompt and a 4 KB system prompt, beside a bare pass (lower-case once, then one find per keyword
// and step marker over the same text); and one generate through OpenAiCompatBackend to a loopback
// fake, beside a bare HttpClient POST of the same body to the same fake.
#include <benchmark/benchmark.h>

#include "side_by_side.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "fakes/fake_http_server.hpp"
#include "inference/openai_compat.hpp"
#include "inference/router.hpp"
#include "net/http_client.hpp"

#include <array>

namespace {

using namespace vellomar;
using namespace vellomar::inference;

std::string text_of(std::size_t bytes, std::string_view seed) {
    std::string out;
    while (out.size() < bytes) out.append(seed);
    out.resize(bytes);
    return out;
}

const std::string PROMPT = text_of(2048, "Could you look at the deployment logs from yesterday and tell me why 3 services restarted? ");
const std::string SYSTEM = text_of(4096, "You are Nova, the operations agent of a small team. Keep answers short and factual. ");

void BM_RouteBesideBarePass(benchmark::State& state) {
    RouterConfig config;
    config.enabled = true;
    const ConfidenceRouter router(config);
    std::vector<std::string> needles = RouterConfig::default_cloud_keywords();
    for (auto& k : RouterConfig::default_fast_keywords()) needles.push_back(k);
    for (auto m : {"first", "then", "next", "finally", "step", "1.", "2.", "3."}) needles.emplace_back(m);
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        pairs.round(
            [&] {
                auto d = router.route(SYSTEM, PROMPT);
                benchmark::DoNotOptimize(d);
            },
            [&] {
                const std::string text = core::unicode::to_lower(SYSTEM + " " + PROMPT);
                std::size_t hits = 0;
                for (const auto& n : needles) hits += text.find(n) != std::string::npos;
                benchmark::DoNotOptimize(hits);
            });
    }
    pairs.report(state, "route", "bare_pass", 2.0);
}
BENCHMARK(BM_RouteBesideBarePass)->Iterations(2000)->Unit(benchmark::kMicrosecond);

constexpr std::string_view REPLY =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Three services restarted after the 02:00 deploy: the health check timed out while the database migrated."},"finish_reason":"stop"}],"usage":{"prompt_tokens":812,"completion_tokens":24,"total_tokens":836}})";

void BM_GenerateBesideBarePost(benchmark::State& state) {
    test::FakeHttpServer fake;
    fake.on("/v1/chat/completions", test::FakeResponse{200, std::string(REPLY)});
    core::Runtime rt(2);
    net::HttpClient client;
    OpenAiCompatBackend backend({fake.base_url() + "/v1", std::string("sk-bench"), "local-model", std::nullopt}, client);
    InferenceRequest request;
    request.system_prompt = SYSTEM;
    request.prompt = PROMPT;
    const std::string body = OpenAiCompatBackend::chat_body(request, "local-model");
    const std::string url = fake.base_url() + "/v1/chat/completions";
    constexpr int CALLS = 20;
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        pairs.round(
            [&] {
                for (int i = 0; i < CALLS; ++i) {
                    auto r = rt.block_on(backend.generate(request));
                    if (!r) state.SkipWithError("generate failed");
                }
            },
            [&] {
                for (int i = 0; i < CALLS; ++i) {
                    net::ClientRequest post("POST", url);
                    post.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
                    post.body = body;
                    auto r = rt.block_on(client.request(std::move(post)));
                    if (!r || !r->ok()) state.SkipWithError("post failed");
                }
            });
    }
    pairs.report(state, "generate", "bare_post", 1.2);
}
BENCHMARK(BM_GenerateBesideBarePost)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
