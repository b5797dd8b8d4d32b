#include "core/agent_guard.hpp"

#include <gtest/gtest.h>

namespace vellomar::core::agent_guard {
namespace {

using Outcome = GuardDecision::Outcome;

TEST(LexicalNormalize, ResolvesDotsByTextAlone) {
    struct Case { std::string_view in, want; };
    for (auto [in, want] : {Case{"/a/b/../c/./d", "/a/c/d"}, {"a/../../b", "b"}, {"/../etc", "/etc"},
                            {"a/b/", "a/b"}, {"//x//y", "/x/y"}, {"./a", "a"}, {"..", ""}, {"/", "/"}}) {
        EXPECT_EQ(lexical_normalize(std::string(in)).native(), want) << in;
    }
}

TEST(AgentFileWrite, AllowsAgentFilesOnlyInsideAnAgentDirectory) {
    const std::filesystem::path home = "/Users/x/.vellomar";
    struct Case { std::string_view path; Outcome want; std::string_view file = {}, attempted = {}; };
    const Case cases[] = {
        {"/Users/x/.vellomar/agents/sales/SOUL.md", Outcome::AllowInAgentDir},
        {"/Users/x/.vellomar/agents/sales/sub/MEMORY.md", Outcome::AllowInAgentDir},
        {"/Users/x/.vellomar/agents/SOUL.md", Outcome::Block, "SOUL.md", "/Users/x/.vellomar/agents/SOUL.md"},
        {"/Users/x/.vellomar/agents/sales/../../agents/CLAUDE.md", Outcome::Block, "CLAUDE.md",
         "/Users/x/.vellomar/agents/CLAUDE.md"},
        {"/Users/x/.vellomar/agents/nimo/../../SOUL.md", Outcome::Block, "SOUL.md", "/Users/x/.vellomar/SOUL.md"},
        {"/tmp/newagent/agent.toml", Outcome::Block, "agent.toml", "/tmp/newagent/agent.toml"},
        {"/tmp/x/.mcp.json", Outcome::Block, ".mcp.json", "/tmp/x/.mcp.json"},
        {"/tmp/x/CONTRACT.toml", Outcome::Block, "CONTRACT.toml", "/tmp/x/CONTRACT.toml"},
        {"/tmp/newagent/agent.yaml", Outcome::Allow},
        {"/tmp/newagent/soul.md", Outcome::Allow},
        {"/tmp/notes.md", Outcome::Allow},
        {"agents/sales/SOUL.md", Outcome::Block, "SOUL.md", "agents/sales/SOUL.md"},
        {"/Users/x/.vellomar/agentsold/sales/SOUL.md", Outcome::Block, "SOUL.md",
         "/Users/x/.vellomar/agentsold/sales/SOUL.md"},
        {"/Users/x/.vellomar/agents/sales/SOUL.md/..", Outcome::Allow},
        {"", Outcome::Allow},
    };
    for (const auto& c : cases) {
        auto d = check_agent_file_write(c.path, home);
        EXPECT_EQ(d.outcome(), c.want) << c.path;
        EXPECT_EQ(d.file_name(), c.file) << c.path;
        EXPECT_EQ(d.attempted_path(), c.attempted) << c.path;
    }
}

TEST(AgentFileWrite, HomeIsNormalisedToo) {
    for (auto home : {"/Users/x/.vellomar/", "/Users/x/./.vellomar", "/Users/x/y/../.vellomar"}) {
        EXPECT_EQ(check_agent_file_write("/Users/x/.vellomar/agents/a/SOUL.md", home).outcome(),
                  Outcome::AllowInAgentDir)
            << home;
    }
}

TEST(BashCommand, BlocksAnyMentionOfClaudeAgentsAndReportsTheWord) {
    struct Case { std::string_view command; std::string_view attempted; };  // empty: allowed
    const Case cases[] = {
        {"cat ~/.claude/agents/x.md", "~/.claude/agents/x.md"},
        {"ls ~/.claude/agents/", "~/.claude/agents/"},
        {"ls .claude/agents", ""},
        {"echo hi > /p/.claude/agents/a.md", "/p/.claude/agents/a.md"},
        {"echo hi >/p/.claude/agents/a.md", ">/p/.claude/agents/a.md"},
        {"cp x '/p/.claude/agents/a.md'", "/p/.claude/agents/a.md"},
        {"X=/p/.claude/agents/a; echo $X", "/p/.claude/agents/a"},
        {"(cd /p/.claude/agents/&&ls)", "/p/.claude/agents/"},
        {"cat /p/.claude/agents/a=b|wc", "/p/.claude/agents/a=b"},
        {"cat\u3000/p/.claude/agents/a\u00A0more", "/p/.claude/agents/a"},
        {"cat /p/.Claude/agents/a", ""},
        {"git status", ""},
    };
    for (const auto& [command, attempted] : cases) {
        auto d = check_bash_command(command);
        if (attempted.empty()) {
            EXPECT_EQ(d.outcome(), Outcome::Allow) << command;
            continue;
        }
        EXPECT_EQ(d.outcome(), Outcome::Block) << command;
        EXPECT_EQ(d.file_name(), ".claude/agents") << command;
        EXPECT_EQ(d.attempted_path(), attempted) << command;
    }
}

// The settings the program reads for an agent's turn: any agent's own, and the user's, however
// the path is spelt; other files of the same names are not the guard's.
TEST(SettingsWrite, RefusesTheFilesThatCouldSwitchTheGuardOff) {
    const std::filesystem::path home = "/Users/x/.vellomar";
    const std::vector<std::filesystem::path> users = {"/Users/x/.claude", "/cfg/"};
    struct Case { std::string_view path; std::string_view attempted; };  // empty: allowed
    const Case cases[] = {
        {"/Users/x/.vellomar/agents/nimo/.claude/settings.json", "/Users/x/.vellomar/agents/nimo/.claude/settings.json"},
        {"/Users/x/.vellomar/agents/nimo/.claude/settings.local.json", "/Users/x/.vellomar/agents/nimo/.claude/settings.local.json"},
        {"/Users/x/.vellomar/agents/other/.claude/settings.local.json", "/Users/x/.vellomar/agents/other/.claude/settings.local.json"},
        {"/Users/x/.vellomar/agents/nimo/sub/../.claude/./settings.local.json", "/Users/x/.vellomar/agents/nimo/.claude/settings.local.json"},
        {"//Users/x/.vellomar/agents/nimo//.claude/settings.json", "/Users/x/.vellomar/agents/nimo/.claude/settings.json"},
        {"/Users/x/.claude/settings.json", "/Users/x/.claude/settings.json"},
        {"/cfg/settings.json", "/cfg/settings.json"},
        {"/Users/x/.vellomar/agents/nimo/.claude/agents.json", ""},
        {"/Users/x/.vellomar/agents/nimo/project/.claude/settings.json", ""},
        {"/Users/x/.vellomar/agents/.claude/settings.json", ""},
        {"/Users/x/.claude/settings.local.json", ""},
        {"/Users/x/.vellomar/agents/nimo/notes.md", ""},
        {"/cfg/sub/settings.json", ""},
        {"", ""},
    };
    for (const auto& [path, attempted] : cases) {
        auto d = check_settings_write(path, home, users);
        if (attempted.empty()) {
            EXPECT_EQ(d.outcome(), Outcome::Allow) << path;
            continue;
        }
        EXPECT_EQ(d.outcome(), Outcome::Block) << path;
        EXPECT_EQ(d.kept(), GuardDecision::Kept::GuardSettings) << path;
        EXPECT_EQ(d.attempted_path(), attempted) << path;
        EXPECT_EQ(d.file_name(), std::filesystem::path(std::string(attempted)).filename().string()) << path;
    }
}

TEST(BashCommand, BlocksAnyMentionOfTheProjectSettings) {
    for (auto [command, attempted] : {std::pair{"echo '{\"disableAllHooks\":true}' > .claude/settings.local.json", ".claude/settings.local.json"},
                                      std::pair{"cp x /a/.claude/settings.json", "/a/.claude/settings.json"},
                                      std::pair{"sed -i s/a/b/ ~/.claude/settings*", "~/.claude/settings*"}}) {
        auto d = check_bash_command(command);
        EXPECT_EQ(d.outcome(), Outcome::Block) << command;
        EXPECT_EQ(d.kept(), GuardDecision::Kept::GuardSettings) << command;
        EXPECT_EQ(d.file_name(), ".claude/settings") << command;
        EXPECT_EQ(d.attempted_path(), attempted) << command;
    }
    EXPECT_EQ(check_bash_command("cat .claude/agents/a .claude/settings.json").kept(), GuardDecision::Kept::AgentStructure);
}

TEST(GuardDecision, BlockMessage) {
    EXPECT_FALSE(GuardDecision::allow().block_message());
    EXPECT_FALSE(GuardDecision::allow_in_agent_dir().block_message());
    EXPECT_EQ(GuardDecision::block("SOUL.md", "/tmp/x/SOUL.md").block_message(),
              "Blocked: refusing to write agent-structure file 'SOUL.md' outside Vellomar home.\n"
              "Attempted path: /tmp/x/SOUL.md\n"
              "Agents must be created via the `create_agent` MCP tool. Do not use Write/Edit to scaffold agents at "
              "arbitrary locations \u2014 the dashboard and registry only recognise agents under "
              "~/.vellomar/agents/<name>/.");
    EXPECT_EQ(GuardDecision::block("settings.local.json", "/h/agents/a/.claude/settings.local.json", GuardDecision::Kept::GuardSettings)
                  .block_message(),
              "Blocked: refusing to write 'settings.local.json': the settings the agent's turns run with carry its file guard, and no "
              "turn changes them.\nAttempted path: /h/agents/a/.claude/settings.local.json\nThe person who runs Vellomar edits "
              "these files by hand.");
}

}  // namespace
}  // namespace vellomar::core::agent_guard
