// The format-keeping editor: each edit changes the bytes it must and no other.
#include "core/toml.hpp"
#include "core/toml_edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace {

using namespace vellomar::core;
using toml::Value;

// Comments, odd spacing, single quotes, a dotted key, an inline table and a table of another
// subsystem: everything a person might write.
constexpr std::string_view DOC = R"(# Support agent
[agent]
name   =   'support'     # single quotes stay
status="active"   # after the value
  icon = ""
sub.level = 1

# model below
[model]
preferred = "p"
local = { model = "m" , gpu = 2 }
account_pool = [ "main",
  "backup" ]

[odoo]
url = 'http://127.0.0.1:8069'
)";

// Builds the expected text by swapping the first occurrence of `replace`, so the needle must be
// long enough not to match earlier. An absent needle fails the test and returns the text as it
// was; calling replace with npos would throw instead.
std::string edited(std::string_view from, std::string_view replace, std::string_view with) {
    std::string text(from);
    const auto at = text.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    if (at != std::string::npos) text.replace(at, replace.size(), with);
    return text;
}

TEST(TomlEdit, SetKeepsEveryOtherByte) {
    struct Case {
        std::string_view table;
        std::string_view key;
        Value value;
        std::string_view replace;  // in DOC
        std::string_view with;
    };
    // The first six cases replace a value and keep the rest of its line; account_pool shows a
    // value of two lines replaced as a whole. `agent.sub` names the table that the dotted key
    // `sub.level` makes, so its new key is written `sub.mode` under [agent]. `version` belongs to
    // the root and must stand before [agent], or it would become a key of that table. In a raw
    // string `\n` is a backslash and an n, so the line break in the new `name` is expected as an
    // escape.
    const Case cases[] = {
        {"agent", "status", Value::text("paused"), R"(status="active")", R"(status="paused")"},
        {"agent", "name", Value::text("a \"b\" \\ c\n"), "'support'", R"("a \"b\" \\ c\n")"},
        {"agent", "icon", Value::integer(-7), "icon = \"\"", "icon = -7"},
        {"agent.sub", "level", Value::boolean(true), "level = 1", "level = true"},
        {"model.local", "gpu", Value::floating(0.5), "gpu = 2", "gpu = 0.5"},
        {"model", "account_pool", Value::texts({"x", "y"}), "[ \"main\",\n  \"backup\" ]", R"(["x", "y"])"},
        // New keys: after the table's last key line, inside the braces, as a dotted key.
        {"agent", "trigger", Value::text("@a"), "sub.level = 1\n", "sub.level = 1\ntrigger = \"@a\"\n"},
        {"model", "fallback", Value::text("f"), "  \"backup\" ]\n", "  \"backup\" ]\nfallback = \"f\"\n"},
        {"model.local", "backend", Value::text("b"), "gpu = 2 }", "gpu = 2, backend = \"b\" }"},
        {"agent.sub", "mode", Value::text("x"), "sub.level = 1\n", "sub.level = 1\nsub.mode = \"x\"\n"},
        {"odoo", "db", Value::text("main"), "8069'\n", "8069'\ndb = \"main\"\n"},
        {"", "version", Value::integer(2), "# Support agent\n", "# Support agent\nversion = 2\n"},
        // A missing table is added at the end; a key needing quotes gets them.
        {"channels.telegram", "bot token", Value::text("t"), "8069'\n", "8069'\n\n[channels.telegram]\n\"bot token\" = \"t\"\n"},
    };
    // Each case starts again from DOC, so the cases do not depend on their order.
    for (const auto& c : cases) {
        auto out = toml::set_key(DOC, c.table, c.key, c.value);
        ASSERT_TRUE(out) << c.table << "." << c.key << ": " << out.error().to_string();
        EXPECT_EQ(*out, edited(DOC, c.replace, c.with)) << c.table << "." << c.key;
    }
}

// The bytes between the braces stay in front of the new key, and one space goes before the closing
// brace: `{   }` becomes `{   a = 1 }`. An empty `{}` gets a space on both sides.
TEST(TomlEdit, AnEmptyInlineTableKeepsItsInnerSpacing) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"t = {}\n", "t = { a = 1 }\n"},
        {"t = {   }  # c\n", "t = {   a = 1 }  # c\n"},
        {"t = {\t}\n", "t = {\ta = 1 }\n"},
    };
    for (const auto& [doc, want] : cases) {
        auto out = toml::set_key(doc, "t", "a", Value::integer(1));
        ASSERT_TRUE(out) << doc;
        EXPECT_EQ(*out, want);
    }
}

