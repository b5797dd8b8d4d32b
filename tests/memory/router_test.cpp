/*
 * Tables of inputs for two pure functions: classify, which turns a text and its event name into a
 * layer and an importance, and cosine_similarity, which compares two embeddings.
 */
#include "memory/embedding.hpp"
#include "memory/router.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vellomar::memory;
using vellomar::core::MemoryLayer;

TEST(Classify, EventBaseAndWordsGiveImportanceAndLayer) {
    struct Case {
        std::string_view text, event;
        double importance;
        MemoryLayer layer;
    };
    // Words in the text can raise what the event gives: under user_input, "never" alone stays at 5
    // while URGENT brings 7. They match in capitals and next to non-ASCII letters. Event names are
    // matched exactly, so GVU_OUTCOME doesn't get the 8 and Semantic of gvu_outcome.
    const Case cases[] = {
        {"I learned that the deploy FAILED", "gvu_reflection", 9, MemoryLayer::Episodic},
        {"The user prefers short replies", "user_input", 5, MemoryLayer::Semantic},
        {"CRITICAL: never deploy on Fridays", "security_event", 10, MemoryLayer::Semantic},
        {"nothing special", "wiki_candidate", 4, MemoryLayer::Episodic},
        {"nothing special", "gvu_outcome", 8, MemoryLayer::Semantic},
        {"a terror story with errors", "GVU_OUTCOME", 6, MemoryLayer::Episodic},
        {"緊急！發現部署失敗", "user_feedback", 10, MemoryLayer::Episodic},
        {"使用者偏好簡短回覆", "user_input", 5, MemoryLayer::Semantic},
        {"never", "user_input", 5, MemoryLayer::Episodic},
        {"ÜBER-URGENT matter", "user_input", 7, MemoryLayer::Episodic},
        {"KEY INSIGHT: cache first", "user_input", 5, MemoryLayer::Semantic},
    };
    for (const auto& c : cases) {
        auto [layer, importance] = classify(c.text, c.event);
        EXPECT_EQ(importance, c.importance) << c.text;
        EXPECT_EQ(layer, c.layer) << c.text;
    }
}

TEST(CosineSimilarity, HandlesMismatchedAndZeroVectors) {
    struct Case {
        std::vector<float> a, b;
        float want;
    };
    // Vectors of unequal length, of zero length or of zeros give 0. Dividing by a zero norm would
    // give NaN, which fails EXPECT_NEAR.
    const Case cases[] = {{{1, 0}, {0, 1}, 0}, {{1, 2}, {2, 4}, 1}, {{1, 2}, {1, 2, 3}, 0},
                          {{0, 0}, {1, 1}, 0}, {{}, {}, 0},         {{1, 0}, {-1, 0}, -1}};
    for (const auto& c : cases) EXPECT_NEAR(cosine_similarity(c.a, c.b), c.want, 1e-6);
}
