// The marked PreToolUse entry in fixture agents' .claude/settings.json.
#include "agent/agent_hook_installer.hpp"

#include "agent/claude_fake.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace vellomar;
namespace hi = agent;

namespace {

// Nothing needs to exist at this path: the tests look only at the text written. With no
// vellomar-hook beside it, the entry's command names this binary itself.
const std::filesystem::path BIN = "/opt/vellomar/bin/vellomar";

// Works on one agent, ops, under a temporary home. GoogleTest builds a new fixture object for each
// test, so settings written by one test are not there for the next.
class HookInstaller : public ::testing::Test {
protected:
    std::filesystem::path agent() const { return home / "agents/ops"; }
    std::string settings() const { return home.read("agents/ops/.claude/settings.json"); }
    // Must return void, because ASSERT_TRUE returns from the function it stands in. A failed
    // install therefore ends this helper but not the calling test.
    void install(const std::filesystem::path& bin = BIN) {
        auto done = hi::ensure_agent_hook_settings_blocking(agent(), bin);
        ASSERT_TRUE(done) << done.error();
    }
    test::TempHome home;
};

// Only the agent's directory is made beforehand, so the installer has to create .claude itself.
// The whole text is compared, which also pins the layout: two-space indent, keys in alphabetical
// order and no newline at the end.
TEST_F(HookInstaller, CreatesTheFile) {
    std::filesystem::create_directories(agent());
    install();
    EXPECT_EQ(settings(), R"({
  "hooks": {
    "PreToolUse": [
      {
        "_vellomar_hook": "agent-file-guard",
        "hooks": [
          {
            "command": "\"/opt/vellomar/bin/vellomar\" hook agent-file-guard",
            "type": "command"
          }
        ],
        "matcher": "Write|Edit|MultiEdit|NotebookEdit|Bash"
      }
    ]
  }
})");
}

// The thin guard executable beside the binary is what the entry runs; without it, the binary.
TEST_F(HookInstaller, NamesTheThinHookExecutableWhenItSitsBesideTheBinary) {
    std::filesystem::create_directories(agent());
    const auto bin = home / "bin/vellomar";
    // Reads and parses the file anew on each call, so the second check sees the second install.
    // The command is returned by value because the parsed document is gone when the lambda
    // returns.
    auto command = [&] { return nlohmann::json::parse(settings())["hooks"]["PreToolUse"][0]["hooks"][0]["command"]; };
    home.write("bin/vellomar", "");
    install(bin);
    EXPECT_EQ(command(), hi::hook_command(bin));
    home.write("bin/vellomar-hook", "");
    // owner_all replaces the mode with read, write and execute for the owner, so the neighbour is
    // an executable file by the time of the second install.
    std::filesystem::permissions(home / "bin/vellomar-hook", std::filesystem::perms::owner_all);
    // The same bin is passed as before. Only the file beside it has changed, and that is enough to
    // make the existing entry out of date.
    install(bin);
    EXPECT_EQ(command(), hi::hook_command(home / "bin/vellomar-hook"));
    EXPECT_EQ(hi::hook_program(bin), home / "bin/vellomar-hook");
}

TEST_F(HookInstaller, KeepsUserEntriesAndReplacesInPlace) {
    // The marked entry stands between two of the user's and carries a stale key. Removing it and
    // appending a new one would move it from index 1 to 2, which the checks below would catch.
    home.write("agents/ops/.claude/settings.json",
               R"({"model":"x","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[]},{"_vellomar_hook":"agent-file-guard","old":1},{"matcher":"Read"}]}})");
    install();
    auto doc = nlohmann::json::parse(settings());
    EXPECT_EQ(doc["model"], "x");
    const auto& pre = doc["hooks"]["PreToolUse"];
    // The size comes first and is an ASSERT: pre is const, and operator[] past the end of a const
    // json array is undefined.
    ASSERT_EQ(pre.size(), 3u);
    EXPECT_EQ(pre[0]["matcher"], "Bash");
    EXPECT_EQ(pre[1]["hooks"][0]["command"], "\"/opt/vellomar/bin/vellomar\" hook agent-file-guard");
    EXPECT_EQ(pre[2]["matcher"], "Read");

    // Time and text are both kept, since rewriting the same bytes would leave the text equal.
    const auto before = std::filesystem::last_write_time(agent() / ".claude/settings.json");
    const auto text = settings();
    install();
    EXPECT_EQ(settings(), text) << "already current: nothing written";
    EXPECT_EQ(std::filesystem::last_write_time(agent() / ".claude/settings.json"), before);

    // Another binary path makes the entry differ from what is wanted, so it is rewritten, still at
    // index 1.
    install("/usr/bin/vellomar");
    EXPECT_EQ(nlohmann::json::parse(settings())["hooks"]["PreToolUse"][1]["hooks"][0]["command"], "\"/usr/bin/vellomar\" hook agent-file-guard");
}

