// Local offload: the engine built once per runner, switched off for good when it has no
// backend, and the router's escalation to the cloud.
#include "gateway/runner/claude_runner.hpp"

#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace vellomar;
namespace cr = gateway::claude_runner;

namespace {

// Drives cr::LocalInference with a scripted engine whose answers name the path taken, "routed:"
// through the router and "local:" for direct generation. The fixture installs the engine through a
// factory that counts its runs, which tells an engine that was kept from one built again. The
// prompts "hard" and "fail" bring about the escalation and the generation error. Between the parts
// of a test, reset() makes the next call start over with the engine set for that part.
class FakeEngine : public cr::LocalInferenceEngine {
public:
    explicit FakeEngine(bool router, bool available = true) : router_(router), available_(available) {}
    bool has_available_backend() override { return available_; }
    bool router_enabled() const override { return router_; }
    std::expected<std::optional<cr::InferenceResponse>, std::string> route_and_generate(const cr::InferenceRequest& r) override {
        // An empty optional is a success without an answer: the router passes the prompt on, and
        // the caller sees the error ROUTER_ESCALATE_TO_CLOUD.
        if (r.prompt == "hard") return std::optional<cr::InferenceResponse>();
        return std::optional<cr::InferenceResponse>(cr::InferenceResponse{"routed:" + r.model.value_or("-"), "m", 1, 1.0, 1});
    }
    std::expected<cr::InferenceResponse, std::string> generate(const cr::InferenceRequest& r) override {
        if (r.prompt == "fail") return std::unexpected(std::string("out of memory"));
        // Echoes the model and the system prompt, so a test sees that both arrived; "-" means that
        // no model was given.
        return cr::InferenceResponse{"local:" + r.model.value_or("-") + ":" + r.system_prompt, "m", 1, 1.0, 1};
    }

private:
    bool router_, available_;
};

class LocalInference : public ::testing::Test {
protected:
    void engine(std::shared_ptr<cr::LocalInferenceEngine> e) {
        // Each run hands out the same engine, so only builds shows a rebuild.
        local.set_engine_factory([this, e](const std::filesystem::path&) {
            ++builds;
            return std::expected<std::shared_ptr<cr::LocalInferenceEngine>, std::string>(e);
        });
    }
    cr::TextResult call(std::string prompt, std::optional<std::string> model = std::nullopt) {
        return local.call(home.path(), prompt, "sys", model);
    }
    test::TempHome home;
    cr::LocalInference local;
    std::atomic<int> builds{0};
};

TEST_F(LocalInference, WithoutAnEngineOffloadStaysOff) {
    log::Capture logs;
    EXPECT_EQ(call("q"), cr::TextResult(std::unexpected(std::string("Local inference engine not available"))));
    // This build has no engine: that is a failure to start, not an engine that was initialised.
    EXPECT_TRUE(logs.contains("Failed to initialize inference engine"));
    EXPECT_FALSE(logs.contains("initialized but"));
    engine(std::make_shared<FakeEngine>(false, false));
    local.reset();
    EXPECT_FALSE(call("q"));
    // The second call fails from the remembered result: builds stays at 1.
    EXPECT_FALSE(call("q"));
    EXPECT_EQ(builds, 1) << "no backend: switched off for the process";
}

TEST_F(LocalInference, DirectAndRoutedPaths) {
    engine(std::make_shared<FakeEngine>(false));
    EXPECT_EQ(call("q", "tiny"), "local:tiny:sys");
    EXPECT_EQ(call("fail"), cr::TextResult(std::unexpected(std::string("Local inference error: out of memory"))));
    EXPECT_EQ(call("q"), "local:-:sys") << "a generation failure keeps the engine";
    EXPECT_EQ(builds, 1);

    local.reset();
    engine(std::make_shared<FakeEngine>(true));
    // The system prompt is missing from this answer because the routed reply echoes the model
    // alone.
    EXPECT_EQ(call("q", "tiny"), "routed:tiny");
    EXPECT_EQ(call("hard"), cr::TextResult(std::unexpected(std::string("ROUTER_ESCALATE_TO_CLOUD"))));
}

}  // namespace
