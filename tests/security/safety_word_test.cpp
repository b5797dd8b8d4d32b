#include "security/safety_word.hpp"

#include <gtest/gtest.h>

using namespace vellomar::security;
using namespace vellomar::security;

TEST(SafetyWord, MatchesWholeMessagesIgnoringAsciiCaseOnly) {
    const SafetyWordsConfig defaults;
    struct Case {
        std::string_view message;
        std::optional<SafetyAction> want;
    };
    for (auto [message, want] : {
             Case{"!STOP", SafetyAction::Stop},
             {"  !stop  ", SafetyAction::Stop},
             {"!Stop", SafetyAction::Stop},
             {"\u3000!STOP\u00a0\n", SafetyAction::Stop},  // Unicode white space is trimmed
             {"!stop all", SafetyAction::StopAll},
             {"!STOP  ALL", std::nullopt},
             {"!STOPALL", std::nullopt},
             {"please !STOP", std::nullopt},
             {"!STOP now", std::nullopt},
             {"!停止", SafetyAction::Stop},
             {"！停止", std::nullopt},  // no folding beyond ASCII case
             {"!緊急停止", SafetyAction::Stop},
             {"!全部停止", SafetyAction::StopAll},
             {"!resume", SafetyAction::Resume},
             {"!繼續", SafetyAction::Resume},
             {"!Status", SafetyAction::Status},
             {"!狀態", SafetyAction::Status},
             {"", std::nullopt},
             {" \t\n ", std::nullopt},
             {"hello", std::nullopt},
         }) {
        EXPECT_EQ(check(message, defaults), want) << message;
    }
}

TEST(SafetyWord, ConfiguredListsDecideAndStopAllComesFirst) {
    SafetyWordsConfig cfg;
    cfg.stop = {"halt", "!BOTH"};
    cfg.stop_all = {"!BOTH"};
    EXPECT_EQ(check("HALT", cfg), SafetyAction::Stop);  // a word without "!" disables the fast path
    EXPECT_EQ(check("hAlT", cfg), SafetyAction::Stop);
    EXPECT_EQ(check("!both", cfg), SafetyAction::StopAll);

    SafetyWordsConfig none;
    none.stop.clear();
    none.stop_all.clear();
    none.resume.clear();
    none.status.clear();
    EXPECT_FALSE(check("!STOP", none));
    EXPECT_FALSE(check("anything", none));
}

TEST(SafetyWord, FormatsTheConfirmation) {
    EXPECT_EQ(format_response(SafetyAction::Stop, "discord:42"), "🛑 Agent stopped in scope: discord:42");
    EXPECT_EQ(format_response(SafetyAction::StopAll, "discord:42"), "🛑 EMERGENCY STOP — all agents halted");
    EXPECT_EQ(format_response(SafetyAction::Resume, "telegram:7"), "✅ Agent resumed in scope: telegram:7");
    EXPECT_EQ(format_response(SafetyAction::Status, "x"), "");
}
