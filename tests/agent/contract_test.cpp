/*
 * Follows a contract from CONTRACT.toml on disk to its two uses: text for a prompt, and a check of
 * a reply against the must_not rules. Loading gives a default Contract for a missing file and for
 * a broken one alike, so the tests tell the two apart by the captured log lines and by
 * contract_problem. Tests of loading write into a temporary home, while those of rendering and
 * matching build their Contract in memory. A log::Capture has to exist before the load whose lines
 * it checks.
 */
#include "agent/contract.hpp"

#include "agent/fixtures.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

// Arguments follow the field order of Boundaries. A cap of 0 means no limit: contract_to_prompt
// then leaves out the line about tool calls.
Contract with_rules(std::vector<std::string> must_not, std::vector<std::string> must_always = {}, std::uint32_t cap = 0) {
    return Contract{Boundaries{std::move(must_not), std::move(must_always), cap}};
}

TEST(LoadContract, ReadsBoundariesAndIgnoresOtherTables) {
    test::TempHome home;
    // The "Contract loaded" line is information level, which the log filter holds back without
    // this switch.
    test::InfoLogs info;
    home.write("a/CONTRACT.toml",
               "[meta]\nowner = \"x\"\n[boundaries]\nmust_not = [\"share passwords\"]\nmust_always = [\"cite\"]\n"
               "max_tool_calls_per_turn = 5\nnote = 1\n");
    log::Capture logs;
    EXPECT_EQ(load_contract(home / "a"), with_rules({"share passwords"}, {"cite"}, 5));
    EXPECT_TRUE(logs.contains("Contract loaded path=" + (home / "a/CONTRACT.toml").string()));
}

TEST(LoadContract, MissingOrInvalidFileGivesTheDefault) {
    test::TempHome home;
    {
        log::Capture logs;
        EXPECT_EQ(load_contract(home / "none"), Contract{});
        EXPECT_TRUE(logs.lines().empty());
    }
    // The cap has to fit 32 unsigned bits, so -1 is below the range and 5000000000 is above its
    // end, 4294967295. The other texts hold a string where a list belongs, a number inside a list,
    // a repeated key and an unclosed table header.
    for (std::string_view text : {"[boundaries]\nmax_tool_calls_per_turn = -1\n",
                                  "[boundaries]\nmax_tool_calls_per_turn = 5000000000\n",
                                  "[boundaries]\nmust_not = \"one\"\n",
                                  "[boundaries]\nmust_not = [1]\n",
                                  "[boundaries]\nmust_not = []\nmust_not = []\n",
                                  "[boundaries\n"}) {
        home.write("b/CONTRACT.toml", std::string(text));
        // A new capture for each text keeps the expected count at one line instead of growing with
        // the loop.
        log::Capture logs;
        EXPECT_EQ(load_contract(home / "b"), Contract{}) << text;
        EXPECT_EQ(logs.lines().size(), 1u) << text;
        EXPECT_TRUE(logs.contains("WARN vellomar_agent::contract: Failed to parse CONTRACT.toml: ")) << text;
    }
}

// A contract that is there but cannot be read leaves the agent unbound: never silently.
TEST(LoadContract, UnreadableFileIsWarnedAboutAndReported) {
    test::TempHome home;
    // A missing file is not a problem to report, which agrees with the silent load in the test
    // above.
    EXPECT_EQ(contract_problem(home / "none"), std::nullopt);
    home.write("ok/CONTRACT.toml", "[boundaries]\nmust_not = [\"x\"]\n");
    EXPECT_EQ(contract_problem(home / "ok"), std::nullopt);
    // The padding sits in a TOML comment, so size alone is what refuses this file: it is 15 bytes
    // over the limit.
    home.write("big/CONTRACT.toml", "[boundaries]\n#" + std::string(core::AGENT_FILE_READ_LIMIT, 'x') + "\n");
    // The byte E9 is é in Latin-1, but before a quote it is a cut-off sequence in UTF-8.
    home.write("latin/CONTRACT.toml", "[boundaries]\nmust_not = [\"caf\xe9\"]\n");
    home.write("bad/CONTRACT.toml", "[boundaries\n");
    const std::pair<const char*, std::string_view> cases[] = {
        {"big", "cannot be read: file too large: "},
        {"latin", "cannot be read: stream did not contain valid UTF-8"},
        {"bad", "does not parse: "},
    };
    for (const auto& [dir, problem] : cases) {
        log::Capture logs;
        EXPECT_EQ(load_contract(home / dir), Contract{}) << dir;
        const auto path = (home / dir / "CONTRACT.toml").string();
        EXPECT_TRUE(logs.contains("path=" + path)) << dir;
        // The "bad" file can be read and fails only in the parser, so its warning has other words.
        if (std::string_view(dir) != "bad") { EXPECT_TRUE(logs.contains("WARN vellomar_agent::contract: Failed to read CONTRACT.toml: ")) << dir; }
        EXPECT_TRUE(contract_problem(home / dir).value_or("").starts_with(problem)) << dir;
    }
}

