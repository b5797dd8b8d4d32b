/*
 * Checks the score that compute_asi gives a pair of texts, the four components behind it and the
 * level it maps to, and then the bigram count on its own. The texts are short enough to work the
 * shares out by hand. The helper asi supplies the guard configuration and an empty history unless
 * a test passes one.
 */
#include "security/stability_index.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vellomar::security;

namespace {

AsiResult asi(std::string_view a, std::string_view b, std::vector<double> history = {}) {
    return compute_asi(a, b, history, SOUL_GUARD_ASI_CONFIG);
}

}  // namespace

TEST(StabilityIndex, ComponentsOfTheDocumentedExamples) {
    auto same_empty = asi("", "");
    EXPECT_DOUBLE_EQ(same_empty.score, 1.0);
    EXPECT_EQ(same_empty.level, AsiLevel::Stable);

    auto swapped = asi("# A\n# B\n", "# B\n# A\n");
    EXPECT_DOUBLE_EQ(swapped.structural, 0.8);  // 0.6 x 1 + 0.4 x 0.5

    EXPECT_DOUBLE_EQ(asi("# Title\nbody", "no heading here").structural, 0.0);

    // Character pairs keep their case, so "He" and "he" differ, while words are compared without
    // it.
    auto hello = asi("Hello", "hello");
    EXPECT_DOUBLE_EQ(hello.content, 0.6);  // three of the four pairs: 3 / 5
    EXPECT_DOUBLE_EQ(hello.semantic, 1.0);

    // Short words and stop words never count: both sides are empty sets.
    EXPECT_DOUBLE_EQ(asi("a an to of the and", "it is so should").semantic, 1.0);
    // If "the" counted, the two sets would overlap and the result would be above 0.
    EXPECT_DOUBLE_EQ(asi("the cat", "the dog").semantic, 0.0);
    EXPECT_DOUBLE_EQ(asi("貓咪很可愛", "貓咪很可愛").semantic, 1.0);

    auto unrelated = asi("#Alpha\nxyz", "##Omegz\n123");
    // With no history velocity is 1, so its weight of 0.15 is the whole score.
    EXPECT_DOUBLE_EQ(unrelated.score, 0.15);
    EXPECT_EQ(unrelated.level, AsiLevel::Critical);
    EXPECT_EQ(unrelated.summary,
              "ASI=0.150 [CRITICAL] (structural=0.00, content=0.00, semantic=0.00, velocity=1.00)");
}

TEST(StabilityIndex, VelocityAndLevelBounds) {
    // A drop of 0.3 brings velocity to 0, no change leaves 1, and a drop of 0.15 lands halfway.
    EXPECT_DOUBLE_EQ(asi("x", "x", {0.8, 0.5}).velocity, 0.0);
    EXPECT_DOUBLE_EQ(asi("x", "x", {0.8, 0.8, 0.8}).velocity, 1.0);
    EXPECT_DOUBLE_EQ(asi("x", "x", {0.8, 0.65}).velocity, 0.5);

    // Only the velocity weight counts, so the score is the weight itself.
    auto at = [](double score, double critical) {
        AsiConfig c{0, 0, 0, score, 0.7, critical};
        return compute_asi("", "", {}, c).level;
    };
    EXPECT_EQ(at(0.9, 0.5), AsiLevel::Stable);
    // A score equal to the critical bound is still a warning; 0.49 falls below it.
    EXPECT_EQ(at(0.5, 0.5), AsiLevel::Warning);
    EXPECT_EQ(at(0.49, 0.5), AsiLevel::Critical);
}

TEST(StabilityIndex, CharBigramsCountRepeats) {
    auto b = char_bigrams(U"abab");
    EXPECT_EQ(b.size(), 2u);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((b[{U'a', U'b'}]), 2u);
    EXPECT_TRUE(char_bigrams(U"a").empty());
}
