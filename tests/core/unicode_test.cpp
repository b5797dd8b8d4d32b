/*
 * Checks lower-casing, normalisation, script lookup and grapheme splitting on short literals.
 * Broken bytes go through lower-casing and NFKC too, and must come out as U+FFFD.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vellomar::core;

TEST(Unicode, LowerCasingIsFullAndReadsBrokenBytesAsReplacement) {
    struct Case {
        std::string_view in, want;
    };
    // Sigma becomes ς at the end of a word and σ elsewhere; İ becomes two code points, so the
    // result can be longer than the input. The last input is split in two because B would
    // otherwise be read as a hex digit of the escape.
    for (auto [in, want] : {Case{"Hello WORLD", "hello world"}, {"ΟΔΟΣ", "οδος"}, {"ΣΑΣ ΣΑΣ", "σας σας"},
                            {"İ", "i\u0307"}, {"ＡＢＣ", "ａｂｃ"}, {"今天 OK", "今天 ok"},
                            {"A\xE6\x97" "B", "a\uFFFDb"}}) {
        EXPECT_EQ(unicode::to_lower(in), want) << in;
    }
}

TEST(Unicode, Normalisation) {
    EXPECT_EQ(unicode::nfkc("ｉｇｎｏｒｅ ①"), "ignore 1");
    EXPECT_EQ(unicode::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(unicode::nfkc("\xFF"), "\uFFFD");
    std::string out;
    unicode::append_nfkc(out, "ﬁ");
    unicode::append_nfkc(out, "語");
    unicode::append_nfkc(out, "\u3000");
    EXPECT_EQ(out, "fi語 ");
}

TEST(Unicode, Scripts) {
    EXPECT_EQ(unicode::script_of(U'a'), unicode::Script::Latin);
    EXPECT_EQ(unicode::script_of(U'1'), unicode::Script::Common);
    EXPECT_EQ(unicode::script_of(U'а'), unicode::Script::Cyrillic);  // Cyrillic a
    EXPECT_EQ(unicode::script_of(U'語'), unicode::Script::Han);
    EXPECT_EQ(unicode::script_name(unicode::Script::Greek), "Greek");
}

TEST(Unicode, GraphemeClusters) {
    // A flag (two regional indicators), a family joined by ZWJ, e + combining acute, and CJK.
    const std::string text = "🇹🇼👨‍👩‍👧e\u0301語";
    std::vector<std::string> clusters;
    unicode::for_each_grapheme(text, [&](std::size_t offset, std::string_view bytes) {
        EXPECT_EQ(text.substr(offset, bytes.size()), bytes);
        clusters.emplace_back(bytes);
    });
    EXPECT_EQ(clusters, (std::vector<std::string>{"🇹🇼", "👨‍👩‍👧", "e\u0301", "語"}));
    EXPECT_EQ(unicode::count_graphemes(text), 4u);
    EXPECT_EQ(unicode::count_graphemes("今天下午"), 4u);
    // The number bounds the code points in one cluster, not the clusters: five clusters of one
    // code point pass at 1, while e with two accents is a single cluster of three.
    EXPECT_TRUE(unicode::graphemes_within("今天 ok", 1));
    EXPECT_FALSE(unicode::graphemes_within("e\u0301\u0301", 2));
    EXPECT_TRUE(unicode::graphemes_within("e\u0301\u0301", 3));
}