TEST_F(HookInstaller, AppendsAfterUserEntries) {
    // A "hooks" value of the wrong type is replaced by a proper object, unlike a wrong type at the
    // top level of the file, which is refused.
    home.write("agents/ops/.claude/settings.json", R"({"hooks":"nonsense"})");
    install();
    EXPECT_EQ(nlohmann::json::parse(settings())["hooks"]["PreToolUse"].size(), 1u);
    home.write("agents/ops/.claude/settings.json", R"({"hooks":{"PreToolUse":[{"matcher":"Bash"}]}})");
    install();
    auto pre = nlohmann::json::parse(settings())["hooks"]["PreToolUse"];
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[1]["_vellomar_hook"], "agent-file-guard");
}

// A file it cannot understand is left as it is and the install fails, naming the file: the turn
// that asked for it then does not run.
TEST_F(HookInstaller, RefusesFilesItCannotUnderstandAndLeavesThem) {
    const auto path = (agent() / ".claude/settings.json").string();
    // "null" and "[1,2]" are valid JSON but not objects; the last text holds bytes that are not
    // UTF-8.
    for (std::string text : {std::string("{ not json"), std::string("[1,2]"), std::string("null"), std::string("\xff\xfe{}")}) {
        home.write("agents/ops/.claude/settings.json", text);
        auto done = hi::ensure_agent_hook_settings_blocking(agent(), BIN);
        ASSERT_FALSE(done) << text;
        EXPECT_TRUE(done.error().starts_with(path + " is not ")) << done.error();
        // The check gives the install's message without its closing remark in brackets. Were that
        // remark absent, find would give npos and substr the whole message.
        EXPECT_EQ(hi::agent_settings_problem(agent()), done.error().substr(0, done.error().find(" (the agent does not run")));
        EXPECT_EQ(settings(), text);
    }
    home.write("agents/ops/.claude/settings.json", "  \n ");
    EXPECT_EQ(hi::agent_settings_problem(agent()), std::nullopt);
    install();
    EXPECT_TRUE(nlohmann::json::parse(settings()).contains("hooks")) << "white space counts as an empty object";
    EXPECT_EQ(hi::agent_settings_problem(agent()), std::nullopt);
}

// Double quotes are enough for a space, but the shell still reads $, ` and " inside them, so such
// paths get single quotes. A single quote within is written by closing, escaping and reopening:
// it's becomes 'it'\''s'.
TEST(HookCommand, QuotesPathsTheShellWouldRead) {
    struct Case {
        std::string_view bin, want;
    };
    // The list's element type is deduced from the first element, which has to name Case; the bare
    // braces after it convert to that type.
    for (auto [bin, want] : {Case{"/opt/my apps/vellomar", "\"/opt/my apps/vellomar\" hook agent-file-guard"},
                             {"/tmp/$(rm -rf x)/v", "'/tmp/$(rm -rf x)/v' hook agent-file-guard"},
                             {"/tmp/a\"b", "'/tmp/a\"b' hook agent-file-guard"},
                             {"/tmp/it's`x`", "'/tmp/it'\\''s`x`' hook agent-file-guard"}})
        EXPECT_EQ(hi::hook_command(std::string(bin)), want);
}

TEST(HookInstallAll, SkipsUnderscoreDirectories) {
    test::TempHome home;
    home.write("agents/a/agent.toml", "");
    home.write("agents/_template/agent.toml", "");
    home.write("agents/b/.claude/settings.json", "{bad");
    // The 2 stands for a and b. b's unparsable file is left alone and b is still counted, so the
    // result is not the number of entries written.
    EXPECT_EQ(hi::install_hooks_for_all_agents(home.path(), BIN), 2u);
    EXPECT_TRUE(std::filesystem::exists(home / "agents/a/.claude/settings.json"));
    EXPECT_FALSE(std::filesystem::exists(home / "agents/_template/.claude"));
    EXPECT_EQ(home.read("agents/b/.claude/settings.json"), "{bad");
}

}  // namespace

