/*
 * Exercises the text sanitizer step by step and as a whole: escape stripping, removal of invisible
 * characters, normalisation, script mixing and the limit on grapheme clusters. Most tests call one
 * step on its own and then run sanitize, which chains the steps and adds up counts, warnings and
 * log lines. Two steps are also compared with slow, plain reference versions on thousands of
 * generated strings. Those strings come from fixed seeds, so a failing round can be repeated.
 */
#include "security/unicode_normalizer.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

using namespace vellomar;
using namespace vellomar::security;
namespace utf8 = vellomar::core::utf8;

namespace {

const NormalizerConfig GUARD{};

// The escape pattern applied the obvious way, one start position after another: the reference
// the fast stripper must agree with.
std::pair<std::string, std::size_t> reference_strip(std::string_view t) {
    std::string out;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        // Zero can stand for "no match" because a match ends at least two bytes past its start.
        std::size_t end = 0;
        // An ESC in the last position has nothing to pair with and stays in the text.
        if (t[i] == '\x1b' && i + 1 < t.size()) {
            const char n = t[i + 1];
            if (n == '[') {
                std::size_t j = i + 2;
                while (j < t.size() && ((t[j] >= '0' && t[j] <= '9') || t[j] == ';')) ++j;
                if (j < t.size() && ((t[j] >= 'a' && t[j] <= 'z') || (t[j] >= 'A' && t[j] <= 'Z'))) end = j + 1;
            } else if (n == ']') {
                if (auto bel = t.find('\x07', i + 2); bel != std::string_view::npos) end = bel + 1;
            } else {
                std::size_t j = i + 1;
                // Steps over a whole code point, so that ESC before a multi-byte character does
                // not leave half of that character behind.
                utf8::next(t, j);
                end = j;
            }
        }
        if (end != 0) {
            ++count;
            i = end;
        } else {
            out.push_back(t[i]);
            ++i;
        }
    }
    return {out, count};
}

// Truncation computed straight from the segmentation rules, cluster by cluster.
std::pair<std::string, std::vector<GraphemeClusterTruncated>> reference_limit(const std::string& text, std::size_t limit) {
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec));
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &ec);
    it->setText(ut, ec);
    std::string out;
    std::vector<GraphemeClusterTruncated> cut;
    for (std::int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string_view cluster(text.data() + start, static_cast<std::size_t>(end - start));
        std::size_t n = 0, keep = 0;
        for (std::size_t i = 0; i < cluster.size(); ++n) {
            utf8::next(cluster, i);
            // Ends up as the byte length of the first limit code points. With a limit of 0 it
            // stays 0 and the cluster disappears entirely.
            if (n < limit) keep = i;
        }
        out.append(cluster.substr(0, n > limit ? keep : cluster.size()));
        if (n > limit) cut.push_back({static_cast<std::size_t>(start), n});
    }
    utext_close(ut);
    return {out, cut};
}

// Builds UTF-8 from code point numbers, which keeps combining and invisible characters readable in
// the tests.
std::string cps(std::initializer_list<char32_t> list) {
    std::string s;
    for (auto c : list) utf8::append(s, c);
    return s;
}

}  // namespace

TEST(UnicodeNormalizer, StripsTerminalEscapes) {
    struct Case {
        std::string_view in, out;
        std::size_t count;
    };
    // Naming Case in the first row is what fixes the element type; the other rows are bare braces.
    // In the row with three ESCs the first two form a pair and the third is left alone. In the row
    // with two ESC ] openings the first one runs on to the BEL and swallows the second, so
    // together with the colour code the count is 2.
    for (auto [in, out, count] : {
             Case{"\x1b[31mred\x1b[0m", "red", 2},
             {"a\x1b]0;title\x07z", "az", 1},
             {"a\x1b(Bz", "aBz", 1},
             {"end\x1b", "end\x1b", 0},
             {"end\x1b[12;3", "end\x1b[12;3", 0},
             {"\x1b\x1b\x1b", "\x1b", 1},
             {"x\x1b" "中y", "xy", 1},
             {"\x1b]a\x1b]b\x07\x1b[1mc", "c", 2},
             {"\x1b]no bel\x1b[1m!", "\x1b]no bel!", 1},
             {"plain text", "plain text", 0},
         }) {
        auto r = UnicodeNormalizer::strip_ansi_escapes(in);
        EXPECT_EQ(r.text, out);
        EXPECT_EQ(r.count, count);
    }

    auto r = UnicodeNormalizer::sanitize("\x1b[31mred\x1b[0m", GUARD);
    EXPECT_EQ(r.text, "red");
    EXPECT_EQ(r.stripped_count, 2u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], SecurityWarning{AnsiEscapesStripped{2}});
}

