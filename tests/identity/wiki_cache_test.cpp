/*
 * Checks how people are resolved from Markdown pages with YAML front matter, and how channel names
 * and provider errors are turned into text. The provider tests write pages into a temporary home,
 * build a provider for that home, and look a person up by channel and handle or list everybody.
 * Pages that cannot be used must show up as log warnings and not as failed calls, so those tests
 * start a log capture after writing the pages and before calling the provider. The last provider
 * test sends the same lookup through the coroutine wrapper on a runtime.
 */
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "identity/providers/wiki_cache.hpp"
#include "identity/resolve_async.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::identity::providers {
namespace {

// Ends in a slash so that a file name can be appended directly. The path is relative to the
// temporary home.
const std::string PEOPLE = "shared/wiki/identity/people/";

// Builds a new provider for each lookup and flattens the nested result to a person id. A failed
// call and a lookup without a match both come back as nullopt, but the failure is also recorded by
// the EXPECT, so a test that wants nullopt cannot pass on an error.
std::optional<std::string> who(const test::TempHome& home, std::string_view channel, std::string_view id) {
    auto r = WikiCacheIdentityProvider::for_home(home.path()).resolve_by_channel(ChannelKind::parse_wire(channel), id);
    EXPECT_TRUE(r);
    return r && *r ? std::optional((*r)->person_id) : std::nullopt;
}

TEST(ChannelKind, WireNamesAreExact) {
    for (std::string_view name : {"discord", "line", "telegram", "slack", "whatsapp", "feishu", "webchat", "email"}) {
        auto kind = ChannelKind::parse_wire(name);
        EXPECT_NE(kind.kind(), ChannelKind::Kind::Other) << name;
        EXPECT_EQ(kind.as_wire(), name);
    }
    // Anything but an exact wire name becomes Other and keeps its text untouched: case is not
    // folded, white space is not trimmed, and the empty name is accepted too.
    for (std::string_view other : {"Discord", "", "matrix", " line"}) {
        auto kind = ChannelKind::parse_wire(other);
        EXPECT_EQ(kind.kind(), ChannelKind::Kind::Other) << other;
        EXPECT_EQ(kind.as_wire(), other);
    }
}

TEST(WikiCacheIdentity, HandlesMatchExactly) {
    test::TempHome home;
    // The page sets up the near misses below. The unquoted 12345 must match as text, `Telegram` is
    // a separate key from `telegram`, and the empty `line` handle would equal an empty id if plain
    // equality were the whole rule.
    home.write(PEOPLE + "ann.md",
               "---\nperson_id: ann\ndisplay_name: Ann\nchannel_handles:\n  telegram: 12345\n  discord: \"Ann#1\"\n"
               "  Telegram: 999\n  line: ''\n---\nbody\n");
    struct Case { std::string channel, id; std::optional<std::string> want; };
    for (const auto& c : std::vector<Case>{
             {"telegram", "12345", "ann"},
             {"telegram", "12345 ", std::nullopt},
             {"telegram", " 12345", std::nullopt},
             {"Telegram", "12345", std::nullopt},  // Other("Telegram") looks up its own key
             {"Telegram", "999", "ann"},
             {"discord", "Ann#1", "ann"},
             {"discord", "ann#1", std::nullopt},
             {"slack", "12345", std::nullopt},
             {"line", "", std::nullopt},  // an empty id matches nobody
         }) {
        EXPECT_EQ(who(home, c.channel, c.id), c.want) << c.channel << "/" << c.id;
    }
}

TEST(WikiCacheIdentity, PersonJsonCarriesEveryMemberInOrder) {
    test::TempHome home;
    // Blank lines and CRLF endings before and on the opening fence are accepted, and an unknown
    // key does not spoil the page. Slack is listed before discord here, while the JSON checked
    // below has them sorted.
    home.write(PEOPLE + "bo.md",
               "\n\n  \r\n---\r\nperson_id: 0042\ndisplay_name: Bo 博\nroles: [lead, ops]\nproject_ids: [p1]\n"
               "emails: [bo@x]\nchannel_handles: {slack: U1, discord: D1}\nunknown_key: whatever\n---\n");
    // Holds just the two required fields, to show what the optional ones become when they are left
    // out.
    home.write(PEOPLE + "min.md", "---\nperson_id: min\ndisplay_name: Min\n---\n");
    auto provider = WikiCacheIdentityProvider::for_home(home.path());
    auto bo = provider.resolve_by_channel(ChannelKind::parse_wire("slack"), "U1");
    ASSERT_TRUE(bo && *bo);
    auto j = to_json(**bo);
    // The order is part of the contract. A JSON object that sorts its keys would put
    // channel_handles first, so to_json has to return a type that keeps insertion order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"person_id", "display_name", "roles", "project_ids", "emails",
                                              "channel_handles", "source", "fetched_at"}));
    EXPECT_EQ(j["person_id"], "0042") << "an unquoted number keeps its digits as written";
    EXPECT_EQ(j["display_name"], "Bo 博");
    EXPECT_EQ(j["roles"], nlohmann::json({"lead", "ops"}));
    EXPECT_EQ(j["channel_handles"].dump(), R"({"discord":"D1","slack":"U1"})");
    EXPECT_EQ(j["source"], "wiki-cache");
    auto fetched = j["fetched_at"].get<std::string>();
    // A UTC time to the second, in the form YYYY-MM-DDThh:mm:ssZ, has 20 characters; a longer text
    // leaves room for fractions of a second.
    EXPECT_TRUE(fetched.ends_with("Z") && fetched.size() >= 20) << fetched;

    auto people = provider.iter_people();
    auto min = std::find_if(people.begin(), people.end(), [](auto& p) { return p.person_id == "min"; });
    ASSERT_NE(min, people.end());
    // Absent lists and maps are written as empty ones, not as null and not left out, so readers of
    // the JSON can iterate without checking.
    EXPECT_EQ(to_json(*min)["roles"], nlohmann::json::array());
    EXPECT_EQ(to_json(*min)["channel_handles"], nlohmann::json::object());
}

