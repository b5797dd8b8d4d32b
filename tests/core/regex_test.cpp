/*
 * Pins down how Regex matches, searches, replaces and refuses, mostly on text that mixes ASCII
 * with multi-byte characters. Patterns are compiled first, either freely or in restricted mode,
 * and the compiled object is then applied to subjects. Compiling and matching both return a result
 * that may hold an error, so a search has three outcomes: a match, no match, or a failure such as
 * a reached limit. Offsets are in bytes and the end is exclusive.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace vellomar::core;

namespace {

// For patterns expected to compile; a failure is reported with the pattern and the compiler's
// message.
Regex must(std::string_view pattern, const RegexOptions& options = {}) {
    auto re = Regex::compile(pattern, options);
    if (!re) ADD_FAILURE() << pattern << ": " << re.error().to_string();
    return std::move(*re);
}

}  // namespace

TEST(Regex, UnicodeClassesAndWordBoundaries) {
    const auto phone = must(R"(\b\d{12}\b)");
    EXPECT_FALSE(*phone.is_match("話0912345678"));
    EXPECT_FALSE(*phone.is_match("電話091234567812號"));  // CJK letters are word characters
    // Four bytes of "tel " put the start at 4, and twelve digits put the end at 16.
    EXPECT_EQ(*phone.find("tel 091234567812 ok"), (RegexMatch{4, 16}));
    EXPECT_TRUE(*must(R"(^\d+$)").is_match("١٢٣"));  // Arabic-Indic digits are \d
    EXPECT_TRUE(*must(R"(^\w+$)").is_match("語言"));

    const auto caseless = must("(?i)straße ΣΟΦΊΑ");
    // Either spelling will do: matching ß against SS takes a case folding that turns one character
    // into two, which the test does not demand.
    EXPECT_TRUE(*caseless.is_match("STRASSE σοφία") || *caseless.is_match("STRAßE σοφία"));
    EXPECT_TRUE(*must("(?i)ärger").is_match("ÄRGER"));
    EXPECT_TRUE(*must("ärger", RegexOptions{.case_insensitive = true}).is_match("ÄRGER"));
}

TEST(Regex, FindAllAndReplaceUseByteOffsetsAndAlwaysEnd) {
    const auto digits = must(R"(\d+)");
    // The two characters before 101 take 3 bytes each, so it starts at 6; the full-width comma
    // fills 9 to 12, and the 3 follows at 12.
    EXPECT_EQ(*digits.find_all("台北101，3點"), (std::vector<RegexMatch>{{6, 9}, {12, 13}}));
    EXPECT_EQ(*digits.replace_all("台北101，3點", "#"), "台北#，#點");
    // The search starts at byte 2, but the offsets still count from the start of the subject.
    EXPECT_EQ(*digits.find("a1b22", 2), (RegexMatch{3, 5}));
    // A start beyond the end of the five-byte text is no match, not an error.
    EXPECT_EQ(*digits.find("a1b22", 9), std::nullopt);

    // An empty match moves on by a whole character, never into the middle of one.
    const auto empty = must("x*");
    const std::string_view cjk = "今天x下午";
    auto all = empty.find_all(cjk);
    ASSERT_TRUE(all);
    // Empty matches fall at 0 and 3, before each of the first two characters. Then "x" matches
    // from 6 to 7, an empty match follows at 7, and the last two are at 10 and at the end, 13.
    EXPECT_EQ(*all, (std::vector<RegexMatch>{{0, 0}, {3, 3}, {6, 7}, {7, 7}, {10, 10}, {13, 13}}));
    EXPECT_EQ(*empty.replace_all(cjk, "|"), "|今|天||下|午|");  // "x", then the empty match after it
    EXPECT_EQ(*must("").replace_all("語", "-"), "-語-");
    EXPECT_EQ(*must(R"(\b)").find_all("ab 語"), (std::vector<RegexMatch>{{0, 0}, {2, 2}, {3, 3}, {6, 6}}));

    auto groups = must(R"((\d+)(x)?-(\w+))").captures("no 12-ab");
    ASSERT_TRUE(groups);
    // The whole match plus three groups. The optional group that took no part keeps its place
    // without a value, so later groups keep their numbers.
    ASSERT_EQ(groups->size(), 4u);
    EXPECT_EQ((*groups)[1], (RegexMatch{3, 5}));
    EXPECT_EQ((*groups)[2], std::nullopt);
    EXPECT_EQ((*groups)[3], (RegexMatch{6, 8}));

    // Ill-formed bytes never match and never fail the call.
    EXPECT_EQ(*must(".").find_all("a\xE6\x97" "b"), (std::vector<RegexMatch>{{0, 1}, {3, 4}}));
}

TEST(Regex, CatastrophicBacktrackingStopsAtTheLimit) {
    const auto re = must("(a+)+$", RegexOptions{.match_limit = 100'000});
    // A run of 40 letters can be split between the two nested repeats in 2^39 ways, and the final
    // "!" makes them all fail.
    const std::string subject = std::string(40, 'a') + "!";
    const auto start = std::chrono::steady_clock::now();
    auto m = re.find(subject);
    // Hitting the limit is an error and not "no match", as the search did not get far enough to
    // know.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, RegexError::Kind::Limit) << m.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The same with the default limits: still an error, not a hang.
    auto def = must("(a+)+$").find_all(subject);
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().kind, RegexError::Kind::Limit);
}

TEST(Regex, RestrictedPatternsRefuseLookAroundAndBackReferences) {
    for (std::string_view refused : {
             "foo(?=bar)", "foo(?!bar)", "(?<=a)b", "(?<!a)b", "a(*pla:b)", "a(*positive_lookahead:b)",
             "(*nlb:a)b", "(a)\\1", "(a)\\g1", "(a)\\g{1}", "(a)\\g{-1}", "(?<n>a)\\k<n>", "(?<n>a)\\k{n}",
             "(?P<n>a)(?P=n)", "(a)(?1)", "(?R)?", "(?(1)a|b)", "(?>a+)", "a\\Kb", "(*SKIP)a", "x|(?&n)",
         }) {
        auto re = Regex::compile_restricted(refused);
        ASSERT_FALSE(re) << refused;
        EXPECT_EQ(re.error().kind, RegexError::Kind::Refused) << refused;
    }
    // Here the same characters are harmless: literal inside a class, between \Q and \E, or after a
    // backslash. In "[^](?=]" the first ] is a member of the class, so the class runs on to the
    // last one.
    for (std::string_view allowed : {
             R"(\b\d{12}\b)", "(?i)password\\s*[:=]", "(?<name>a)(?P<other>b)", "[(?=]", "[\\1]", "\\Q(?=\\E",
             "(?:a|b)+", "(?i:x)", "a{2,3}?", "[]a]", "[^](?=]", "\\(?=", "[[:alpha:]](?-i)x",
         }) {
        auto re = Regex::compile_restricted(allowed);
        EXPECT_TRUE(re) << allowed << ": " << re.error().to_string();
    }
    // A bad pattern is a syntax error, not a refusal.
    auto bad = Regex::compile_restricted("a(b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, RegexError::Kind::Syntax);
    // The missing parenthesis is noticed at the end of the three-byte pattern.
    EXPECT_EQ(bad.error().offset, 3u);
}