// Here `agent` is an array whose elements are told apart by place, not a table with a key
// `status`; the last argument, counted from 0, says which element stands for the key.
TEST(TomlEdit, PositionalFormReplacesTheElement) {
    const std::string doc = "agent = [\"a\", \"A\", \"main\", \"active\"]  # positional\n";
    auto out = toml::set_key(doc, "agent", "status", Value::text("paused"), 3);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, "agent = [\"a\", \"A\", \"main\", \"paused\"]  # positional\n");
    // Position 4 is one past the last element and must be refused, not appended. Without a
    // position, the array offers no key `status` to set.
    EXPECT_FALSE(toml::set_key(doc, "agent", "status", Value::text("paused"), 4));
    EXPECT_FALSE(toml::set_key(doc, "agent", "status", Value::text("paused")));
}

// [channels.telegram] brings `channels` into being without a header where its own keys could go. A
// line under the existing header would make channels.telegram.enabled, so a new [channels] section
// follows at the end; TOML lets a parent's header come after its child's.
TEST(TomlEdit, ATableNamedOnlyByASubTableGetsItsOwnHeader) {
    const std::string doc = "[channels.telegram]\nbot_token = \"t\"\n";
    auto out = toml::set_key(doc, "channels", "enabled", Value::boolean(true));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, doc + "\n[channels]\nenabled = true\n");
    auto read = toml::parse(*out);
    ASSERT_TRUE(read);
    // Finding both `telegram` and `enabled` in one table shows that the later header added to
    // `channels` and did not replace it.
    EXPECT_EQ(read->entries[0].value.entries.size(), 2U);
}

TEST(TomlEdit, RemoveTakesTheWholeLineOrThePair) {
    struct Case {
        std::string_view table;
        std::string_view key;
        std::string_view replace;
        std::string_view with;
    };
    // A line goes with its trailing comment, and the array takes both of its lines. In the inline
    // table the last pair goes with the comma before it and the first pair with the comma after
    // it, so no stray comma is left between the braces.
    const Case cases[] = {
        {"agent", "status", "status=\"active\"   # after the value\n", ""},
        {"agent.sub", "level", "sub.level = 1\n", ""},
        {"model", "account_pool", "account_pool = [ \"main\",\n  \"backup\" ]\n", ""},
        {"model.local", "gpu", "\"m\" , gpu = 2 }", "\"m\" }"},
        {"model.local", "model", "{ model = \"m\" , gpu", "{ gpu"},
    };
    for (const auto& c : cases) {
        auto out = toml::remove_key(DOC, c.table, c.key);
        ASSERT_TRUE(out) << c.table << "." << c.key << ": " << out.error().to_string();
        EXPECT_EQ(*out, edited(DOC, c.replace, c.with)) << c.table << "." << c.key;
    }
    // Absent keys and tables leave the document as it is.
    EXPECT_EQ(toml::remove_key(DOC, "agent", "nope").value_or(""), DOC);
    // A failed removal would give an empty string through value_or, which differs from DOC, so one
    // comparison checks both the success and the unchanged text.
    EXPECT_EQ(toml::remove_key(DOC, "nope", "x").value_or(""), DOC);
}

