// The plain vocabulary: KV-cache estimates, token estimates, home expansion, the error texts and
// the default memory estimate.
#include "inference/backend.hpp"
#include "inference/error.hpp"
#include "inference/types.hpp"
#include "inference/util.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

using namespace vellomar::inference;
using vellomar::test::ScopedEnv;

namespace {

TEST(InferenceTypes, KvCacheEstimates) {
    struct Case {
        std::string_view params;
        std::uint32_t context;
        std::uint64_t mb;
    };
    for (auto [params, context, mb] : {Case{"8B", 4096, 512}, {"0.5B", 4096, 96}, {"3B", 4096, 192}, {"70B", 8192, 2560},
                                       {"100B", 4096, 2048}, {"unknown", 4096, 0}, {"7B", 0, 0}, {"13B", 4096, 768},
                                       {"13b", 4096, 768}, {"13", 4096, 768}, {"7bb", 4096, 512}, {"1e1B", 4096, 512},
                                       {"nan", 4096, 2048}, {"", 4096, 0}, {"b", 4096, 0}, {"+2B", 4096, 192}}) {
        EXPECT_EQ(ModelInfo::estimate_kv_cache_mb(params, context), mb) << params << " @ " << context;
    }
}

TEST(InferenceTypes, TokenEstimates) {
    struct Case {
        std::string_view text;
        std::uint64_t tokens;
    };
    for (auto [text, tokens] : {Case{"", 1}, {"abc", 1}, {"hello world", 2}, {"你好", 2}, {"你好世界", 3}, {"你好世abcd", 3},
                                {"ééééééééé", 2}, {"😀😀😀😀", 1}, {"こんにちは", 4}, {"한국어", 2}}) {
        EXPECT_EQ(estimate_tokens(text), tokens) << text;
    }
}

TEST(InferenceTypes, HomeExpansion) {
    {
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(expand_tilde("~"), std::filesystem::path("/home/u"));
        EXPECT_EQ(expand_tilde("~/models"), std::filesystem::path("/home/u/models"));
        EXPECT_EQ(expand_tilde("~bob/x"), std::filesystem::path("~bob/x"));
        EXPECT_EQ(expand_tilde("~\\x"), std::filesystem::path("~\\x"));
        EXPECT_EQ(expand_tilde("/abs/p"), std::filesystem::path("/abs/p"));
        EXPECT_EQ(expand_tilde(""), std::filesystem::path(""));
        EXPECT_EQ(expand_tilde("~//etc"), std::filesystem::path("/etc")) << "an absolute rest replaces the home";
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        ScopedEnv profile("USERPROFILE", "/profile");
        EXPECT_EQ(expand_tilde("~/m"), std::filesystem::path("/profile/m"));
    }
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(expand_tilde("~/m"), std::filesystem::path("~/m"));
}

TEST(InferenceTypes, ErrorTexts) {
    struct Case {
        InferenceError error;
        std::string_view text;
    };
    const Case cases[] = {
        {InferenceError::model_not_found("q"), "Model not found: q"},
        {InferenceError::backend_unavailable("none", "why"), "Backend unavailable: none \u2014 why"},
        {InferenceError::out_of_memory(10, 5), "Out of memory: need 10MB, available 5MB"},
        {InferenceError::generation_failed("x"), "Generation failed: x"},
        {InferenceError::model_already_loaded("m"), "Model already loaded: m"},
        {InferenceError::no_model_loaded(), "No model loaded"},
        {InferenceError::invalid_model_format("f"), "Invalid model format: f"},
        {InferenceError::config("c"), "Configuration error: c"},
        {InferenceError::http("h"), "HTTP backend error: h"},
        {InferenceError::io(std::make_error_code(std::errc::permission_denied)), "IO error: Permission denied"},
        {InferenceError::other("plain"), "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(to_string(RoutingTier::LocalFast), "local-fast");
    EXPECT_EQ(to_string(InferenceMode::CloudOnly), "cloud-only");
    EXPECT_EQ(to_string(BackendType::OpenAiCompat), "openai-compat");
    EXPECT_EQ(to_string(GpuType::NvidiaCuda), "NvidiaCuda");
}

TEST(InferenceTypes, DefaultMemoryEstimate) {
    struct Backend final : InferenceBackend {
        std::string_view name() const override { return "t"; }
        boost::asio::awaitable<InferenceResult<ModelInfo>> load_model(std::string, GenerationParams) override { co_return ModelInfo{}; }
        boost::asio::awaitable<InferenceResult<void>> unload_model() override { co_return InferenceResult<void>{}; }
        boost::asio::awaitable<std::optional<ModelInfo>> loaded_model() override { co_return std::nullopt; }
        boost::asio::awaitable<InferenceResult<InferenceResponse>> generate(const InferenceRequest&) override {
            co_return InferenceResponse{};
        }
        boost::asio::awaitable<bool> is_available() override { co_return true; }
        bool requires_local_file() const override { return false; }
    } backend;
    for (auto [bytes, mb] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1'048'575, 0}, {7 * 1'048'576ull, 7},
                             {10 * 1'048'576ull, 11}, {100 * 1'048'576ull, 110}, {4'920'000'000ull, 5161}}) {
        EXPECT_EQ(backend.estimate_memory_mb(bytes), mb) << bytes;
    }
}

TEST(InferenceTypes, UrlsAreLoggedWithoutUserInfo) {
    EXPECT_EQ(url_for_log("https://user:secret@host:8443/v1?x=1"), "https://host:8443/v1?x=1");
    EXPECT_EQ(url_for_log("http://127.0.0.1:1/v1"), "http://127.0.0.1:1/v1");
    EXPECT_EQ(url_for_log("http://h/p@q"), "http://h/p@q");
}

}  // namespace
