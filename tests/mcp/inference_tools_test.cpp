// The local inference tools through `vellomar mcp-server` on a temporary home: the status report
// disabled and enabled (against a fake OpenAI-compatible server), the inference mode, the
// hardware report with a fake GPU probe first on PATH, and the routing preview.
#include "fixture.hpp"

#include "fakes/fake_http_server.hpp"
#include "inference/hardware.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <regex>

namespace vellomar::mcp::test {
namespace {

class InferenceTools : public ::testing::Test {
protected:
    InferenceTools() {
        // Probes that fail unless a test scripts a card, so the machine's own GPU never shows.
        script("nvidia-smi", "exit 1\n");
        script("rocm-smi", "exit 1\n");
    }
    void script(const std::string& name, const std::string& body) {
        home.write("bin/" + name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(home / ("bin/" + name), std::filesystem::perms::owner_all);
    }
    void fake_card() {
        script("nvidia-smi", "case \"$1\" in --query-gpu=name) echo 'Test Card 24G';; *) echo '24564, 23012';; esac\n");
    }
    void config(const std::string& toml) { home.write("inference.toml", toml); }
    std::string openai() const {
        return fmt::format("[openai_compat]\nbase_url = \"{}/v1\"\nmodel = \"remote-model\"\n", server.base_url());
    }
    std::vector<ToolAnswer> session(const ToolCalls& calls) {
        return stdio_session(calls, {{"PATH", (home / "bin").string() + ":/usr/bin:/bin"}});
    }
    std::string one(const std::string& tool, json args = json::object()) {
        auto a = session({{tool, std::move(args)}});
        EXPECT_FALSE(a[0].is_error) << a[0].text;
        return a[0].text;
    }

    vellomar::test::TempHome home;
    vellomar::test::FakeHttpServer server;
};

// The RAM figures move while the tests run; everything around them is fixed.
void expect_with_ram(const std::string& text, const std::string& pattern) {
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text << "\n--- does not match ---\n" << pattern;
}

TEST_F(InferenceTools, StatusDisabledCountsTheModelsAndEnabledShowsTheHardware) {
    home.write("models/alpha-7b-q4_k_m.gguf", "x");
    home.write("models/beta-3b-q8_0.gguf", "x");
    home.write("models/notes.txt", "x");
    EXPECT_EQ(one("inference_status"), "Inference Engine Status:\n  Enabled: false\n  Available: false\n  Models: 2 available, 0 loaded");

    fake_card();
    const std::string total = std::to_string(inference::detect_ram().first);
    config("enabled = true\n" + openai());
    const std::string card = "  Models: 2 available, 0 loaded\n  GPU: Test Card 24G \\(NvidiaCuda\\)\n  RAM: [0-9]+MB / " + total +
                             "MB\n  Recommended backend: llama\\.cpp";
    expect_with_ram(one("inference_status"), "Inference Engine Status:\n  Enabled: true\n  Available: true\n" + card);
    EXPECT_TRUE(std::ranges::any_of(server.requests(), [](const auto& r) { return r.path() == "/v1/models"; }));

    // A server that does not answer, and a backend this build lacks: detected, not available.
    server.respond(503, "down");
    expect_with_ram(one("inference_status"), "Inference Engine Status:\n  Enabled: true\n  Available: false\n" + card);
    config("enabled = true\n");
    expect_with_ram(one("inference_status"), "Inference Engine Status:\n  Enabled: true\n  Available: false\n" + card);
}

TEST_F(InferenceTools, ModeWithoutLocalServersIsCloudOnly) {
    const std::string cloud_only =
        "Inference Manager Status:\n\n  Current mode: cloud-only\n  Exo cluster: unavailable\n  llamafile: stopped\n  MLX bridge: unavailable";
    for (const std::string toml : {"", "[llamafile]\nenabled = true\ndefault_file = \"none.llamafile\"\n",
                                   "[exo]\nenabled = true\nendpoint = \"http://127.0.0.1:1\"\n", "[mlx]\nenabled = true\n"}) {
        config(toml);
        EXPECT_EQ(one("inference_mode"), cloud_only) << toml;
    }
}

TEST_F(InferenceTools, HardwareReportWithAndWithoutACard) {
    const auto [total, available] = inference::detect_ram();
    (void)available;
    const auto cores = core::usable_cpus();
    fake_card();
    expect_with_ram(one("hardware_info"),
                    fmt::format("Hardware Detection Results:\n\n  GPU: Test Card 24G \\(NvidiaCuda\\)\n  VRAM: 24564MB total, 23012MB available\n"
                                "  RAM: {}MB total, [0-9]+MB available\n  CPU cores: {}\n  Recommended backend: llama\\.cpp\n"
                                "  Recommended max model: 15\\.7GB",
                                total, cores));
    script("nvidia-smi", "exit 1\n");
    expect_with_ram(one("hardware_info"),
                    fmt::format("Hardware Detection Results:\n\n  GPU: CPU only \\(None\\)\n  VRAM: 0MB total, 0MB available\n"
                                "  RAM: {}MB total, [0-9]+MB available\n  CPU cores: {}\n  Recommended backend: llama\\.cpp\n"
                                "  Recommended max model: [0-9]+\\.[0-9]GB",
                                total, cores));
}

TEST_F(InferenceTools, RoutingPreview) {
    auto decision = [](std::string tier, std::string confidence, std::string model, std::string reason, bool enabled) {
        return fmt::format("Routing Decision:\n\n  Tier: {}\n  Confidence: {}\n  Model: {}\n  Reason: {}\n  Router enabled: {}", tier,
                           confidence, model, reason, enabled);
    };
    struct Case {
        std::string toml, prompt, want;
    };
    const std::string router = "[router]\nenabled = true\nfast_model = \"fast-1b\"\nstrong_model = \"strong-8b\"\n";
    const Case cases[] = {
        {"", "hello", decision("local-strong", "0.50", "(cloud api)", "No router configured", false)},
        {"default_model = \"qwen3-8b\"\n", "refactor everything", decision("local-strong", "0.50", "qwen3-8b", "No router configured", false)},
        {router, "good morning", decision("local-fast", "0.70", "fast-1b", "short prompt (<50 tokens)", true)},
        {router, "refactor this architect",
         decision("cloud-api", "0.30", "(cloud api)",
                  "cloud keyword: 'refactor', cloud keyword: 'architect', fast keyword: 'hi', short prompt (<50 tokens)", true)},
        {"[router]\nenabled = false\nstrong_model = \"strong-8b\"\n", "good morning",
         decision("local-strong", "0.50", "strong-8b", "Router disabled, using default local", false)},
    };
    for (const auto& c : cases) {
        config(c.toml);
        EXPECT_EQ(one("route_query", {{"prompt", c.prompt}}), c.want) << c.toml << c.prompt;
    }

    // The system prompt takes part in the scoring; a system prompt that is no string is none.
    config(router);
    auto a = session({{"route_query", {{"prompt", "good morning"}, {"system_prompt", "translate"}}},
                      {"route_query", {{"prompt", "good morning"}, {"system_prompt", 7}}},
                      {"route_query", {{"prompt", ""}}},
                      {"route_query", {{"prompt", 5}}},
                      {"route_query", json::object()}});
    EXPECT_EQ(a[0].text, decision("local-fast", "0.90", "fast-1b", "fast keyword: 'translate', short prompt (<50 tokens)", true));
    EXPECT_EQ(a[1].text, decision("local-fast", "0.70", "fast-1b", "short prompt (<50 tokens)", true));
    for (std::size_t i = 2; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, "prompt is required") << i;
        EXPECT_TRUE(a[i].is_error) << i;
    }
}

}  // namespace
}  // namespace vellomar::mcp::test