// The error kind tells two causes apart: Toml when the document cannot be read, Config when it
// reads but the edit has no place in it.
TEST(TomlEdit, RefusesEditsThatDoNotFit) {
    struct Case {
        std::string_view doc;
        std::string_view table;
        std::string_view key;
        Error::Kind kind;
    };
    const Case cases[] = {
        {"a = [\n", "a", "b", Error::Kind::Toml},                     // the document does not read
        {"a = 1\n", "a", "b", Error::Kind::Config},                   // not a table
        {"[a.b]\n[a]\n", "a", "b", Error::Kind::Config},               // the key holds a table
        {"a = { x = 1 }\n", "a.b", "c", Error::Kind::Config},          // [a.b] would extend a closed table
        {"[[a]]\nx = 1\n", "a", "x", Error::Kind::Config},             // an array of tables
    };
    for (const auto& c : cases) {
        auto out = toml::set_key(c.doc, c.table, c.key, Value::integer(1));
        ASSERT_FALSE(out) << c.doc;
        EXPECT_EQ(out.error().kind(), c.kind) << c.doc << out.error().to_string();
    }
    // The byte 0xFF never occurs in UTF-8, which TOML text must be. The document itself reads, so
    // the bad value is a Config error.
    auto bad = toml::set_key("[a]\n", "a", "b", Value::text("\xff"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::Config);
    // remove_key refuses this document as set_key does: `b` is a table here and is not taken away
    // as if it were a value.
    EXPECT_FALSE(toml::remove_key("[a.b]\n[a]\n", "a", "b"));
}

// What the editor writes reads back as the value it was given.
TEST(TomlEdit, ValuesReadBackAsGiven) {
    // The NUL is joined on as a string of length one, because a literal turned into std::string
    // ends at its first NUL. The last two characters take several bytes each.
    const std::string awkward = "quote \" backslash \\ nl \n tab \t del \x7f nul " + std::string(1, '\0') + " 客服";
    auto out = toml::set_key("[t]\n", "t", "s", Value::text(awkward));
    ASSERT_TRUE(out);
    // Each edit works on the output of the one before, so the keys stand in the order s, f, n, i;
    // the checks by index below rely on it.
    out = toml::set_key(*out, "t", "f", Value::floating(1e300));
    ASSERT_TRUE(out);
    out = toml::set_key(*out, "t", "n", Value::floating(std::nan("")));
    ASSERT_TRUE(out);
    // The magnitude of INT64_MIN, 9223372036854775808, is one more than INT64_MAX, so handling the
    // digits as a signed number before applying the sign would overflow.
    out = toml::set_key(*out, "t", "i", Value::integer(INT64_MIN));
    ASSERT_TRUE(out);
    auto doc = toml::parse(*out);
    ASSERT_TRUE(doc) << *out;
    const auto& t = doc->entries.at(0).value.entries;
    ASSERT_EQ(t.size(), 4U);
    EXPECT_EQ(t[0].value.text, awkward);
    EXPECT_EQ(t[1].value.floating, 1e300);
    // NaN is unequal to itself, so EXPECT_EQ could not pass here.
    EXPECT_TRUE(std::isnan(t[2].value.floating));
    EXPECT_EQ(t[3].value.integer, INT64_MIN);
}

}  // namespace

namespace {

// Accounts written by hand: a header element with a trailing comment, one with a sub-table that
// follows it, and a later table of another subsystem.
constexpr std::string_view ACCOUNTS = R"(# accounts
[[accounts]]
id = "main"   # the first
monthly_budget_cents = 5000

[[accounts]]
id = "backup"
[accounts.limits]
rpm = 5

[rotation]
strategy = "priority"
)";

TEST(TomlEdit, SetsAKeyInOneElementOfAnArrayOfTables) {
    struct Case {
        std::size_t index;
        std::string_view key;
        Value value;
        std::string_view replace;
        std::string_view with;
    };
    // Indexes count from 0 in the order of the [[accounts]] headers. A new key goes after the
    // element's own last key: `priority` must come before [accounts.limits], or it would land in
    // that sub-table, and `label` comes before the blank line between the elements.
    const Case cases[] = {
        {0, "monthly_budget_cents", Value::integer(12), "monthly_budget_cents = 5000", "monthly_budget_cents = 12"},
        {1, "priority", Value::integer(3), "id = \"backup\"\n", "id = \"backup\"\npriority = 3\n"},
        {0, "label", Value::text("L"), "5000\n", "5000\nlabel = \"L\"\n"},
    };
    for (const auto& c : cases) {
        auto out = toml::set_key_in_element(ACCOUNTS, "accounts", c.index, c.key, c.value);
        ASSERT_TRUE(out) << c.key << ": " << out.error().to_string();
        EXPECT_EQ(*out, edited(ACCOUNTS, c.replace, c.with)) << c.key;
    }
    // An inline array has no header lines, so the new pair goes inside the braces of the element
    // at index 1.
    auto inline_doc = toml::set_key_in_element("accounts = [{ id = \"a\" }, { id = \"b\" }]\n", "accounts", 1, "p", Value::integer(1));
    ASSERT_TRUE(inline_doc);
    EXPECT_EQ(*inline_doc, "accounts = [{ id = \"a\" }, { id = \"b\", p = 1 }]\n");
    // Three targets that cannot take the key: index 2 where there are two elements, a plain table
    // in place of an array, and an element that is a number.
    EXPECT_FALSE(toml::set_key_in_element(ACCOUNTS, "accounts", 2, "p", Value::integer(1)));
    EXPECT_FALSE(toml::set_key_in_element(ACCOUNTS, "rotation", 0, "p", Value::integer(1)));
    EXPECT_FALSE(toml::set_key_in_element("accounts = [1]\n", "accounts", 0, "p", Value::integer(1)));
}