namespace {

// Each settings file the program reads for a turn, and what in it leaves the turn without the
// guard: "disableAllHooks" in any form but false, or a file the check cannot read.
TEST_F(HookInstaller, AnySettingsFileThatSwitchesHooksOffIsNamed) {
    const auto user = home / "user/.claude";
    struct File {
        std::filesystem::path path;
    };
    const File files[] = {{agent() / ".claude/settings.json"}, {agent() / ".claude/settings.local.json"}, {user / "settings.json"}};
    struct Content {
        std::string text;
        std::string_view problem;  // empty: the guard holds
    };
    // Run against each of the three files, 24 combinations in all. Of the values, "yes" and 1
    // switch hooks off as true does, while null leaves the guard on just as false does.
    const Content contents[] = {
        {R"({"disableAllHooks": true})", R"( sets "disableAllHooks", which switches the file guard off)"},
        {R"({"disableAllHooks": "yes", "model": "x"})", R"( sets "disableAllHooks", which switches the file guard off)"},
        {R"({"disableAllHooks": 1})", R"( sets "disableAllHooks", which switches the file guard off)"},
        {R"({"disableAllHooks": false})", ""},
        {R"({"disableAllHooks": null, "hooks": {}})", ""},
        {"", ""},
        {"{not json", " is not valid JSON"},
        {"[true]", " is not a JSON object"},
    };
    std::filesystem::create_directories(agent() / ".claude");
    std::filesystem::create_directories(user);
    EXPECT_EQ(hi::guard_switched_off(agent(), user), std::nullopt) << "no files, nothing switched off";
    for (const auto& [path] : files)
        for (const auto& [text, problem] : contents) {
            {
                // The unnamed stream is destroyed at the end of this statement, which flushes and
                // closes the file before the check reads it.
                std::ofstream(path) << text;
            }
            const auto found = hi::guard_switched_off(agent(), user);
            if (problem.empty()) {
                EXPECT_EQ(found, std::nullopt) << path << ": " << text;
            } else {
                ASSERT_TRUE(found) << path << ": " << text;
                // The message has to begin with this very path, which shows that the right one of
                // the three files is named.
                EXPECT_TRUE(found->starts_with(path.string() + std::string(problem))) << *found;
                EXPECT_TRUE(found->ends_with(" (the agent does not run until the file is mended or removed)")) << *found;
            }
            // A file left behind would still be found in the next round and reported in place of
            // the one under test.
            std::filesystem::remove(path);
        }
    // The program follows a link to a local settings file; so does the check.
    home.write("elsewhere.json", R"({"disableAllHooks": true})");
    // create_symlink fails if the name is taken; the loop above has removed its own file here.
    std::filesystem::create_symlink(home / "elsewhere.json", agent() / ".claude/settings.local.json");
    EXPECT_TRUE(hi::guard_switched_off(agent(), user)) << "through a link";
    // The user's settings are the child's: another folder's are not read.
    std::filesystem::remove(agent() / ".claude/settings.local.json");
    // From here on the disk stays the same and only the folder argument changes: the user's own,
    // one without settings, and none at all.
    home.write("user/.claude/settings.json", R"({"disableAllHooks": true})");
    EXPECT_TRUE(hi::guard_switched_off(agent(), user));
    EXPECT_EQ(hi::guard_switched_off(agent(), home / "other"), std::nullopt);
    EXPECT_EQ(hi::guard_switched_off(agent(), std::nullopt), std::nullopt);
}

// Where the child reads the user's own settings: the account's CLAUDE_CONFIG_DIR, else the
// gateway's, else $HOME/.claude; an account's emptied value removes the variable.
TEST_F(HookInstaller, UserSettingsAreTheChildsConfigFolder) {
    test::ScopedEnv env;
    // Both variables are fixed first, so the results do not depend on the environment the tests
    // run in.
    env.set("HOME", "/home/g");
    env.unset("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(hi::user_settings_dir({}), std::filesystem::path("/home/g/.claude"));
    EXPECT_EQ(hi::user_settings_dir({{"CLAUDE_CONFIG_DIR", "/acct"}}), std::filesystem::path("/acct"));
    env.set("CLAUDE_CONFIG_DIR", "/gw");
    EXPECT_EQ(hi::user_settings_dir({}), std::filesystem::path("/gw"));
    // The gateway's /gw is still set, but the account's empty value takes it away, which leads
    // back to $HOME/.claude.
    EXPECT_EQ(hi::user_settings_dir({{"CLAUDE_CONFIG_DIR", ""}}), std::filesystem::path("/home/g/.claude"));
    // With HOME emptied as well, nothing is left to build a folder from, so there is no user
    // folder.
    EXPECT_EQ(hi::user_settings_dir({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", ""}}), std::nullopt);
}

}  // namespace
