/*
 * Pins down the text forms of agent ids, UUIDs, HTML and JSON strings. The first three are checked
 * by accept and refuse tables, by shape and by exact output. The JSON string writer is mostly held
 * to a reference: the same bytes go through append_json_string and through nlohmann::json, and
 * both texts must be equal. A fixed list aims at word edges and broken UTF-8, then seeded random
 * strings mix awkward bytes.
 */
#include "core/agent_id.hpp"
#include "core/html.hpp"
#include "core/uuid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace vellomar::core;

// Length runs from 1 to 64, and hyphens may stand at either end. Upper case and underscore pass
// here but not under the strict rule.
TEST(AgentId, LenientRule) {
    EXPECT_FALSE(is_valid_agent_id(""));
    EXPECT_TRUE(is_valid_agent_id(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_agent_id(std::string(65, 'a')));
    for (auto ok : {"Sales_Bot9", "-edge-", "a"}) EXPECT_TRUE(is_valid_agent_id(ok)) << ok;
    for (auto bad : {"a.b", "a b", "a/b", "日本", "..", "é"}) EXPECT_FALSE(is_valid_agent_id(bad)) << bad;
}

// In these rows a name is a strict id that neither starts nor ends with a hyphen: "-edge" is
// strict but no name, while "a--b" is both, since inner hyphens may repeat.
TEST(AgentId, StrictRuleAndTypedNames) {
    struct Case {
        std::string id;
        bool strict, name;
    };
    for (const auto& c : std::vector<Case>{{"a", true, true},
                                           {"-", true, false},
                                           {"a--b", true, true},
                                           {"123", true, true},
                                           {"-edge", true, false},
                                           {"edge-", true, false},
                                           {std::string(64, 'z'), true, true},
                                           {std::string(65, 'z'), false, false},
                                           {"", false, false},
                                           {"Coder", false, false},
                                           {"a_b", false, false},
                                           {"a b", false, false},
                                           {"_trash", false, false},
                                           {"../x", false, false}}) {
        EXPECT_EQ(is_strict_agent_id(c.id), c.strict) << c.id;
        EXPECT_EQ(is_agent_name(c.id), c.name) << c.id;
    }
}

TEST(Uuid, Version4Text) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = uuid_v4();
        // Stops the test before the fixed indexes below could read past a short text. With hyphens
        // at 8, 13 and 18, index 14 holds the version digit and index 19 the variant digit.
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Html, EscapesEveryCharacterThatEndsTextOrAnAttribute) {
    EXPECT_EQ(html_escape(R"(<a href='x' title="y">Tom & Jerry</a>)"),
              "&lt;a href=&#x27;x&#x27; title=&quot;y&quot;&gt;Tom &amp; Jerry&lt;/a&gt;");
    EXPECT_EQ(html_escape("plain 日本"), "plain 日本");
}

// Hand-written JSON must read as the tree's writer would have written it, byte for byte, since the
// servers promise the same answer text on both paths.
std::string tree_dump(std::string_view text) {
    // ensure_ascii is off, so valid UTF-8 stays as bytes. The replace handler writes U+FFFD for
    // broken sequences, where the default one would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string appended(std::string_view text, std::string before = {}) {
    append_json_string(before, text);
    return before;
}

TEST(JsonString, WritesWhatTheTreeWriterWrites) {
    std::vector<std::string> cases = {
        "",
        "plain text longer than one word of eight bytes",
        R"({"note":"a \"quoted\" answer","path":"C:\\dir\\file","results":[]})",
        "\"\"\"\"\"\"\"\"\"\\\\\\\\\\",
        "line\nfeed\rreturn\ttab\bback\fform",
        "del \x7f stays, / stays",
        "1 byte a, 2 bytes \u00e9, 3 bytes \u65e5\u672c, 4 bytes \U0001F642, the replacement \uFFFD itself",
        "\xff",
        "bad bytes \xff\xfe, a cut \xe6\x97 and \xc3",
        "overlong \xc0\x80, surrogate \xed\xa0\x80, past the last \xf4\x90\x80\x80, lone \x80\xbf",
        "truncated at the end \xf0\x9f\x99",
        std::string("nul \0 inside", 12),
    };
    // The padding follows the length so far: 25 bytes after the first round add 2 x's to the
    // second, and the resulting 52 add 6 to the third, which shifts the pieces against the word
    // edges.
    std::string long_text;  // escapes and characters on either side of every word's edge
    while (long_text.size() < 20000) long_text += "plain run \"q\" \x01\\ \u65e5\U0001F642 " + std::string(long_text.size() % 23, 'x');
    cases.push_back(long_text);
    // Every control byte, and each awkward byte at every offset across two words, so that a mark
    // found in the wrong byte of a word shows.
    for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)));
    for (char awkward : {'"', '\\', '\x01', '\x1f', '\x7f', ' ', '!', '#', '[', ']', '\xc3'})
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(17, 'x');
            text[at] = awkward;
            cases.push_back(text);
            if (at + 1 < text.size()) text[at + 1] = '\xa9';  // \xc3\xa9 is whole; the others stay bad
            // At offset 16 no byte follows, so the same text goes in twice; there \xc3 is a lead
            // byte cut off by the end.
            cases.push_back(text);
        }
    for (const auto& text : cases) EXPECT_EQ(appended(text), tree_dump(text)) << testing::PrintToString(text);
    EXPECT_EQ(appended("a\"b", "[1,"), R"([1,"a\"b")") << "appends after what is there";
    EXPECT_EQ(appended("\x01\"\\\n"), R"("\u0001\"\\\n")");
}

TEST(JsonString, RandomTextsOfAwkwardBytesWriteAsTheTree) {
    // The explicit length 27 keeps the final NUL in the alphabet. It holds all the bytes of some
    // two-, three- and four-byte characters, so picks can form whole sequences as well as broken
    // ones.
    const std::string alphabet = std::string("ab \"\\/\n\r\t\b\f\x01\x1f\x7f\x80\xbf\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xff\0", 27);
    std::mt19937 random(91);
    std::uniform_int_distribution<std::size_t> length(0, 40), pick(0, alphabet.size() - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (auto& c : text) c = alphabet[pick(random)];
        ASSERT_EQ(appended(text), tree_dump(text)) << testing::PrintToString(text);
    }
}
