// The file guard is the route's row's to require: the command maker installs it in the agent's
// folder on exactly the routes whose row says so, and there refuses a run whose settings switch it
// off; the child's environment is the one the command makes.
#include "agent/agent_hook_installer.hpp"
#include "agent/claude_command.hpp"

#include "agent/claude_fake.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace vellomar;
using agent::ClaudeRoute;

namespace {

class RouteGuard : public ::testing::Test {
protected:
    RouteGuard() {
        env.unset("CLAUDE_CONFIG_DIR");
        std::filesystem::create_directories(agent_dir());
    }
    std::filesystem::path agent_dir() const { return home / "agents/ops"; }
    std::expected<agent::ClaudeCommand, agent::ModelError> make(ClaudeRoute route, std::map<std::string, std::string> account = {},
                                                                std::optional<std::filesystem::path> work_dir = std::nullopt) const {
        return agent::make_claude_command({.route = route,
                                           .agent_dir = agent_dir(),
                                           .work_dir = std::move(work_dir),
                                           .account_env = std::move(account),
                                           .locate = test::fake_claude(),
                                           .temp_dir = home.path(),
                                           .vellomar_bin = [] { return std::filesystem::path("/opt/vellomar/bin/vellomar"); }});
    }
    test::ScopedEnv env;
    test::TempHome home;
};

// Which routes run guarded. A route whose choice changes (a row's file_guard) fails here.
TEST_F(RouteGuard, TheRowSaysWhetherTheGuardIsInstalled) {
    const std::map<ClaudeRoute, bool> guarded = {
        {ClaudeRoute::ChatReply, true},       {ClaudeRoute::Dispatcher, true},     {ClaudeRoute::TerminalChat, true},
        {ClaudeRoute::Lightweight, false},    {ClaudeRoute::Evolution, false},     {ClaudeRoute::Proactive, false},
        {ClaudeRoute::PooledSession, true},   {ClaudeRoute::ContainerSandbox, false},
    };
    ASSERT_EQ(guarded.size(), agent::CLAUDE_ROUTE_COUNT) << "every route has its expected choice";
    const auto settings = agent_dir() / ".claude/settings.json";
    for (const auto& [route, want] : guarded) {
        std::filesystem::remove_all(agent_dir() / ".claude");
        auto made = make(route);
        ASSERT_TRUE(made) << agent::route_name(route) << ": " << made.error().text;
        EXPECT_EQ(agent::route_child(route).file_guard, want) << agent::route_name(route);
        EXPECT_EQ(std::filesystem::exists(settings), want) << agent::route_name(route);
        // Switched off by hand: a guarded route refuses to run, the others are not the guard's.
        home.write("agents/ops/.claude/settings.local.json", R"({"disableAllHooks": true})");
        auto refused = make(route);
        EXPECT_EQ(!refused, want) << agent::route_name(route);
        if (!refused)
            EXPECT_EQ(refused.error().text, "claude CLI spawn error: agent-file-guard hook: " +
                                                (agent_dir() / ".claude/settings.local.json").string() +
                                                " sets \"disableAllHooks\", which switches the file guard off (the agent does not "
                                                "run until the file is mended or removed)");
    }
}

// A turn that works in a folder of its own (a worktree of the agent's repository) runs there with
// the guard: the program reads that folder's project settings, not the agent's.
TEST_F(RouteGuard, ATurnInAWorkFolderOfItsOwnIsGuardedThere) {
    const auto work = home / "worktrees/ops-task";
    std::filesystem::create_directories(work);
    auto made = make(ClaudeRoute::Dispatcher, {}, work);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->cwd, work);
    for (const std::string folder : {"agents/ops", "worktrees/ops-task"}) {
        const auto settings = home.read(folder + "/.claude/settings.json");
        EXPECT_NE(settings.find("hook agent-file-guard"), std::string::npos) << folder << ": " << settings;
    }
    home.write("worktrees/ops-task/.claude/settings.local.json", R"({"disableAllHooks": true})");
    auto refused = make(ClaudeRoute::Dispatcher, {}, work);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("disableAllHooks"), std::string::npos) << refused.error().text;
}

// The user's own settings are those of the account the child runs under.
TEST_F(RouteGuard, TheAccountsConfigFolderIsTheUsersSettings) {
    home.write("acct/settings.json", R"({"disableAllHooks": true})");
    env.unset("CLAUDE_CONFIG_DIR");
    EXPECT_TRUE(make(ClaudeRoute::ChatReply));
    auto refused = make(ClaudeRoute::ChatReply, {{"CLAUDE_CONFIG_DIR", (home / "acct").string()}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find((home / "acct/settings.json").string()), std::string::npos) << refused.error().text;
    EXPECT_TRUE(refused.error().local) << "nothing the account did";
}

// One environment for every kind of child: the gateway's, without CLAUDECODE and the names the
// account empties, with the account's and the row's values set.
TEST_F(RouteGuard, TheChildsEnvironmentIsMadeOnce) {
    env.set("CLAUDECODE", "1");
    env.set("ANTHROPIC_API_KEY", "sk-gateway");
    env.set("VELLOMAR_KEPT", "yes");
    for (auto route : {ClaudeRoute::ChatReply, ClaudeRoute::PooledSession}) {
        auto made = make(route, {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", "tok"}});
        ASSERT_TRUE(made) << made.error().text;
        const auto child = made->child_environment();
        EXPECT_FALSE(child.contains("CLAUDECODE")) << agent::route_name(route);
        EXPECT_FALSE(child.contains("ANTHROPIC_API_KEY")) << agent::route_name(route);
        EXPECT_EQ(child.at("CLAUDE_CODE_OAUTH_TOKEN"), "tok");
        EXPECT_EQ(child.at("VELLOMAR_KEPT"), "yes");
        EXPECT_EQ(child.at("CLAUDE_CODE_MAX_RETRIES"), agent::PROGRAM_MAX_RETRIES);
        // The print child starts from exactly this, nothing of the gateway's added.
        const auto command = made->print_command();
        EXPECT_TRUE(command.clear_env);
        EXPECT_TRUE(command.env_allow.empty());
        EXPECT_EQ(command.env_set.size(), child.size());
    }
}

}  // namespace