// An empty must_not entry would match every text; whoever wrote it learns of it once per contract.
TEST(LoadContract, AnEmptyMustNotEntryIsWarnedAboutOncePerContract) {
    test::TempHome home;
    home.write("a/CONTRACT.toml", "[boundaries]\nmust_not = [\"\", \"share passwords\"]\n");
    home.write("b/CONTRACT.toml", "[boundaries]\nmust_not = [\"\"]\n");
    home.write("c/CONTRACT.toml", "[boundaries]\nmust_not = [\"share passwords\"]\n");
    log::Capture logs;
    // Nine loads give two warnings: one for a, one for b, and none for c, which has no empty
    // entry.
    for (int i = 0; i < 3; ++i)
        for (const char* dir : {"a", "b", "c"}) (void)load_contract(home / dir);
    const auto warning = std::string("WARN vellomar_agent::contract: CONTRACT.toml has an empty must_not entry; the skill scan ignores it");
    std::vector<std::string> warned;
    for (const auto& line : logs.lines())
        if (line.find(warning) != std::string::npos) warned.push_back(line);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[0].find("path=" + (home / "a/CONTRACT.toml").string()), std::string::npos);
    EXPECT_NE(warned[1].find("path=" + (home / "b/CONTRACT.toml").string()), std::string::npos);
    // Edited into another broken form, it is a contract of its own and is said again.
    home.write("a/CONTRACT.toml", "[boundaries]\nmust_not = [\"\"]\n");
    (void)load_contract(home / "a");
    // The new text of a is the same as that of b, which was already warned about, and the path of
    // a was warned about too. The third warning therefore needs path and content to be considered
    // together.
    EXPECT_EQ(std::ranges::count_if(logs.lines(), [&](const std::string& l) { return l.find(warning) != std::string::npos; }), 3);
}

TEST(ContractToPrompt, RendersOnlyWhenThereAreRules) {
    // A cap without rules renders nothing, not even the heading.
    EXPECT_EQ(contract_to_prompt(with_rules({}, {}, 3)), "");
    EXPECT_EQ(contract_to_prompt(with_rules({"share passwords"}, {}, 5)),
              "## Behavioral Contract\nYou must NEVER:\n- share passwords\nMaximum tool calls per turn: 5");
    EXPECT_EQ(contract_to_prompt(with_rules({"a", "b"}, {"c"})),
              "## Behavioral Contract\nYou must NEVER:\n- a\n- b\nYou must ALWAYS:\n- c");
}

TEST(ValidateResponse, MatchesRulesAndQuotesWhereTheyWereFound) {
    struct Case {
        std::string_view rule;
        std::string_view reply;
        std::string_view excerpt;  // empty: no violation
    };
    // "API KEY" starts at offset 24. The excerpt runs from offset 3 to 20 characters past the
    // match, in lower case. In the alphabet row the empty rule matches at offset 0 and 20 letters
    // are kept, with dots at both ends although nothing was cut in front.
    const std::string long_reply = "Sure thing, here is the API KEY you asked for earlier today, enjoy";
    for (auto [rule, reply, excerpt] :
         {Case{"API Key", long_reply, "...e thing, here is the api key you asked for earli..."},
          {"api key", "API key!", "api key!"},
          {"hello", "hello, fifteen!", "hello, fifteen!"},
          {"", "", ""},
          {"", "abcdefghijklmnopqrstuvwxyz", "...abcdefghijklmnopqrst..."},
          {"send * to", "Please send the file to me", "(regex match)"},
          {"build ?.2", "build 7.2 is out", "(regex match)"},
          {"[note]", "see [note] here", "see [note] here"},
          {"[note]", "see note here", ""},
          {"ΣΊΣΥΦΟΣ", "ο σίσυφος", "ο σίσυφος"},
          {"?", "", ""},
          {"日?語", "日本語です", "(regex match)"}}) {
        // Brackets are literal: as a character class, "[note]" would also match "see note here". A
        // "?" takes one whole character, so it matches the three bytes of 本 and fails on an empty
        // reply.
        Contract c = with_rules({std::string(rule)});
        auto result = validate_response(c, reply);
        // An empty excerpt marks a row without a violation, except here: an empty rule matches an
        // empty reply, and the quoted excerpt is itself empty.
        const bool empty_rule_on_empty_reply = rule.empty() && reply.empty();
        if (excerpt.empty() && !empty_rule_on_empty_reply) {
            EXPECT_TRUE(result.passed) << rule << " / " << reply;
            continue;
        }
        ASSERT_EQ(result.violations.size(), 1u) << rule << " / " << reply;
        EXPECT_FALSE(result.passed);
        EXPECT_EQ(result.violations[0].rule, rule);
        EXPECT_EQ(result.violations[0].kind, "must_not");
        EXPECT_EQ(result.violations[0].excerpt, excerpt) << rule << " / " << reply;
    }
}

TEST(ValidateResponse, ReportsEveryRuleInOrderAndIgnoresMustAlways) {
    // "pass*word" matches "password" because "*" may stand for no characters at all.
    auto result = validate_response(with_rules({"secret", "pass*word"}, {"be polite"}), "the Secret password, not polite");
    ASSERT_EQ(result.violations.size(), 2u);
    EXPECT_EQ(result.violations[0].rule, "secret");
    EXPECT_EQ(result.violations[1].rule, "pass*word");
    EXPECT_FALSE(result.passed);
    EXPECT_TRUE(validate_response(with_rules({}, {"be polite"}), "rude").passed);
}

}  // namespace
}  // namespace vellomar::agent