TEST(UnicodeNormalizer, StripsEscapesExactlyAsThePatternReads) {
    std::mt19937 rng(20240601);
    // Such a small alphabet makes complete, nested and broken escapes turn up often. "中" is there
    // for the case of ESC before a multi-byte character.
    const std::string_view pieces[] = {"\x1b", "[", "]", "\x07", "1", ";", "m", "a", "中", " "};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 40);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (std::size_t n = len(rng); n > 0; --n) text += pieces[pick(rng)];
        auto [want, count] = reference_strip(text);
        auto got = UnicodeNormalizer::strip_ansi_escapes(text);
        ASSERT_EQ(got.text, want) << testing::PrintToString(text);
        ASSERT_EQ(got.count, count) << testing::PrintToString(text);
    }
}

TEST(UnicodeNormalizer, RemovesInvisibleCharacters) {
    // Created before the call, so that the line logged during it is captured.
    log::Capture cap;
    const auto text = "a" + cps({0xAD}) + "b" + cps({0x202E}) + "c" + cps({0xFE0F}) + "d" + cps({0xE0041}) + "e" +
                      cps({0x200B, 0xFEFF}) + "f" + cps({0x2061}) + "g";
    auto r = UnicodeNormalizer::sanitize(text, GUARD);
    EXPECT_EQ(r.text, "abcdef" + cps({0x2061}) + "g");
    // Six of the seven special characters go: the soft hyphen, U+202E, U+FE0F, the tag character,
    // U+200B and U+FEFF. U+2061 is not on the list and stays. They share one warning that carries
    // the total.
    EXPECT_EQ(r.stripped_count, 6u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], SecurityWarning{InvisibleCharsStripped{6}});
    EXPECT_TRUE(cap.contains("Unicode sanitizer: stripped invisible characters count=6"));

    NormalizerConfig keep = GUARD;
    keep.strip_invisible = false;
    EXPECT_EQ(UnicodeNormalizer::sanitize(text, keep).stripped_count, 0u);
}

TEST(UnicodeNormalizer, NormalisesCompatibilityFormsButKeepsFullWidth) {
    struct Case {
        std::string in, out;
    };
    for (const auto& [in, out] : {
             Case{"ＡＢＣ！　（）", "ＡＢＣ！　（）"},   // full-width forms and the ideographic space stay
             {"「你好」，世界。", "「你好」，世界。"},
             {cps({0xFF76}), cps({0x30AB})},        // half-width katakana becomes full-width
             {cps({0xFB01}) + "le", "file"},        // the ligature splits
             {cps({0x2460}), "1"},                  // circled digit one
             {"e" + cps({0x301}), "e" + cps({0x301})},  // nothing composes across code points
             {cps({0xE9}), cps({0xE9})},
             {cps({0xAC00}), cps({0xAC00})},
         }) {
        EXPECT_EQ(UnicodeNormalizer::normalize_nfkc_preserve_cjk_fullwidth(in), out) << in;
        // The full chain has to give the same text, which shows that no other step alters these
        // inputs.
        EXPECT_EQ(UnicodeNormalizer::sanitize(in, GUARD).text, out) << in;
    }
    NormalizerConfig plain = GUARD;
    plain.preserve_cjk_fullwidth = false;
    // Without the exception the full-width letters fold to ASCII and the ideographic space becomes
    // a plain one.
    EXPECT_EQ(UnicodeNormalizer::sanitize("ＡＢＣ！" + cps({0x3000}), plain).text, "ABC! ");
    plain.form = NormalizationForm::Nfc;
    // Here normalisation sees the string as a whole, so "e" and the accent join, unlike in the
    // table above.
    EXPECT_EQ(UnicodeNormalizer::sanitize("e" + cps({0x301}), plain).text, cps({0xE9}));
}

TEST(UnicodeNormalizer, ReportsConfusableScriptsOnly) {
    auto w = UnicodeNormalizer::detect_mixed_script("p" + cps({0x430}) + "ypal");
    ASSERT_EQ(w.size(), 1u);
    // The offset is in bytes, and the Latin letters after the Cyrillic one bring no second
    // warning.
    EXPECT_EQ(w[0], (MixedScriptWarning{"Latin", "Cyrillic", 1, 0x430}));

    auto g = UnicodeNormalizer::detect_mixed_script(cps({0x43F, 0x440, 0x438, 0x432, 0x435, 0x442}) + " a");
    ASSERT_EQ(g.size(), 1u);
    // The first script met is the one others are measured against. Six Cyrillic letters of two
    // bytes and a space put the "a" at byte 13.
    EXPECT_EQ(g[0], (MixedScriptWarning{"Cyrillic", "Latin", 13, U'a'}));

    // Latin beside Han is ordinary writing, and Cyrillic beside Greek is not reported either;
    // digits and signs belong to no script that could clash.
    for (const std::string& quiet : {std::string("hello 世界 and more"), cps({0x43F, 0x440, 0x438, 0x3B1}),
                                     std::string("123 + 456 = 579!"), std::string("")}) {
        EXPECT_TRUE(UnicodeNormalizer::detect_mixed_script(quiet).empty()) << quiet;
    }

    log::Capture cap;
    auto r = UnicodeNormalizer::sanitize("ignоre", GUARD);  // Cyrillic o
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<MixedScriptWarning>(r.warnings[0]));
    EXPECT_TRUE(cap.contains("Unicode sanitizer: mixed script characters detected count=1"));
}

