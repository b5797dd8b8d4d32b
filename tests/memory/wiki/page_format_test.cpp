/*
 * Checks how wiki pages are read from text into fields and written back. In the parsing cases, a
 * missing or unreadable value gives a default instead of rejecting the page; for dates that
 * default is the NOW passed in, so results compare exactly. The later tests send values through
 * quoting or serialising and then parse the output again, to show what survives a rewrite and what
 * is normalised on the way.
 */
#include "memory/wiki/page_format.hpp"

#include <gtest/gtest.h>

namespace vellomar::memory::wiki {
namespace {

const core::Timestamp NOW = core::parse_rfc3339("2026-01-02T03:04:05Z").value();

core::Timestamp at(std::string_view text) { return core::parse_rfc3339(text).value(); }

// An opening fence without a closing one is not front matter: the title line inside it is ignored,
// the whole text becomes the body, and the title falls back to the path.
TEST(PageFormat, PageWithoutFrontMatterTakesEveryDefault) {
    for (std::string_view text : {"just a body\n", "---\ntitle: x\nno closing line\n"}) {
        auto p = parse_page("entities/a.md", text, NOW);
        EXPECT_EQ(p.title, "entities/a.md");
        EXPECT_EQ(p.layer, WikiLayer::Deep);
        EXPECT_EQ(p.trust, 0.5F);
        EXPECT_EQ(p.created, NOW);
        EXPECT_EQ(p.updated, NOW);
        EXPECT_EQ(p.body, text);
    }
}

// The key must match in full, so titles does not answer for title, though indentation before it is
// allowed. An empty value counts as absent and the search goes on, which is why the first case
// finds Later.
TEST(PageFormat, FieldValues) {
    struct Case {
        std::string_view front;
        std::string_view key;
        std::optional<std::string> want;
    };
    // Escapes are decoded leniently inside double quotes: a lone surrogate is dropped, while an
    // unknown escape or bad hex digits stay as typed. A quote without a partner is ordinary text,
    // and a single quote character does not count as both opening and closing.
    const Case cases[] = {
        {"title: \"\"\ntitle: Later", "title", "Later"},
        {"title:\n", "title", std::nullopt},
        {"titles: no\n", "title", std::nullopt},
        {"  title: indented", "title", "indented"},
        {"title: 'it''s'", "title", "it's"},
        {"title: \"caf\\u00e9\"", "title", "café"},
        {"title: \"a\\ud800b\"", "title", "ab"},
        {"title: \"a\\qb\"", "title", "a\\qb"},
        {"title: \"a\\uzz\"", "title", "a\\uzz"},
        {"title: \"tab\\there\"", "title", "tab\there"},
        {"title: \"open", "title", "\"open"},
        {"title: '", "title", "'"},
    };
    for (const auto& c : cases) {
        const auto text = fmt::format("---\n{}\n---\nbody", c.front);
        EXPECT_EQ(extract_field(text, c.key), c.want) << c.front;
    }
}

TEST(PageFormat, TypedValuesFallBackToDefaults) {
    struct Case {
        std::string_view front;
        std::string_view path;
        WikiLayer layer;
        SourceType source;
        float trust;
        bool dni;
        std::uint32_t citations;
    };
    // Without a source_type, the path and trust decide: under entities, 0.7 is enough for
    // VerifiedFact and 0.69 is not, while a page under sources is RawDialogue even at 0.9, with or
    // without a leading slash. A citation count of 4294967296 is one more than 32 bits hold and
    // gives 0 rather than wrapping.
    const Case cases[] = {
        {"layer: L1", "a.md", WikiLayer::Core, SourceType::Unknown, 0.5F, false, 0},
        {"layer: CORE ", "a.md", WikiLayer::Core, SourceType::Unknown, 0.5F, false, 0},
        {"layer: middle", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, false, 0},
        {"source_type: fact", "a.md", WikiLayer::Deep, SourceType::VerifiedFact, 0.5F, false, 0},
        {"trust: 0.7", "entities/x.md", WikiLayer::Deep, SourceType::VerifiedFact, 0.7F, false, 0},
        {"trust: 0.69", "entities/x.md", WikiLayer::Deep, SourceType::Unknown, 0.69F, false, 0},
        {"trust: 0.9", "/sources/x.md", WikiLayer::Deep, SourceType::RawDialogue, 0.9F, false, 0},
        {"trust: high", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, false, 0},
        {"do_not_inject: Yes", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, true, 0},
        {"do_not_inject: on", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, false, 0},
        {"citation_count: -1", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, false, 0},
        {"citation_count: +7", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, false, 7},
        {"citation_count: 4294967296", "a.md", WikiLayer::Deep, SourceType::Unknown, 0.5F, false, 0},
    };
    for (const auto& c : cases) {
        auto p = parse_page(c.path, fmt::format("---\n{}\n---\n", c.front), NOW);
        EXPECT_EQ(p.layer, c.layer) << c.front;
        EXPECT_EQ(p.source_type, c.source) << c.front;
        EXPECT_EQ(p.trust, c.trust) << c.front;
        EXPECT_EQ(p.do_not_inject, c.dni) << c.front;
        EXPECT_EQ(p.citation_count, c.citations) << c.front;
    }
    // The direct parsers return an error instead of a default, and the message quotes the input
    // unchanged, here with its leading space.
    EXPECT_EQ(parse_wiki_layer(" bogus").error(), "unknown wiki layer: ' bogus'");
    EXPECT_EQ(parse_source_type("x").error(), "unknown source_type: 'x'");
}

TEST(PageFormat, Dates) {
    struct Case {
        std::string_view value;
        core::Timestamp want;
    };
    // A space or a lowercase t may stand between date and time, and offsets are converted to UTC:
    // 10:00 at +08:00 is 02:00Z. A bare date equals midnight UTC.
    const Case cases[] = {
        {"2025-03-01", at("2025-03-01T00:00:00Z")},
        {"2025-03-01 10:00:00+08:00", at("2025-03-01T02:00:00Z")},
        {"2025-03-01t10:00:00Z", at("2025-03-01T10:00:00Z")},
        {"yesterday morning", NOW},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_page("a.md", fmt::format("---\ncreated: {}\n---\n", c.value), NOW).created, c.want) << c.value;
}

// A date-only value is a calendar day: years an instant in nanoseconds cannot hold (before 1678,
// after 2261) read and write back unchanged; a date-time out of that range is unreadable (the
// reader's default), never wrapped to another year.
TEST(PageFormat, DateOnlyValuesKeepTheirDayInAnyYear) {
    // 1677-09-21 and 2262-04-12 sit at the edges of signed 64-bit nanoseconds: midnight of the
    // first is about 13 minutes before the earliest instant, and the second begins about 13
    // minutes after the last one.
    for (std::string_view day : {"0001-01-01", "1600-01-01", "1677-09-21", "2025-03-01", "2262-04-12", "9999-12-31"}) {
        auto page = parse_page("a.md", fmt::format("---\ncreated: {}\nupdated: {}\n---\nx", day, day), NOW);
        // day() holds a value for date-only input, which lets the writer print the same date
        // without a time. The instants further down must leave it empty.
        ASSERT_TRUE(page.created.day().has_value()) << day;
        const auto text = serialize_page(page);
        EXPECT_NE(text.find(fmt::format("created: {}\nupdated: {}\n", day, day)), std::string::npos) << text;
        EXPECT_EQ(format_page_time(parse_page("a.md", text, NOW).created), day);
    }
    // Order and age still work: the far past sorts first and is older than any instant.
    auto old_page = parse_page("a.md", "---\nupdated: 1600-01-01\n---\n", NOW);
    auto new_page = parse_page("a.md", "---\nupdated: 9999-12-31\n---\n", NOW);
    EXPECT_LT(old_page.updated, at("1970-01-01T00:00:00Z"));
    EXPECT_GT(new_page.updated, NOW);
    // The last value is a fraction of a second before the earliest instant 64-bit nanoseconds can
    // hold, so it catches a range check that is off by less than a second.
    for (std::string_view instant : {"1600-01-01T00:00:00Z", "2300-01-01T00:00:00Z", "1677-09-21T00:12:43Z"}) {
        auto page = parse_page("a.md", fmt::format("---\ncreated: {}\n---\n", instant), NOW);
        EXPECT_EQ(page.created, NOW) << instant;
        EXPECT_FALSE(page.created.day().has_value());
    }
}

TEST(PageFormat, Lists) {
    struct Case {
        std::string_view front;
        std::vector<std::string> want;
    };
    // Double quotes protect a comma but single quotes do not, so ['a, b'] splits into two pieces
    // that keep their stray quotes. An empty inline list lets a later block under the same key
    // count. In a block, blank lines are skipped, but another key or a dash without a value ends
    // the list; items after that are not picked up.
    const Case cases[] = {
        {"tags: [a, \"b, c\", 'd']", {"a", "b, c", "d"}},
        {"tags: ['a, b']", {"'a", "b'"}},
        {"tags: [\"\", x]", {"", "x"}},
        {"tags: []\ntags:\n  - x", {"x"}},
        {"tags:\n  - one\n\n  - \"two\"\nother: 1\n  - three", {"one", "two"}},
        {"tags:\n  - one\n  -\n  - two", {"one"}},
        {"tags: plain", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_string_list(fmt::format("---\n{}\n---\n", c.front), "tags"), c.want) << c.front;
}

TEST(PageFormat, BodyAndLinks) {
    const std::string text =
        "---\ntitle: t\n---\n\n\nSee [x](../concepts/x.md), [w](http://a/b.md), [z](z.md#part), [y](./y.md), [u](../../u.md) and [a b](a b.md).";
    EXPECT_TRUE(extract_body(text).starts_with("See "));
    // One leading ../ is removed, so ../concepts/x.md becomes concepts/x.md and ../../u.md keeps
    // one level, while ./y.md stays as written. The web address and the link with a fragment are
    // left out.
    EXPECT_EQ(extract_body_links(text), (std::vector<std::string>{"concepts/x.md", "./y.md", "../u.md", "a b.md"}));
    // The closing fence is just the three dashes at the start of a line; whatever follows on that
    // line belongs to the body. Text without front matter comes back unchanged, leading blanks
    // included.
    EXPECT_EQ(extract_body("---\ntitle: t\n--- rest\nbody"), " rest\nbody");
    EXPECT_EQ(extract_body("  \nno front"), "  \nno front");
}

TEST(PageFormat, QuoteRoundTrips) {
    // The space after \x07 matters: the b and a of back are hex digits and would otherwise be read
    // as part of the escape.
    const std::string tricky = "line\nbreak \"quoted\" \x07 back\\slash\ttab \u2028 é \x7f";
    const auto quoted = yaml_quote(tricky);
    // A raw line feed would end the front-matter line and cut the value short, so it has to be
    // escaped.
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_NE(quoted.find("\\n"), std::string::npos);
    EXPECT_NE(quoted.find("\\\""), std::string::npos);
    EXPECT_NE(quoted.find("\\u0007"), std::string::npos);
    EXPECT_NE(quoted.find("\\u007f"), std::string::npos);
    EXPECT_EQ(unquote_scalar(quoted), tricky);
    // Built with a length because a plain literal would be taken as ending at the zero byte.
    EXPECT_EQ(yaml_quote(std::string(1, '\0')), "\"\\u0000\"");
    EXPECT_EQ(yaml_quoted_list({"a", "b\"c"}), "\"a\", \"b\\\"c\"");
}

TEST(PageFormat, SerialiseAndReadBack) {
    WikiPage p;
    p.path = "sources/s.md";
    p.title = "A [title]\nwith break";
    p.body = "\n\nBody text\n";
    // The comma in the second tag proves that list items are quoted on writing; unquoted, it would
    // come back as two tags.
    p.tags = {"x", "y, z"};
    p.related = {"concepts/c.md"};
    p.author = "alice";
    p.created = at("2025-03-01T08:15:30.25Z");
    p.updated = at("2025-03-02T00:00:00Z");
    p.trust = 0.12345F;
    p.layer = WikiLayer::Core;
    p.source_type = SourceType::Unknown;
    p.citation_count = 3;
    p.do_not_inject = true;
    const auto text = serialize_page(p);
    EXPECT_NE(text.find("created: 2025-03-01T08:15:30.250+00:00\n"), std::string::npos);
    EXPECT_NE(text.find("trust: 0.123\n"), std::string::npos);
    // An empty list is left out entirely instead of being written as an empty key.
    EXPECT_EQ(text.find("sources:"), std::string::npos);
    EXPECT_NE(text.find("do_not_inject: true\n---\n\n"), std::string::npos);
    auto back = parse_page(p.path, text, NOW);
    EXPECT_EQ(back.title, p.title);
    EXPECT_EQ(back.tags, p.tags);
    EXPECT_EQ(back.related, p.related);
    EXPECT_EQ(back.author, p.author);
    EXPECT_EQ(back.created, p.created);
    // Trust is written with three decimals, so 0.12345 reads back as 0.123 and cannot be compared
    // with p.trust.
    EXPECT_EQ(back.trust, 0.123F);
    EXPECT_EQ(back.source_type, SourceType::RawDialogue);  // derived again from the path
    // The blank lines that opened the original body are not preserved, because reading strips them
    // after the closing fence.
    EXPECT_EQ(back.body, "Body text\n");
    EXPECT_EQ(back.citation_count, 3U);
    EXPECT_TRUE(back.do_not_inject);
}

TEST(PageFormat, UnknownKeysSurviveARewriteAfterTheFixedKeys) {
    const std::string text =
        "---\nreview: pending\ntitle: T\nowners:\n  - ann\n  - bob\ntrust: 0.4\n# a comment\nx-custom: \"q\"\n---\nbody";
    auto page = parse_page("a.md", text, NOW);
    // Unknown keys are kept as raw lines in their original order, so list items stay below owners
    // and quotes are not touched. The known title and trust lines are taken out, and the comment
    // line is not carried over.
    EXPECT_EQ(page.extra_frontmatter, (std::vector<std::string>{"review: pending", "owners:", "  - ann", "  - bob", "x-custom: \"q\""}));
    page.trust = 0.9F;
    const auto out = serialize_page(page);
    EXPECT_NE(out.find("trust: 0.900\nreview: pending\nowners:\n  - ann\n  - bob\nx-custom: \"q\"\n---\n\nbody"), std::string::npos) << out;
    EXPECT_EQ(extract_string_list(out, "owners"), (std::vector<std::string>{"ann", "bob"}));
    // Parsing the output gives the same extra lines again, so repeated rewrites neither lose nor
    // duplicate them.
    EXPECT_EQ(parse_page("a.md", out, NOW).extra_frontmatter, page.extra_frontmatter);
}

}  // namespace
}  // namespace vellomar::memory::wiki
