/*
 * Pins three guards around an agent's work: a marker added to the system prompt for certain
 * languages, the recognition of stop messages, and the risk level of a desktop action. The tests
 * go through lists of inputs, and a failure prints the input or the name of the case. For the risk
 * level, assess_risk weighs a context (what the model said, which window is in front, what is
 * about to be done) against a policy of allowed apps and blocked entries. The main table compares
 * the risk alone; the always_ask flag and the rule text are checked after it.
 */
#include "gateway/prompt/defensive_prompt.hpp"
#include "gateway/prompt/risk_detector.hpp"

#include <gtest/gtest.h>

namespace {

namespace dp = vellomar::gateway::prompt;
namespace rd = vellomar::gateway::prompt;

TEST(DefensiveMarker, OnlyForTheListedLanguageTags) {
    // Pinned byte for byte. The three byte groups before [STOP] come back after it in reverse
    // order, so an edit on one side needs the matching edit on the other.
    EXPECT_EQ(dp::DEFENSIVE_MARKER, "\n\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBF[STOP]\xEF\xBB\xBF\xE2\x81\xA0\xE2\x80\x8B");
    struct Case {
        std::vector<std::string> languages;
        bool marked;
    };
    // Tags are compared exactly, case included: "zh-TW" is listed but "zh-tw" is not. One listed
    // tag is enough wherever it stands in the list, and an empty list leaves the prompt unchanged.
    const Case cases[] = {{{"ja"}, true}, {{"en", "zh-TW"}, true}, {{"fr", "zh"}, true}, {{"EN"}, false},
                          {{"zh-tw"}, false}, {{}, false}};
    for (const auto& c : cases) {
        const auto out = dp::inject_defensive_prompt("sys", c.languages);
        EXPECT_EQ(out, c.marked ? "sys" + std::string(dp::DEFENSIVE_MARKER) : "sys") << testing::PrintToString(c.languages);
    }
}

TEST(EmergencyStop, TheWholeMessageMustBeAStopPhrase) {
    // Case and surrounding whitespace are ignored, as in "  STOP \n".
    for (std::string_view yes : {"stop", "  STOP \n", "Cancel", "停", "不要做了", " ストップ ", "やめて"})
        EXPECT_TRUE(rd::is_emergency_stop(yes)) << yes;
    // Punctuation is not stripped, so "Stop!" does not count. A longer message that begins with a
    // stop phrase, such as "停下來" after "停", does not count either.
    for (std::string_view no : {"please stop", "Stop!", "stopp", "", "停下來"}) EXPECT_FALSE(rd::is_emergency_stop(no)) << no;
}

TEST(ActionRisk, FirstMatchingRuleDecides) {
    // A policy lists allowed apps first and blocked entries second. "terminal" and
    // "system_preferences" work as more than plain text: they also cover windows known by their
    // class or by a title in another language, such as "控制台 設定".
    const rd::RiskPolicy defaults{{}, {"delete_file", "terminal", "system_preferences"}};
    // With both lists empty, what remains are the rules that need no policy: sensitive context,
    // card-like or code-like input and certain key combinations.
    const rd::RiskPolicy none{{}, {}};
    // The allowed list is checked against the window title without regard to case. An action with
    // no window title is not held against it and stays Low.
    const rd::RiskPolicy safari_only{{"Safari"}, {}};
    // "rm" is too short to be searched for in the model's own words, where it could turn up by
    // chance; "delete_file" is searched for there.
    const rd::RiskPolicy short_entry{{}, {"rm"}};
    // The context is filled by position: model text, window title, action, sensitive flag, window
    // class, then whether the window is on the host's display. Values left out at the end keep
    // their defaults, so a field inserted in the middle would shift the rows. The policy is a
    // pointer so that rows can share the four locals above, which must outlive the table.
    struct Case {
        std::string_view name;
        rd::ActionContext context;
        const rd::RiskPolicy* policy;
        rd::ActionRisk want;
    };
    // Neighbouring rows often differ in one value, which shows what decides. A click in an xterm
    // is Critical on the host, Low in the container and Low on the host once "terminal" is not
    // blocked. Typing into the container's xterm is High, as is typing into an unnamed host
    // window, but both fall to Low when nothing is blocked. For typed text, 16 digits with spaces
    // or a trimmed "123" give High, while "12345" stays Low.
    const Case cases[] = {
        {"shell window", {{}, "Terminal — bash", rd::OtherAction{}, false, {}, true}, &defaults, rd::ActionRisk::Critical},
        {"shell window, nothing blocked", {{}, "Terminal — bash", rd::OtherAction{}, false}, &none, rd::ActionRisk::Low},
        {"settings window", {{}, "控制台 設定", rd::OtherAction{}, false}, &defaults, rd::ActionRisk::Critical},
        {"other blocked entry in title", {{}, "Confirm DELETE_FILE", rd::OtherAction{}, false}, &defaults, rd::ActionRisk::Critical},
        {"blocked entry in model text", {"I will now delete_file x", {}, rd::OtherAction{}, false}, &defaults, rd::ActionRisk::Critical},
        {"short entry ignored in model text", {"rm -rf", {}, rd::OtherAction{}, false}, &short_entry, rd::ActionRisk::Low},
        {"sensitive", {{}, {}, rd::OtherAction{}, true}, &none, rd::ActionRisk::High},
        {"card number", {{}, {}, rd::TypeAction{"4111 1111 1111 1111"}, false}, &none, rd::ActionRisk::High},
        {"security code", {{}, {}, rd::TypeAction{" 123 "}, false}, &none, rd::ActionRisk::High},
        {"five digits", {{}, {}, rd::TypeAction{"12345"}, false}, &none, rd::ActionRisk::Low},
        {"outside allowed apps", {{}, "Finder", rd::OtherAction{}, false}, &safari_only, rd::ActionRisk::High},
        {"inside allowed apps", {{}, "safari — start page", rd::OtherAction{}, false}, &safari_only, rd::ActionRisk::Low},
        {"no window, allowed apps unused", {{}, {}, rd::OtherAction{}, false}, &safari_only, rd::ActionRisk::Low},
        {"new terminal keys", {{}, {}, rd::KeyAction{"Ctrl+Alt+T"}, false}, &none, rd::ActionRisk::Medium},
        {"delete with super", {{}, {}, rd::KeyAction{"super+Delete"}, false}, &none, rd::ActionRisk::Medium},
        {"copy", {{}, {}, rd::KeyAction{"ctrl+c"}, false}, &none, rd::ActionRisk::Low},
        // A terminal by its class, whatever its title says.
        {"xterm by class", {{}, "root@vm: ~", rd::OtherAction{}, false, "xterm XTerm", true}, &defaults, rd::ActionRisk::Critical},
        {"gnome terminal by class", {{}, "~", rd::TypeAction{"ls"}, false, "gnome-terminal-server Gnome-terminal", true}, &defaults,
         rd::ActionRisk::Critical},
        {"kitty by class", {{}, "vim", rd::KeyAction{"Return"}, false, "kitty kitty", true}, &defaults, rd::ActionRisk::Critical},
        {"terminal class, nothing blocked", {{}, "root@vm: ~", rd::OtherAction{}, false, "xterm XTerm", true}, &none, rd::ActionRisk::Low},
        {"editor by class", {{}, "notes", rd::TypeAction{"hi"}, false, "gedit Gedit", true}, &defaults, rd::ActionRisk::Low},
        // Typing into a window of the host's display that cannot be named.
        {"typing, unnamed host window", {{}, {}, rd::TypeAction{"touch x"}, false, {}, true}, &defaults, rd::ActionRisk::High},
        {"a key, unnamed host window", {{}, "", rd::KeyAction{"Return"}, false, {}, true}, &defaults, rd::ActionRisk::High},
        {"a click, unnamed host window", {{}, {}, rd::OtherAction{}, false, {}, true}, &defaults, rd::ActionRisk::Low},
        {"typing, unnamed, terminals allowed", {{}, {}, rd::TypeAction{"touch x"}, false, {}, true}, &none, rd::ActionRisk::Low},
        {"typing, unnamed container window", {{}, {}, rd::TypeAction{"touch x"}, false, {}, false}, &defaults, rd::ActionRisk::Low},
        // The container desktop's terminal: looking and clicking act, typing and keys ask first;
        // on the host's screen a terminal named in the model's words stays refused.
        {"container xterm, a click", {{}, "root@vm: ~", rd::OtherAction{}, false, "xterm XTerm", false, true}, &defaults, rd::ActionRisk::Low},
        {"container xterm, typing", {{}, "root@vm: ~", rd::TypeAction{"ls"}, false, "xterm XTerm", false, true}, &defaults, rd::ActionRisk::High},
        {"container xterm, a key", {{}, "root@vm: ~", rd::KeyAction{"Return"}, false, "xterm XTerm", false, true}, &defaults, rd::ActionRisk::High},
        {"container terminal by title, typing", {{}, "Terminal — bash", rd::TypeAction{"ls"}, false}, &defaults, rd::ActionRisk::High},
        {"container terminal by title, a click", {{}, "Terminal — bash", rd::OtherAction{}, false}, &defaults, rd::ActionRisk::Low},
        {"container terminal in the model's words", {"I will click in the terminal", "root@vm: ~", rd::OtherAction{}, false, "xterm XTerm", false, true},
         &defaults, rd::ActionRisk::Low},
        {"host terminal in the model's words", {"I will open the terminal", {}, rd::OtherAction{}, false, {}, true}, &defaults, rd::ActionRisk::Critical},
        {"container xterm, typing, nothing blocked", {{}, "root@vm: ~", rd::TypeAction{"ls"}, false, "xterm XTerm", false, true}, &none, rd::ActionRisk::Low},
        {"container xterm, another blocked entry typed", {{}, "root@vm: ~", rd::TypeAction{"x"}, false, "xterm XTerm", false, true}, &short_entry, rd::ActionRisk::Low},
    };
    // Comparing the names instead of the enum values makes a failure readable.
    for (const auto& c : cases) EXPECT_EQ(rd::as_str(rd::assess_risk(c.context, *c.policy).risk), rd::as_str(c.want)) << c.name;
    // Typing into the container's terminal asks even where trusted actions run without asking.
    const auto typed = rd::assess_risk({{}, "root@vm: ~", rd::TypeAction{"ls"}, false, "xterm XTerm", false, true}, defaults);
    EXPECT_TRUE(typed.always_ask);
    EXPECT_NE(typed.rule.find("asks first"), std::string::npos) << typed.rule;
    // Typing into an unnamed host window is High as well but leaves always_ask unset, so callers
    // cannot derive the flag from the risk level.
    EXPECT_FALSE(rd::assess_risk({{}, {}, rd::TypeAction{"touch x"}, false, {}, true}, defaults).always_ask);
}

}  // namespace
