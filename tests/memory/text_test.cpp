#include "memory/fact_extraction.hpp"
#include "memory/fts_query.hpp"
#include "memory/text.hpp"

#include <gtest/gtest.h>

using namespace vellomar::memory;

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
    EXPECT_EQ(phrase_query(long_query)->size(), 500 * 3 + 2);
}

TEST(FtsQuery, EveryWordBecomesOneQuotedTerm) {
    struct Case {
        std::string_view text, want;
    };
    for (auto [text, want] : {Case{"likes green tea.", R"("likes" "green" "tea.")"},
                              {"Name: Bob O\"Neil", R"("Name:" "Bob" "O""Neil")"},
                              {"a OR b NOT c*", R"("a" "OR" "b" "NOT" "c*")"},
                              {"  ", ""}}) {
        EXPECT_EQ(all_words_query(text), want) << text;
    }
}

TEST(FactLines, StripListMarkersAndSkipShortLines) {
    auto lines = fact_lines("- likes green tea\r\n\u2022 * works at the harbour\n123456789\n  -  ok?\nlives in Tainan  ");
    EXPECT_EQ(lines, (std::vector<std::string>{"likes green tea", "works at the harbour", "lives in Tainan"}));
}
