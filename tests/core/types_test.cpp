/*
 * Pins the exact text of a check line and of the closing sentence, which depends on the worst
 * status in the list.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vellomar::core;

TEST(DoctorReport, LinesAndClosingText) {
    EXPECT_EQ(format_check({"config", CheckStatus::Pass, "config.toml found"}), "  [PASS] config: config.toml found");
    EXPECT_EQ(format_check({"claude", CheckStatus::Warn, "not logged in"}), "  [WARN] claude: not logged in");
    EXPECT_EQ(format_check({"home", CheckStatus::Fail, ""}), "  [FAIL] home: ");

    std::vector<CheckResult> checks{{"a", CheckStatus::Pass, ""}, {"b", CheckStatus::Warn, ""}};
    // One warning takes the singular, two take the plural.
    EXPECT_EQ(doctor_closing(checks), "No check failed; 1 check gave a warning (see WARN above).");
    checks.push_back({"b2", CheckStatus::Warn, ""});
    EXPECT_EQ(doctor_closing(checks), "No check failed; 2 checks gave a warning (see WARN above).");
    // An empty list has nothing that warned or failed, so it reads as passed.
    EXPECT_EQ(doctor_closing({}), "All checks passed!");
    EXPECT_EQ(doctor_closing(std::vector<CheckResult>{{"a", CheckStatus::Pass, ""}}), "All checks passed!");
    // One failure outweighs the warnings already in the list, and their count drops out of the
    // text.
    checks.push_back({"c", CheckStatus::Fail, ""});
    EXPECT_EQ(doctor_closing(checks), "Some checks failed. Run `vellomar onboard` to fix.");
}
