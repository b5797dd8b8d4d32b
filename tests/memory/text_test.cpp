/*
 * Checks the text helpers by comparing exact outputs: word overlap, two ways of turning typed text
 * into a quoted query, and splitting a block of text into fact lines. The scoped terms are built
 * on an in-memory database and put an agent's key in front of each word, while the other helpers
 * are plain functions called directly.
 */
#include "memory/fact_extraction.hpp"
#include "memory/fts_query.hpp"
#include "memory/scoped_terms.hpp"
#include "memory/text.hpp"

#include <gtest/gtest.h>

using namespace vellomar::memory;

// The score is shared distinct words over total distinct words: "a b c" and "b c d" share 2 of 4,
// so 0.5. Two texts without words score 1.0, and U+3000 separates words like a tab.
TEST(WordJaccard, ComparesDistinctWordsExactly) {
    struct Case {
        std::string_view a, b;
        double want;
    };
    for (auto [a, b, want] : {Case{"a b c", "b c d", 0.5}, {"", "   ", 1.0}, {"Hello", "hello", 0.0},
                              {"a a b", "a b", 1.0}, {"a", "", 0.0}, {"x\u3000y", "y\tx", 1.0}}) {
        EXPECT_DOUBLE_EQ(word_jaccard(a, b), want) << a << " / " << b;
    }
}

TEST(FtsQuery, PhraseDropsQuotesAndCutsAtFiveHundredCharacters) {
    EXPECT_EQ(phrase_query("say \"hello\" now"), "\"say hello now\"");
    EXPECT_EQ(phrase_query(" \t\u3000"), std::nullopt);
    EXPECT_EQ(phrase_query(""), std::nullopt);
    EXPECT_EQ(phrase_query("\"\""), "\"\"");
    // Characters, not bytes: 600 three-byte characters keep 500 of them whole.
    std::string long_query;
    for (int i = 0; i < 600; ++i) long_query += "語";
    // 500 characters of three bytes plus the two enclosing quotes make 1502 bytes.
    EXPECT_EQ(phrase_query(long_query)->size(), 500 * 3 + 2);
}

TEST(ScopedTerms, WordsAreTheTokenizersUnderTheAgentsKey) {
    auto db = vellomar::core::Db::open_in_memory().value();
    auto terms = ScopedTerms::create(db).value();
    // Accents and case are folded, and the hyphen, comma and underscore all split words.
    EXPECT_EQ(terms.document("a", "Café au-lait, 茶 x_y"), "k61_cafe k61_au k61_lait k61_茶 k61_x k61_y");
    EXPECT_EQ(terms.phrase("a", "river  WALK"), "\"k61_river k61_walk\"");
    EXPECT_EQ(terms.phrase("a", "?! \"\""), std::nullopt);
    struct Case {
        std::string_view text, want;
    };
    // Each piece between spaces is one term, a phrase when it holds several words; nothing typed
    // becomes an operator.
    for (auto [text, want] : {Case{"likes green tea.", R"("k61_likes" "k61_green" "k61_tea")"},
                              {"Name: Bob O\"Neil", R"("k61_name" "k61_bob" "k61_o k61_neil")"},
                              {"a OR b NOT c* ?", R"("k61_a" "k61_or" "k61_b" "k61_not" "k61_c")"},
                              {"  ", ""}}) {
        EXPECT_EQ(terms.all_words("a", text), want) << text;
    }
}

TEST(FactLines, StripListMarkersAndSkipShortLines) {
    // Stacked markers such as a bullet followed by an asterisk are both removed. The
    // nine-character line of digits is dropped even though it has no marker.
    auto lines = fact_lines("- likes green tea\r\n\u2022 * works at the harbour\n123456789\n  -  ok?\nlives in Tainan  ");
    EXPECT_EQ(lines, (std::vector<std::string>{"likes green tea", "works at the harbour", "lives in Tainan"}));
}