TEST(UnicodeNormalizer, CutsOverlongGraphemeClusters) {
    std::string pile = "a";
    for (int i = 0; i < 10; ++i) pile += cps({0x301});
    auto cut = UnicodeNormalizer::enforce_grapheme_cluster_limit("xy" + pile + "z", 8);
    std::string want = "xya";
    for (int i = 0; i < 7; ++i) want += cps({0x301});
    EXPECT_EQ(cut.text, want + "z");
    ASSERT_EQ(cut.warnings.size(), 1u);
    // The cluster starts after "xy" and held 11 code points: the letter and ten accents. Eight are
    // kept, so seven accents remain.
    EXPECT_EQ(cut.warnings[0], (GraphemeClusterTruncated{2, 11}));

    const std::string eight = want;  // "xy" + a cluster of exactly 8 code points
    auto whole = UnicodeNormalizer::enforce_grapheme_cluster_limit(eight, 8);
    EXPECT_EQ(whole.text, eight);
    EXPECT_TRUE(whole.warnings.empty());
    // CR LF is a single cluster of two code points, so a limit of 1 drops the line feed.
    EXPECT_EQ(UnicodeNormalizer::enforce_grapheme_cluster_limit("a\r\nb", 1).text, "a\rb");

    log::Capture cap;
    auto r = UnicodeNormalizer::sanitize(pile, GUARD);
    // The same cut without an explicit limit shows that the default configuration also allows 8.
    EXPECT_EQ(r.text, want.substr(2));
    EXPECT_TRUE(cap.contains("Unicode sanitizer: grapheme clusters truncated count=1"));
}

TEST(UnicodeNormalizer, CutsClustersExactlyAsTheSegmentationRulesDo) {
    // Pieces that join in every way the rules allow: marks, ZWJ emoji sequences, Hangul jamo,
    // regional indicators, CR LF, prepended and spacing marks, Indic viramas.
    const std::string pieces[] = {"a", "中", "\r", "\n", " ", cps({0x301}), cps({0x200D}), cps({0x1F469}), cps({0x1F3FD}),
                                  cps({0x1100}), cps({0x1161}), cps({0x11A8}), cps({0xAC00}), cps({0x1F1F9}),
                                  cps({0x0600}), cps({0x0903}), cps({0x0915}), cps({0x094D}), cps({0xFE0F})};
    std::mt19937 rng(7);
    // Limits start at 0, so removal of whole clusters is covered too.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 30), lim(0, 5);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (std::size_t n = len(rng); n > 0; --n) text += pieces[pick(rng)];
        const std::size_t limit = lim(rng);
        auto [want, cut] = reference_limit(text, limit);
        auto got = UnicodeNormalizer::enforce_grapheme_cluster_limit(text, limit);
        ASSERT_EQ(got.text, want) << testing::PrintToString(text) << " limit " << limit;
        ASSERT_EQ(got.warnings, cut) << testing::PrintToString(text) << " limit " << limit;
    }
}

TEST(UnicodeNormalizer, SurvivesAdversarialText) {
    EXPECT_EQ(UnicodeNormalizer::sanitize("", GUARD).text, "");
    EXPECT_TRUE(UnicodeNormalizer::sanitize("", GUARD).warnings.empty());

    // Broken UTF-8 comes out valid, with U+FFFD in place of each broken sequence.
    auto broken = UnicodeNormalizer::sanitize("ok\xC3(\xF0\x9F\x98\xED\xA0\x80!", GUARD);
    EXPECT_FALSE(utf8::first_invalid(broken.text)) << broken.text;
    EXPECT_TRUE(broken.text.starts_with("ok\xEF\xBF\xBD("));

    // A long run of unterminated commands, a mountain of marks and interleaved invisibles.
    std::string nasty;
    // None of these has a BEL. Searching to the end of the text again for each one would take time
    // that grows with the square of the length.
    for (int i = 0; i < 20000; ++i) nasty += "\x1b]";
    nasty += "\x1b[1mvisible";
    for (int i = 0; i < 5000; ++i) nasty += cps({0x301, 0x200B});
    auto r = UnicodeNormalizer::sanitize(nasty, GUARD);
    EXPECT_TRUE(r.text.starts_with(std::string("\x1b]", 2))) << r.text.substr(0, 20);
    EXPECT_NE(r.text.find("visible"), std::string::npos);
    EXPECT_EQ(r.text.find("\x1b[1m"), std::string::npos);
    EXPECT_EQ(r.text.find(cps({0x200B})), std::string::npos);
    // One escape plus 5000 zero-width spaces; the unterminated commands are kept and do not count.
    EXPECT_EQ(r.stripped_count, 1u + 5000u);
    EXPECT_EQ(UnicodeNormalizer::sanitize_text(nasty, GUARD), r.text);
    // Both entry points must agree on the text, also where sanitize would add a script warning.
    EXPECT_EQ(UnicodeNormalizer::sanitize_text("pаypalÿ", GUARD), UnicodeNormalizer::sanitize("pаypalÿ", GUARD).text);
}
