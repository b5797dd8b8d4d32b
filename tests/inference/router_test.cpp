// The confidence router's heuristics, thresholds in 32-bit arithmetic, reasons and clamping.
#include "inference/router.hpp"

#include "core/log.hpp"
#include "support/log_level.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::inference;

namespace {

RouterConfig enabled_config() {
    RouterConfig c;
    c.enabled = true;
    c.fast_model = "fast";
    c.strong_model = "strong";
    return c;
}

std::string z(std::size_t tokens) { return std::string(tokens * 4, 'z'); }

TEST(ConfidenceRouter, Decisions) {
    const ConfidenceRouter router(enabled_config());
    struct Case {
        std::string system, prompt;
        RoutingTier tier;
        float confidence;
        std::string reason;
    };
    const Case cases[] = {
        {"", "zzzz", RoutingTier::LocalFast, 0.5f + 0.2f, "short prompt (<50 tokens)"},
        {"", z(100), RoutingTier::LocalStrong, 0.5f, "baseline heuristic"},
        {"", z(500), RoutingTier::LocalStrong, 0.5f + -0.1f, "medium prompt (500 tokens)"},
        {"", z(2000), RoutingTier::CloudApi, 0.5f + -0.25f, "long prompt (2000 tokens)"},
        {"", z(100) + "???", RoutingTier::LocalStrong, 0.5f + -0.15f, "3 questions"},
        {"", z(100) + "??", RoutingTier::LocalStrong, 0.5f, "baseline heuristic"},
        {"", "zz this", RoutingTier::LocalFast, 0.5f + 0.2f + 0.2f, "fast keyword: 'hi', short prompt (<50 tokens)"},
        {"", z(100) + " specialist", RoutingTier::LocalFast, 0.5f + 0.2f, "fast keyword: 'list'"},
        {"Please TRANSLATE", z(100), RoutingTier::LocalFast, 0.5f + 0.2f, "fast keyword: 'translate'"},
        {"", "refactor multi-step " + z(2000), RoutingTier::CloudApi, 0.0f,
         "cloud keyword: 'refactor', cloud keyword: 'multi-step', long prompt (2005 tokens)"},
        {"", "translate summarize", RoutingTier::LocalFast, 1.0f,
         "fast keyword: 'translate', fast keyword: 'summarize', short prompt (<50 tokens)"},
        {"", z(100) + " fn main", RoutingTier::LocalStrong, 0.5f + -0.1f, "contains code"},
        {"", z(100) + " FN main fnx", RoutingTier::LocalStrong, 0.5f, "baseline heuristic"},
        {"```", z(100), RoutingTier::LocalStrong, 0.5f, "baseline heuristic"},
        {"", z(100) + " v1.2 and 2.0", RoutingTier::CloudApi, 0.5f + -0.2f, "2 step indicators"},
        {"", z(100) + " first", RoutingTier::LocalStrong, 0.5f, "baseline heuristic"},
        {std::string(2004, 'y'), z(100), RoutingTier::LocalStrong, 0.5f + -0.1f, "complex system prompt"},
    };
    for (const auto& c : cases) {
        const auto d = router.route(c.system, c.prompt);
        const auto label = c.prompt.substr(0, 40);
        EXPECT_EQ(d.tier, c.tier) << label;
        EXPECT_EQ(d.confidence, c.confidence) << label;
        EXPECT_EQ(d.reason, c.reason) << label;
        const std::optional<std::string> model = c.tier == RoutingTier::LocalFast     ? std::optional<std::string>("fast")
                                                 : c.tier == RoutingTier::LocalStrong ? std::optional<std::string>("strong")
                                                                                      : std::nullopt;
        EXPECT_EQ(d.model, model) << label;
    }
}

TEST(ConfidenceRouter, ThresholdEdgesAreThe32BitSums) {
    // The defaults sit exactly on the sums, so these land on the higher tier.
    EXPECT_EQ(0.5f + 0.2f, RouterConfig{}.fast_threshold);
    EXPECT_EQ(0.5f + -0.15f, RouterConfig{}.strong_threshold);
}

TEST(ConfidenceRouter, ConfiguredListsAndLimits) {
    auto c = enabled_config();
    c.max_fast_prompt_tokens = 100;
    EXPECT_EQ(ConfidenceRouter(c).route("", z(150)).reason, "baseline heuristic") << "51-200 tokens: no length change";
    EXPECT_EQ(ConfidenceRouter(c).route("", z(250)).reason, "long prompt (250 tokens)");
    c.fast_keywords = {""};
    c.cloud_keywords = {"DEPLOY"};
    const auto d = ConfidenceRouter(c).route("", z(100) + " deploy");
    EXPECT_EQ(d.reason, "cloud keyword: 'deploy', fast keyword: ''");
    EXPECT_EQ(d.confidence, 0.5f + -0.3f + 0.2f);
}

TEST(ConfidenceRouter, DisabledRouterAnswersItsFixedDecisionSilently) {
    test::InfoLogs info;
    log::Capture logs;
    RouterConfig c;
    c.strong_model = "strong";
    const auto d = ConfidenceRouter(c).route("", "refactor");
    EXPECT_EQ(d, (RoutingDecision{RoutingTier::LocalStrong, 0.5f, "strong", "Router disabled, using default local"}));
    EXPECT_TRUE(logs.lines().empty());
    ConfidenceRouter(enabled_config()).route("", "zzzz");
    EXPECT_TRUE(logs.contains("Query routed tier=local-fast confidence=0.70 reason=short prompt (<50 tokens)")) << logs.lines().front();
}

}  // namespace