TEST(WikiCacheIdentity, BadPagesAreSkippedWithAWarningNamingTheFile) {
    test::TempHome home;
    // One usable page among the bad ones shows that a bad page does not end the listing.
    home.write(PEOPLE + "good.md", "---\nperson_id: good\ndisplay_name: Good\nchannel_handles: {email: g@x}\n---\n");
    struct Bad { std::string file, content, reason; };
    // Reasons ending in a colon and a space are prefixes, since the rest is the parser's or
    // reader's own text. An absent person_id fails while the YAML is mapped to fields, whereas an
    // empty one parses and is refused afterwards, hence the two wordings. A fence with a trailing
    // space does not count as a fence, and a byte that is not valid UTF-8 already fails at the
    // read step.
    std::vector<Bad> bad = {
        {"no-front.md", "# Just a page\n", "missing YAML frontmatter"},
        {"unclosed.md", "---\nperson_id: u\ndisplay_name: U\n", "missing YAML frontmatter"},
        {"space.md", "--- \nperson_id: s\ndisplay_name: S\n---\n", "missing YAML frontmatter"},
        {"empty-name.md", "---\nperson_id: e\ndisplay_name: ''\n---\n", "missing required field: display_name"},
        {"empty-id.md", "---\nperson_id: \"\"\ndisplay_name: E\n---\n", "missing required field: person_id"},
        {"no-id.md", "---\ndisplay_name: N\n---\n", "malformed YAML frontmatter: missing field `person_id`"},
        {"dup.md", "---\nperson_id: a\nperson_id: b\ndisplay_name: D\n---\n", "malformed YAML frontmatter: "},
        {"list.md", "---\nperson_id: [a]\ndisplay_name: L\n---\n", "malformed YAML frontmatter: "},
        {"handles.md", "---\nperson_id: h\ndisplay_name: H\nchannel_handles: [x]\n---\n", "malformed YAML frontmatter: "},
        {"syntax.md", "---\nperson_id: [unclosed\ndisplay_name: S\n---\n", "malformed YAML frontmatter: "},
        {"binary.md", "---\nperson_id: \xff\ndisplay_name: B\n---\n", "read: "},
    };
    for (const auto& b : bad) home.write(PEOPLE + b.file, b.content);
    // These three are passed over without a warning: the extension match is case-sensitive, other
    // extensions are ignored, and subdirectories are not searched.
    home.write(PEOPLE + "upper.MD", "---\nperson_id: up\ndisplay_name: Up\n---\n");
    home.write(PEOPLE + "note.txt", "not a page");
    home.write(PEOPLE + "sub/deep.md", "---\nperson_id: deep\ndisplay_name: Deep\n---\n");

    log::Capture logs;
    auto people = WikiCacheIdentityProvider::for_home(home.path()).iter_people();
    std::vector<std::string> ids;
    for (const auto& p : people) ids.push_back(p.person_id);
    EXPECT_EQ(ids, std::vector<std::string>{"good"});
    for (const auto& b : bad) {
        auto expected = "identity wiki cache: skipping \"" + (home / (PEOPLE + b.file)).string() + "\": " + b.reason;
        EXPECT_TRUE(logs.contains(expected)) << expected;
    }
    EXPECT_FALSE(logs.contains("upper.MD"));
    EXPECT_FALSE(logs.contains("note.txt"));
    // The directory entry `sub` has no .md extension and is not descended into.
    EXPECT_FALSE(logs.contains("deep"));
    // One warning for each bad page and nothing else, 11 in all. The count comes before the lookup
    // below, because another pass over the directory could log again.
    EXPECT_EQ(logs.lines().size(), bad.size());
    EXPECT_EQ(who(home, "email", "g@x"), "good");
}

