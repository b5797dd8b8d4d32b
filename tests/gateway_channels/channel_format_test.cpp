/*
 * Checks the channel formatters by exact output: how long replies are cut into pieces, and how a
 * reply becomes a Discord, LINE or Telegram payload. Most tests compare against literal strings or
 * JSON dumps, so a changed byte, colour or label shows up here. Splitting comes first because the
 * Discord embed test relies on it for its piece count. One test feeds random text and checks
 * properties instead of fixed results. The tests share no state and can run in any order.
 */
#include "gateway/channels/channel_format.hpp"
#include "gateway/channels/telegram_markup.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>

using namespace vellomar::gateway::channels;
using nlohmann::json;
using Pieces = std::vector<std::string>;

namespace {

// Adds no separator, because pieces keep their own line feeds. The result equals the source only
// when no fence was closed or reopened, since that inserts extra text.
std::string joined(const Pieces& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

}  // namespace

TEST(SplitText, CutsAtParagraphsThenLinesThenHardAndNeverInsideACharacter) {
    // The literal is in two parts because a hex escape takes in every hex digit after it, and b, c
    // and d are hex digits.
    const std::string two_byte = "a\xC3\xA9" "bcd";  // "aébcd": five characters, six bytes
    struct Case {
        std::string text;
        std::size_t limit;
        Pieces want;
    };
    // Limits count bytes, and line feeds stay with the piece before the cut. With limit 15 the
    // paragraph break ends a first piece of 10 bytes; the remaining 16 bytes have no line feed, so
    // they are cut hard at 15, leaving "m". In the last case byte 11 falls inside the two-byte
    // character, so the cut moves back to 10. Under limits 0 and 1 a piece still holds one whole
    // character, even when that is larger than the limit.
    const Case cases[] = {
        {"", 0, {""}},
        {"", 10, {""}},
        // As long as the limit: untouched, whatever fences it holds.
        {"```x", 4, {"```x"}},
        // Paragraph break preferred; without any line feed the cut is hard, spaces play no part.
        {"12345678\n\nabc def ghi jklm", 15, {"12345678\n\n", "abc def ghi jkl", "m"}},
        {"ab\n\ncd\nef", 5, {"ab\n\n", "cd\nef"}},
        {two_byte, 0, {"a", "\xC3\xA9", "b", "c", "d"}},
        {two_byte, 1, {"a", "\xC3\xA9", "b", "c", "d"}},
        {"0123456789\xC3\xA9", 11, {"0123456789", "\xC3\xA9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_text(c.text, c.limit), c.want) << c.text << " / " << c.limit;
}

TEST(SplitText, ClosesAndReopensAFenceThatACutLeavesOpen) {
    // Opening fence, body and closing fence in three consecutive pieces.
    const std::string text = "```\nAAAA\n\nBBBBBBBB\n\n```";
    // The first piece takes exactly 10 bytes and holds one marker, an odd count, so a line feed
    // and a marker are appended. The next piece starts with a marker and a line feed. These
    // additions come on top of the limit: the middle piece is 14 bytes long.
    EXPECT_EQ(split_text(text, 10), (Pieces{"```\nAAAA\n\n\n```", "```\nBBBBBBBB\n\n", "```"}));

    // A hard cut inside a marker leaves grave accents on both sides; only whole markers count.
    EXPECT_EQ(split_text("xx```yy", 4), (Pieces{"xx``", "`yy"}));
    // Four accents in a row count once; six count twice (even: nothing is closed).
    EXPECT_EQ(split_text("````\nz", 5), (Pieces{"````\n\n```", "```\nz"}));
    // One byte over the limit, so the cut falls right after the line feed.
    EXPECT_EQ(split_text("``````\nz", 7), (Pieces{"``````\n", "z"}));
}

TEST(SplitText, RandomTextStaysWithinTheLimitAndRejoinsWhenNoFenceWasReopened) {
    // Order matters: the two entries with grave accents must stay last, because rounds without
    // fences draw only from the first eight. Every entry is a whole character or a run of them, so
    // invalid UTF-8 in a piece can only come from a cut.
    const std::string alphabet[] = {"a", "b", " ", "\n", "\n\n", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "`", "```"};
    // A fixed seed repeats the same texts on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int len = std::uniform_int_distribution<int>(0, 300)(rng);
        const bool with_fences = round % 2 == 0;
        for (int i = 0; i < len; ++i) {
            const auto& pick = alphabet[std::uniform_int_distribution<int>(0, with_fences ? 9 : 7)(rng)];
            text += pick;
        }
        // Starts at 4, the size of the longest character in the alphabet; below that, a single
        // character could exceed the limit.
        const std::size_t limit = std::uniform_int_distribution<std::size_t>(4, 64)(rng);
        const auto pieces = split_text(text, limit);
        ASSERT_FALSE(pieces.empty());
        for (const auto& p : pieces) {
            // The 8 spare bytes are a reopened fence in front and a closing one behind, 4 bytes
            // each with their line feed.
            EXPECT_LE(p.size(), limit + 8) << text;
            EXPECT_FALSE(vellomar::core::utf8::first_invalid(p).has_value()) << "a character was cut in: " << text;
        }
        if (!with_fences) {
            EXPECT_EQ(joined(pieces), text);
        }
    }
}

TEST(DiscordMessage, PlainContentOnlyForShortPlainRepliesElseEmbeds) {
    // 199 is the longest plain reply; the loop below shows that one more character, or a fence at
    // any length, switches to embeds.
    const std::string short_text(199, 'x');
    EXPECT_EQ(to_discord_message(short_text, std::nullopt, false), json({{"content", short_text}}));

    for (const std::string& text : {std::string(200, 'x'), std::string("a ```fence```")}) {
        const auto msg = to_discord_message(text, std::nullopt, false);
        ASSERT_TRUE(msg.contains("embeds")) << text;
        EXPECT_EQ(msg["embeds"][0]["color"], 16096779);
        EXPECT_EQ(msg["embeds"][0]["footer"]["text"], "Vellomar");
    }
    // The last argument forces an embed even for two characters and selects another colour.
    // Comparing dumps is stable because the JSON library keeps object keys sorted.
    EXPECT_EQ(to_discord_message("hi", "Ava", true).dump(),
              R"({"embeds":[{"color":16729156,"description":"hi","footer":{"text":"Vellomar · Ava"}}]})");
}

TEST(DiscordMessage, KeepsTenEmbedsAndDropsTheFooterWhenMorePiecesExist) {
    std::string text;
    // Each paragraph is 4002 bytes, so two never fit into 4096 and every paragraph becomes its own
    // piece.
    for (int i = 0; i < 12; ++i) text += std::string(4000, 'a' + i) + "\n\n";
    ASSERT_EQ(split_text(text, 4096).size(), 12u);
    const auto msg = to_discord_message(text, "Ava", false);
    ASSERT_EQ(msg["embeds"].size(), 10u);
    for (const auto& embed : msg["embeds"]) EXPECT_FALSE(embed.contains("footer"));
}

TEST(LineMessage, TextForShortRepliesFlexBubbleOtherwise) {
    const std::string short_text(199, 'x');
    EXPECT_EQ(to_line_flex_message(short_text, std::nullopt).dump(), R"({"text":")" + short_text + R"(","type":"text"})");

    const std::string fenced = "```\ncode\n```";
    // The dump escapes line feeds, so the raw literal spells them as a backslash and an n.
    EXPECT_EQ(to_line_flex_message(fenced, std::nullopt).dump(),
              R"({"altText":"```\ncode\n```","contents":{"body":{"contents":[{"size":"sm","text":"```\ncode\n```","type":"text","wrap":true}],)"
              R"("layout":"vertical","type":"box"},"footer":{"contents":[{"align":"end","color":"#999999","size":"xxs","text":"Vellomar","type":"text"}],)"
              R"("layout":"vertical","type":"box"},"type":"bubble"},"type":"flex"})");

    // altText counts characters, not bytes: 300 three-byte characters give 200 of them.
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xE6\x97\xA5";
    const auto msg = to_line_flex_message(wide, "Ava");
    // 200 characters of three bytes each are 600 bytes, while the body below keeps the full 900.
    EXPECT_EQ(msg["altText"].get<std::string>(), wide.substr(0, 600));
    EXPECT_EQ(msg["contents"]["body"]["contents"][0]["text"], wide);
    EXPECT_EQ(msg["contents"]["footer"]["contents"][0]["text"], "Vellomar · Ava");
}

TEST(ConversationButtons, TelegramKeyboard) {
    EXPECT_EQ(telegram_conversation_buttons().dump(),
              R"({"inline_keyboard":[[{"callback_data":"vellomar:new_session","text":"🔄 New Session"},)"
              R"({"callback_data":"vellomar:voice_toggle","text":"🎤 Voice Toggle"}]]})");
}

// The model's Markdown shows as formatting: Telegram HTML of its own set, every other character
// escaped, so nothing in the text becomes markup; what has no partner stays as written.
TEST(TelegramMarkup, MarkdownBecomesTelegramHtmlAndEverythingElseIsText) {
    struct Case {
        std::string_view markdown, html;
    };
    // Covers the pairs that stay text as well: markers next to spaces, underscores inside words,
    // links with a script or relative target. Code keeps its Markdown but is still escaped, and an
    // unclosed fence runs to the end of the text.
    const Case cases[] = {
        {"**bold** and *it* and _it_ and ~~gone~~", "<b>bold</b> and <i>it</i> and <i>it</i> and <s>gone</s>"},
        {"## A heading ##\ntext", "<b>A heading</b>\ntext"},
        {"## Heading with **bold**", "<b>Heading with <b>bold</b></b>"},
        {"use `a<b> && c` here", "use <code>a&lt;b&gt; &amp;&amp; c</code> here"},
        {"```python\nif a < b:\n    print(\"x\")\n```\nafter", "<pre><code class=\"language-python\">if a &lt; b:\n    print(&quot;x&quot;)</code></pre>\nafter"},
        {"```\nplain **not bold**\n```", "<pre>plain **not bold**</pre>"},
        {"```js\nnever closed", "<pre><code class=\"language-js\">never closed</code></pre>"},
        {"> quoted **line**\n> second\nafter", "<blockquote>quoted <b>line</b>\nsecond</blockquote>\nafter"},
        {"- one\n  * two", "• one\n  • two"},
        {"| a | b |\n|---|---|\n| 1 | <2> |", "<pre>| a | b |\n|---|---|\n| 1 | &lt;2&gt; |</pre>"},
        {"[the docs](https://example.org/a?b=1&c=\"2\")", "<a href=\"https://example.org/a?b=1&amp;c=&quot;2&quot;\">the docs</a>"},
        {"[x](javascript:alert(1)) and [y](/relative)", "[x](javascript:alert(1)) and [y](/relative)"},
        {"<script>alert(1)</script> & <b>", "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;b&gt;"},
        {"snake_case_name and 2 * 3 * 4 and ** alone **", "snake_case_name and 2 * 3 * 4 and ** alone **"},
        {"**never closed and *half", "**never closed and *half"},
        {"\\*not italic\\*", "*not italic*"},
        {"``code with ` tick``", "<code>code with ` tick</code>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(telegram_html(c.markdown), c.html) << c.markdown;

    // Whatever the text, the tags are balanced: a thousand nested openers cannot nest past a bound.
    const auto deep = telegram_html(std::string(2000, '*') + "x" + std::string(2000, '*'));
    // Comparing counts instead of a fixed string lets the nesting bound change without touching
    // this test.
    std::size_t opened = 0, closed = 0;
    for (auto at = deep.find("<i>"); at != std::string::npos; at = deep.find("<i>", at + 1)) ++opened;
    for (auto at = deep.find("</i>"); at != std::string::npos; at = deep.find("</i>", at + 1)) ++closed;
    EXPECT_EQ(opened, closed);
}