TEST(TomlEdit, AppendsAnElementInTheArraysOwnForm) {
    const std::vector<std::pair<std::string, Value>> pairs = {{"id", Value::text("new")}, {"priority", Value::integer(1)}};
    // The second string is what follows the unchanged document. ACCOUNTS ends in a line break, so
    // one more makes the blank line; an empty document needs none; `x = 1` has an unfinished line
    // and needs two.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {ACCOUNTS, "\n[[accounts]]\nid = \"new\"\npriority = 1\n"},
        {"", "[[accounts]]\nid = \"new\"\npriority = 1\n"},
        {"x = 1", "\n\n[[accounts]]\nid = \"new\"\npriority = 1\n"},
    };
    for (const auto& [doc, tail] : cases) {
        auto out = toml::append_element(doc, "accounts", pairs);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(*out, std::string(doc) + std::string(tail));
        // With ACCOUNTS the new header comes after [rotation]; reading the result back shows that
        // the elements of one array need not stand together.
        EXPECT_TRUE(toml::parse(*out));
    }
    auto empty_inline = toml::append_element("accounts = []  # none\n", "accounts", pairs);
    ASSERT_TRUE(empty_inline);
    EXPECT_EQ(*empty_inline, "accounts = [{ id = \"new\", priority = 1 }]  # none\n");
    auto more_inline = toml::append_element("accounts = [{ id = \"a\" }]\n", "accounts", pairs);
    ASSERT_TRUE(more_inline);
    EXPECT_EQ(*more_inline, "accounts = [{ id = \"a\" }, { id = \"new\", priority = 1 }]\n");
    // An inline array may mix kinds; its other values stay.
    auto mixed = toml::append_element("accounts = [1]\n", "accounts", pairs);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, "accounts = [1, { id = \"new\", priority = 1 }]\n");
    for (std::string_view bad : {"accounts = \"x\"\n", "accounts = 3\n", "[accounts]\nx = 1\n", "not toml = = \n"})
        EXPECT_FALSE(toml::append_element(bad, "accounts", pairs)) << bad;
}

}  // namespace

TEST(TomlEdit, RemoveTableTakesEachFormOfATable) {
    constexpr std::string_view CHANNELS = R"(# channels
[agent]
name = "a"

[channels.telegram]   # its own bot
bot_token_enc = "x"
bot_token = ""

[channels.telegram.extra]
n = 1

# kept: it belongs to what follows
[channels.slack]
bot_token = "s"
)";
    struct Case {
        std::string_view doc, table, expect;
    };
    // Removing channels.telegram also takes its sub-table `extra` and the blank line after it, but
    // stops before the comment above [channels.slack]. The inline form goes as one line, the
    // dotted form loses each line that starts with `telegram.`, and an absent table leaves the
    // text unchanged.
    const Case cases[] = {
        {CHANNELS, "channels.telegram",
         "# channels\n[agent]\nname = \"a\"\n\n# kept: it belongs to what follows\n[channels.slack]\nbot_token = \"s\"\n"},
        {CHANNELS, "channels.slack",
         "# channels\n[agent]\nname = \"a\"\n\n[channels.telegram]   # its own bot\nbot_token_enc = \"x\"\nbot_token = \"\"\n\n"
         "[channels.telegram.extra]\nn = 1\n\n# kept: it belongs to what follows\n"},
        {"[channels]\ntelegram = { bot_token = \"t\" }\nother = 1\n", "channels.telegram", "[channels]\nother = 1\n"},
        {"[channels]\ntelegram.bot_token = \"t\"\ntelegram.x.y = 2\nother = 1\n", "channels.telegram", "[channels]\nother = 1\n"},
        {"[agent]\nname = \"a\"\n", "channels.telegram", "[agent]\nname = \"a\"\n"},
    };
    for (const auto& c : cases) {
        auto out = toml::remove_table(c.doc, c.table);
        ASSERT_TRUE(out) << c.table << ": " << out.error().to_string();
        EXPECT_EQ(*out, c.expect) << c.doc;
    }
    // `telegram = 3` has the right name but is a number, so it is refused and not removed. The
    // second document does not read, as its header is never closed.
    EXPECT_FALSE(toml::remove_table("[channels]\ntelegram = 3\n", "channels.telegram"));
    EXPECT_FALSE(toml::remove_table("[channels\n", "channels.telegram"));
}
