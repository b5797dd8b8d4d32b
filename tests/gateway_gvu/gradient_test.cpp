// The stored form of verifier feedback: written in a fixed key order, read back tolerantly, and
// the first defect named when a row is unreadable.
#include "gateway/gvu/vocabulary.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::gvu {
namespace {

// The expected text is compared as a whole string, so a reordered key fails here even though a
// JSON parser would accept it.
TEST(TextGradientJson, WritesFieldOrderAndRoundTrips) {
    const auto g = TextGradient::blocking("GVU", "loop", "All attempts exhausted after deferred retries",
                                          "Consider manual SOUL.md review");
    EXPECT_EQ(to_json_text(g),
              R"({"target":"loop","critique":"All attempts exhausted after deferred retries",)"
              R"("suggestion":"Consider manual SOUL.md review","source_layer":"GVU","severity":"blocking"})");
    // Quotes, a line break, non-ASCII text and empty strings all have to survive writing and
    // reading. Comparing whole vectors also checks that the order of the list is kept.
    const std::vector<TextGradient> list = {
        g, TextGradient::advisory("L3-LLMJudge", "say \"hi\"\nnow", "語氣 → 太冷", ""), TextGradient::advisory("", "", "", "")};
    auto back = parse_text_gradients(to_json_text(list));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, list);
}

TEST(TextGradientJson, ReaderAcceptsAndRejects) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    // Unknown keys are ignored, but a repeated known key is an error. When several fields are
    // missing, the first in written order is named: an object with only `critique` reports
    // `target`, not `suggestion`.
    const Case cases[] = {
        {R"({"severity":"advisory","source_layer":"d","target":"a","critique":"b","suggestion":"c","extra":1})", ""},
        {R"(["a","b","c","d","blocking"])", ""},
        {R"({"target":"a","critique":"b","suggestion":"c","source_layer":"d"})", "missing field `severity`"},
        {R"({"critique":"b"})", "missing field `target`"},
        {R"({"target":"a","critique":"b","suggestion":"c","source_layer":"d","severity":"warning"})", "unknown variant `warning`"},
        {R"({"target":"a","target":"x","critique":"b","suggestion":"c","source_layer":"d","severity":"advisory"})",
         "duplicate field `target`"},
        {R"(["a","b"])", "invalid length 2, expected struct TextGradient with 5 elements"},
        {R"("a")", "expected struct TextGradient"},
    };
    for (const auto& c : cases) {
        auto g = parse_text_gradient(c.text);
        if (c.error.empty()) {
            // The streamed error() is evaluated only when the check fails, which is just when the
            // result holds an error.
            EXPECT_TRUE(g) << c.text << ": " << g.error();
        } else {
            ASSERT_FALSE(g) << c.text;
            // Matches a part of the message, so text around the named defect may change without
            // breaking the case.
            EXPECT_NE(g.error().find(c.error), std::string::npos) << g.error();
        }
    }
    // The array form has no keys and goes by position in the written order: target, critique,
    // suggestion, source_layer, severity. The fourth element, "d", is therefore the source layer.
    EXPECT_EQ(parse_text_gradient(R"(["a","b","c","d","blocking"])")->source_layer, "d");
}

// The prompt form shows the severity in capitals, unlike the lower-case word in the stored JSON.
TEST(TextGradientJson, PromptForm) {
    EXPECT_EQ(to_prompt(TextGradient::advisory("L2-Metrics", "tone", "too curt", "be warmer")),
              "### Feedback from L2-Metrics [ADVISORY]\n**Target:** tone\n**Issue:** too curt\n**Suggested fix:** be warmer");
}

}  // namespace
}  // namespace vellomar::gateway::gvu
