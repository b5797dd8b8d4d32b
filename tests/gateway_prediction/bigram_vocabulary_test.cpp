// The user model's vocabulary against the plain form it replaces (a set of two-character texts
// and a queue of them in the order first seen): the same pairs in the same order, the same
// evictions and the same novelty, over texts with every width of character and ill-formed bytes.
#include "gateway/prediction/bigram_vocabulary.hpp"

#include "core/utf8.hpp"
#include "gateway/prediction/engine.hpp"
#include "gateway/prediction/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pr = vellomar::gateway::prediction;

namespace {

struct PlainVocabulary {
    std::unordered_set<std::string> set;
    std::deque<std::string> order;

    void add_text(std::string_view text, std::size_t bound) {
        for (auto& g : pr::char_bigrams(text))
            if (set.insert(g).second) order.push_back(std::move(g));
        while (set.size() > bound && !order.empty()) {
            set.erase(order.front());
            order.pop_front();
        }
    }
    double novelty(std::string_view text) const {
        auto grams = pr::char_bigrams(text);
        if (grams.empty()) return 0.0;
        const std::unordered_set<std::string> distinct(grams.begin(), grams.end());
        std::size_t unseen = 0;
        for (const auto& g : distinct) unseen += set.contains(g) ? 0 : 1;
        return static_cast<double>(unseen) / static_cast<double>(distinct.size());
    }
};

// Pieces of one to four bytes, a U+FFFD written out, and ill-formed ones: a stray byte, a lone
// continuation, an encoded surrogate and a cut-off sequence.
constexpr std::array<std::string_view, 14> PIECES = {"a", "b", "c", " ", "Z", "é", "ß", "中", "文", "字",
                                                      "😀", "\xEF\xBF\xBD", "\xFF", "\xED\xA0\x80"};

std::string random_text(std::mt19937& rng, std::size_t pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) out += PIECES[rng() % PIECES.size()];
    if (rng() % 4 == 0) out += "\xE4\xB8";  // a character cut short at the end
    return out;
}

}  // namespace

TEST(BigramVocabulary, KeepsWhatTheSetAndQueueKeptInTheirOrder) {
    // Bounds below, near and above the number of distinct pairs the pieces can form (196).
    for (std::size_t bound : {0U, 1U, 7U, 60U, 150U, 10'000U}) {
        std::mt19937 rng(static_cast<unsigned>(bound) + 1);
        PlainVocabulary plain;
        pr::BigramVocabulary compact;
        for (int turn = 0; turn < 300; ++turn) {
            const auto text = random_text(rng, rng() % 40);
            const auto probe = random_text(rng, 1 + rng() % 12);
            ASSERT_EQ(pr::compute_vocabulary_novelty(probe, compact), plain.novelty(probe)) << bound << " / " << turn;
            plain.add_text(text, bound);
            compact.add_text(text, bound);
            ASSERT_EQ(compact.size(), plain.set.size()) << bound << " / " << turn;
            ASSERT_EQ(compact.texts(), std::vector<std::string>(plain.order.begin(), plain.order.end()))
                << bound << " / " << turn;
            for (const auto& g : plain.set) ASSERT_TRUE(compact.contains(g)) << g;
        }
    }
}

TEST(BigramVocabulary, TheRephrasingMeasureCountsPairsAsTheirTextsDid) {
    auto plain = [](std::string_view a, std::string_view b) {
        std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
        for (auto& g : pr::char_bigrams(a)) ++counts[std::move(g)].first;
        for (auto& g : pr::char_bigrams(b)) ++counts[std::move(g)].second;
        double lo = 0, hi = 0;
        for (const auto& [_, c] : counts) {
            lo += std::min(c.first, c.second);
            hi += std::max(c.first, c.second);
        }
        return hi == 0 ? 0.0 : lo / hi;
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const auto a = random_text(rng, rng() % 12);
        const auto b = rng() % 3 == 0 ? a : random_text(rng, rng() % 12);
        ASSERT_EQ(pr::char_bigram_jaccard(a, b), plain(a, b)) << a << " / " << b;
    }
}

TEST(BigramVocabulary, OnlyATwoCharacterTextAsWrittenIsAPair) {
    pr::BigramVocabulary v;
    v.add_text("\xFF" "a中文", 10);  // the stray byte reads as U+FFFD
    EXPECT_EQ(v.size(), 3U);
    struct Case {
        std::string_view text;
        bool held;
    };
    for (auto [text, held] : {Case{"\xEF\xBF\xBD" "a", true}, {"a中", true}, {"中文", true}, {"\xFF" "a", false},
                              {"", false}, {"a", false}, {"a中文", false}, {"文中", false}}) {
        EXPECT_EQ(v.contains(text), held) << text;
    }
}

TEST(BigramVocabulary, GivesBackTheRoomALongTextTookOnceItsPairsAreDropped) {
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 50'000; ++c) vellomar::core::utf8::append(text, c);
    pr::BigramVocabulary v;
    v.add_text(text, 10);
    EXPECT_EQ(v.size(), 10U);
    EXPECT_LE(v.heap_bytes(), 512U);
    EXPECT_FALSE(v.contains("\u4E00\u4E01"));
    v.add_text(text, 0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.heap_bytes(), 0U);
    v.add_text("ab", 10);
    EXPECT_TRUE(v.contains("ab"));
}