TEST(WikiCacheIdentity, NoPeopleDirectoryIsQuiet) {
    test::TempHome home;
    log::Capture logs;
    EXPECT_EQ(who(home, "telegram", "1"), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());

    // A file at that path makes the listing fail for a reason other than absence. That is logged,
    // yet the lookup still succeeds with no match, as who() checks.
    home.write("shared/wiki/identity/people", "a file where the directory belongs");
    EXPECT_EQ(who(home, "telegram", "1"), std::nullopt);
    EXPECT_TRUE(logs.contains("identity wiki cache: cannot read \"")) << "other listing failures warn";
}

TEST(WikiCacheIdentity, EditsCountFromTheNextCall) {
    test::TempHome home;
    home.write(PEOPLE + "p.md", "---\nperson_id: p\ndisplay_name: P\nchannel_handles: {line: old}\n---\n");
    EXPECT_EQ(who(home, "line", "old"), "p");
    // The new page has the same length as the old one, so a change of size cannot be what reveals
    // the edit.
    home.write(PEOPLE + "p.md", "---\nperson_id: p\ndisplay_name: P\nchannel_handles: {line: new}\n---\n");
    EXPECT_EQ(who(home, "line", "old"), std::nullopt);
    EXPECT_EQ(who(home, "line", "new"), "p");
}

TEST(WikiCacheIdentity, AsyncResolutionRunsOnTheBlockingPool) {
    test::TempHome home;
    home.write(PEOPLE + "p.md", "---\nperson_id: p\ndisplay_name: P\nchannel_handles: {webchat: w1}\n---\n");
    core::Runtime rt(1);
    // Held as a shared pointer to the const interface, so the lookup has to work through the base
    // class and without changing the provider.
    std::shared_ptr<const IdentityProvider> provider =
        std::make_shared<WikiCacheIdentityProvider>(WikiCacheIdentityProvider::for_home(home.path()));
    auto r = rt.block_on(resolve_by_channel_async(provider, ChannelKind::parse_wire("webchat"), "w1"));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->display_name, "P");
}

TEST(IdentityError, DisplayTexts) {
    using K = IdentityError::Kind;
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the
    // commas inside the braces. The Io text below names no provider, which is why its name is left
    // empty there.
    EXPECT_EQ((IdentityError{K::Unreachable, "ldap", "timeout"}.to_string()), "identity provider 'ldap' unreachable: timeout");
    EXPECT_EQ((IdentityError{K::MalformedData, "ldap", "x"}.to_string()), "identity provider 'ldap' returned malformed data: x");
    EXPECT_EQ((IdentityError{K::Unsupported, "ldap", "x"}.to_string()), "identity provider 'ldap' does not support: x");
    EXPECT_EQ((IdentityError{K::Io, "", "denied"}.to_string()), "identity IO error: denied");
    EXPECT_EQ((IdentityError{K::Provider, "ldap", "x"}.to_string()), "identity provider 'ldap' error: x");
}

}  // namespace
}  // namespace vellomar::identity::providers
