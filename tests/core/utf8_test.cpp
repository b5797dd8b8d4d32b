/*
 * Checks the UTF-8 helpers on well-formed and broken text, mostly through tables of inputs and
 * expected results. One rule links the decoding, counting, boundary and truncation tests: a
 * maximal broken piece counts as one character, so these helpers must agree on where characters
 * begin. The tests share no state.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

namespace {

// U+FFFD as UTF-8, `n` times.
std::string fffd(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
    return s;
}

}  // namespace

TEST(Utf8, EachMaximalInvalidSubpartIsOneReplacement) {
    struct Case {
        std::string_view in;
        std::string want;
        bool valid;
    };
    // A piece ends where the next byte can no longer continue it. In the last row E1 80 is cut off
    // by E2, E2 by F0, F0 91 92 by F1, and F1 BF by 41, which gives four replacements and then A.
    for (const auto& [in, want, valid] : {
             Case{"plain", "plain", true},
             {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", true},  // 日本
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
             {"\xEF\xBF\xBD", fffd(1), true},  // a real U+FFFD is valid
             {"a\xFF" "b", "a" + fffd(1) + "b", false},
             {"\xE6\x97", fffd(1), false},                 // a cut three-byte character at the end
             {"\xE6\x97" "a", fffd(1) + "a", false},       // ... and before ASCII
             {"\xF0\x9F\x98", fffd(1), false},             // a cut four-byte character
             {"\xF0\x80\x80", fffd(3), false},             // F0 80 is never a prefix: each byte alone
             {"\xC0\xAF", fffd(2), false},                 // overlong two-byte "/"
             {"\xE0\x80\xAF", fffd(3), false},             // overlong three-byte "/"
             {"\xC1\xBF", fffd(2), false},
             {"\xED\xA0\x80", fffd(3), false},             // surrogate U+D800
             {"\xED\xBF\xBF", fffd(3), false},
             {"\xF4\x90\x80\x80", fffd(4), false},         // above U+10FFFF
             {"\xF5\x80\x80\x80", fffd(4), false},
             {"\x80\x80", fffd(2), false},                 // stray continuation bytes
             {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", fffd(4) + "A", false},  // Unicode's own example
         }) {
        EXPECT_EQ(utf8_lossy(in), want) << testing::PrintToString(in);
        EXPECT_EQ(is_valid_utf8(in), valid) << testing::PrintToString(in);
        // Counting the broken input must give the same number as counting its repaired form: a,
        // FF, b is three characters either way.
        EXPECT_EQ(utf8::count_chars(in), utf8::count_chars(want)) << testing::PrintToString(in);
    }
    // The result is the byte offset where the broken piece starts (2), not where the text runs out
    // (4).
    EXPECT_EQ(utf8::first_invalid("ok\xE6\x97"), 2u);
    EXPECT_EQ(utf8::code_points("a\xF0\x80\x80語"), (std::u32string{U'a', 0xFFFD, 0xFFFD, 0xFFFD, U'語'}));
}

TEST(Utf8, AppendEncodesAndReplacesNonCharacters) {
    std::string out;
    // The last two values cannot be encoded: a surrogate, and the number just past U+10FFFF. Each
    // must add one U+FFFD rather than nothing.
    for (char32_t c : {U'a', U'é', U'語', U'😀', char32_t{0xD800}, char32_t{0x110000}}) utf8::append(out, c);
    EXPECT_EQ(out, "aé語😀" + fffd(2));
}

TEST(Utf8, TrimsRemoveUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view in, both, start, end;
    };
    // U+3000 ideographic space, U+00A0 no-break space, U+2003 em space; U+200B is not White_Space.
    for (auto [in, both, start, end] : {
             // The one-sided trims keep the other end as it was. Broken bytes count as text, so
             // they stay and also stop the trim.
             Case{"  a b  ", "a b", "a b  ", "  a b"},
             {"\u3000語\u3000", "語", "語\u3000", "\u3000語"},
             {"\u00A0x\u00A0\t\n", "x", "x\u00A0\t\n", "\u00A0x"},
             {"\u2003\u200B\u2003", "\u200B", "\u200B\u2003", "\u2003\u200B"},
             {"\u3000\u00A0 ", "", "", ""},
             {"a\xE3\x80", "a\xE3\x80", "a\xE3\x80", "a\xE3\x80"},  // a cut U+3000 is not white space
             {"\x80 ", "\x80", "\x80 ", "\x80"},
             {"", "", "", ""},
         }) {
        EXPECT_EQ(utf8::trim(in), both) << in;
        EXPECT_EQ(utf8::trim_start(in), start) << in;
        EXPECT_EQ(utf8::trim_end(in), end) << in;
    }
    // A run of mixed white space is one separator, and white space at either end gives no empty
    // pieces.
    EXPECT_EQ(utf8::split_white_space("\u3000今天\u00A0 下午 3 點\n"),
              (std::vector<std::string_view>{"今天", "下午", "3", "點"}));
}

TEST(Utf8, BoundariesNeverSplitACharacter) {
    const std::string_view cjk = "a語😀b";  // offsets: a 0, 語 1-3, 😀 4-7, b 8
    struct Case {
        std::size_t pos, floor, ceil;
    };
    // A position already on a boundary maps to itself; one past the end is clamped to the length,
    // so 20 gives 9 both ways.
    for (auto [pos, floor, ceil] : {Case{0, 0, 0}, {1, 1, 1}, {2, 1, 4}, {3, 1, 4}, {4, 4, 4}, {5, 4, 8}, {7, 4, 8},
                                    {8, 8, 8}, {9, 9, 9}, {20, 9, 9}}) {
        EXPECT_EQ(utf8::floor_boundary(cjk, pos), floor) << pos;
        EXPECT_EQ(utf8::ceil_boundary(cjk, pos), ceil) << pos;
    }
    // Each stray continuation byte is a character of its own.
    EXPECT_EQ(utf8::floor_boundary("\x80\x80\x80\x80\x80", 4), 4u);
    // E6 97 is one broken piece, so offset 1 lies inside it and moves back to 0, while offset 2 is
    // where a starts.
    EXPECT_EQ(utf8::floor_boundary("\xE6\x97" "a", 1), 0u);
    EXPECT_EQ(utf8::floor_boundary("\xE6\x97" "a", 2), 2u);

    EXPECT_EQ(utf8::first_chars("今天下午", 2), "今天");
    EXPECT_EQ(utf8::first_chars("ab", 5), "ab");
    // Positions are in bytes but steps are in characters: from 1, 語 takes three bytes and 😀 four,
    // which ends at 8. Going back too far stops at 0.
    EXPECT_EQ(utf8::advance_chars(cjk, 1, 2), 8u);
    EXPECT_EQ(utf8::retreat_chars(cjk, 8, 2), 1u);
    EXPECT_EQ(utf8::retreat_chars(cjk, 8, 9), 0u);
}

TEST(TruncateBytes, NeverSplitsACharacter) {
    struct Case { std::string_view text; size_t limit; std::string_view want; };
    // The limit is in bytes, and a character that would cross it is dropped whole: at 4, 日 fits in
    // three bytes but 本 would end at 6. The broken pair in the last row is kept because it ends
    // exactly at 2.
    for (auto [text, limit, want] : {Case{"hello", 10, "hello"}, {"hello", 3, "hel"}, {"hello", 5, "hello"},
                                     {"aé", 2, "a"}, {"日本語", 4, "日"}, {"日本語", 2, ""}, {"日本語", 0, ""},
                                     {"", 0, ""}, {"\xE6\x97" "ab", 2, "\xE6\x97"}}) {
        EXPECT_EQ(truncate_bytes(text, limit), want) << text << " / " << limit;
    }
}

TEST(Utf8, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_EQ(utf8::ascii_lower("SKILL.md ÄÖ"), "skill.md ÄÖ");
    EXPECT_EQ(utf8::ascii_upper("md-é"), "MD-é");
    EXPECT_TRUE(utf8::iequals_ascii("SKILL.MD", "skill.md"));
    // Only A to Z and a to z are matched across case, so accented letters must be identical.
    EXPECT_FALSE(utf8::iequals_ascii("É", "é"));
    EXPECT_FALSE(utf8::iequals_ascii("ab", "abc"));
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
    struct Case { std::string_view text, want; };
    // Escapes go by code point, not by byte: C2 85 is the one control character U+0085. The
    // explicit length 2 is needed because a plain literal would end at its leading NUL.
    for (auto [text, want] : {Case{"", R"("")"}, {"a \"b\" \\", R"("a \"b\" \\")"},
                              {"l1\nl2\r\t", R"("l1\nl2\r\t")"}, {std::string_view("\0\x1b", 2), R"("\u{0}\u{1b}")"},
                              {"\x7f\xc2\x85", R"("\u{7f}\u{85}")"}, {"日本 é", R"("日本 é")"}}) {
        EXPECT_EQ(vellomar::core::utf8::debug_quoted(text), want) << text;
    }
}
