// Detecting an existing `claude` login: what `claude auth status --json` says (the fake), then
// the credentials file of fixture home directories.
#include "agent/claude_fake.hpp"
#include "cli/commands/claude_auth.hpp"

#include <gtest/gtest.h>

namespace vellomar::test {
namespace {

using cli::ClaudeAuth;
using cli::detect_claude_auth;

// The exit code outranks the text: the first and last cases print the same JSON, and exit 1 turns
// the "max" login into none. JSON without a plan leaves the plan unset, while plain text that
// names no plan gives "free".
TEST(ClaudeAuthDetection, FromAuthStatusOutput) {
    ScopedEnv env;
    // A fresh home has no credentials file, so the exit 1 case can't be answered from there
    // instead.
    TempHome home;
    struct Case {
        std::string output;
        int exit_code;
        ClaudeAuth want;
    };
    for (const auto& c : {
             Case{R"({"loggedIn": true, "subscriptionType": "max"})", 0, {true, "max"}},
             Case{R"({"loggedIn": true})", 0, {true, std::nullopt}},
             Case{"You are Logged In with a PRO plan", 0, {true, "pro"}},
             Case{"Authenticated.", 0, {true, "free"}},
             Case{"authenticated on the Team plan", 0, {true, "team"}},
             Case{R"({"loggedIn": false, "authenticatedVia": "none"})", 0, {true, "free"}},
             Case{R"({"loggedIn": false})", 0, {false, std::nullopt}},
             Case{R"({"loggedIn": true, "subscriptionType": "max"})", 1, {false, std::nullopt}},
         }) {
        home.write("auth.json", c.output);
        env.set("FAKE_CLAUDE_AUTH", (home / "auth.json").string());
        env.set("FAKE_CLAUDE_EXIT", std::to_string(c.exit_code));
        EXPECT_EQ(detect_claude_auth(fake_claude()), c.want) << c.output << " exit " << c.exit_code;
    }
}

TEST(ClaudeAuthDetection, FromTheCredentialsFile) {
    ScopedEnv env;
    struct Case {
        std::string file;
        ClaudeAuth want;
    };
    // A key that is present wins over its alternative even when its value is no use: in
    // oauthAccount an empty accessToken hides a good token, and a subscriptionType of 5 hides
    // planType "pro". Between the two blocks it is different: an empty token in claudeAiOauth lets
    // oauthAccount be tried.
    for (const auto& c : {
             Case{R"({"claudeAiOauth": {"accessToken": "t", "subscriptionType": "max"}})", {true, "max"}},
             Case{R"({"claudeAiOauth": {"accessToken": "t"}})", {true, std::nullopt}},
             Case{R"({"claudeAiOauth": {"accessToken": ""}})", {false, std::nullopt}},
             Case{R"({"claudeAiOauth": {"accessToken": ""}, "oauthAccount": {"token": "t", "planType": "pro"}})", {true, "pro"}},
             Case{R"({"oauthAccount": {"accessToken": "", "token": "t"}})", {false, std::nullopt}},
             Case{R"({"oauthAccount": {"accessToken": "t", "subscriptionType": 5, "planType": "pro"}})", {true, std::nullopt}},
             Case{"not json", {false, std::nullopt}},
             Case{"", {false, std::nullopt}},
         }) {
        TempHome home;  // HOME
        // The last case writes no file at all, which must read the same as a file that is not
        // JSON.
        if (!c.file.empty()) home.write(".claude/.credentials.json", c.file);
        // A program that is missing and one that fails both fall through to the file.
        EXPECT_EQ(detect_claude_auth(no_claude()), c.want) << c.file;
        env.set("FAKE_CLAUDE_EXIT", "1");
        EXPECT_EQ(detect_claude_auth(fake_claude()), c.want) << c.file;
    }
    TempHome home;
    // This token would count as a login, so the result below can only come from having no home to
    // look in.
    home.write(".claude/.credentials.json", R"({"claudeAiOauth": {"accessToken": "t"}})");
    ScopedEnv no_home;  // restored before the temp home restores HOME
    no_home.unset("HOME");
    no_home.unset("USERPROFILE");
    EXPECT_EQ(detect_claude_auth(no_claude()), (ClaudeAuth{false, std::nullopt}));
}

}  // namespace
}  // namespace vellomar::test
