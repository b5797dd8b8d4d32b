/*
 * Builds system prompts from agents assembled in memory and checks the snapshot that results:
 * which modules it has, in which order, and the exact text of each. Modules are cut out of the
 * content by their recorded offset and length, so a wrong position fails the text checks too. The
 * wiki text comes from a function the test may replace, which allows recording its arguments or
 * making it fail. Modules with nothing to say are left out entirely.
 */
#include "agent/system_prompt.hpp"

#include "core/digest.hpp"
#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

std::vector<std::string> module_names(const SystemPromptSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& m : s.modules) out.push_back(m.name);
    return out;
}

// Returns the text between the module's marker line and the blank line that ends it. The view
// points into s.content, so it must not outlive the snapshot; a temporary snapshot passed inside
// an EXPECT_EQ lasts until the comparison is done.
std::string_view body_of(const SystemPromptSnapshot& s, std::string_view name) {
    for (const auto& m : s.modules) {
        if (m.name != name) continue;
        auto whole = std::string_view(s.content).substr(m.offset, m.length);
        auto marker = fmt::format("<!-- MODULE: {} -->\n", name);
        EXPECT_TRUE(whole.starts_with(marker));
        EXPECT_TRUE(whole.ends_with("\n\n"));
        return whole.substr(marker.size(), whole.size() - marker.size() - 2);
    }
    // A missing module is reported without ending the test, and the caller gets an empty view.
    ADD_FAILURE() << "no module " << name;
    return {};
}

// The modules tile the content without gaps and the hash covers it exactly.
void expect_consistent(const SystemPromptSnapshot& s) {
    // The running offset has to meet each module's start, so a gap, an overlap or a wrong order
    // fails at the first module that is off.
    std::size_t at = 0;
    for (const auto& m : s.modules) {
        EXPECT_EQ(m.offset, at) << m.name;
        at += m.length;
    }
    EXPECT_EQ(at, s.content.size());
    EXPECT_EQ(s.content_hash, core::sha256_hex(s.content));
}

TEST(SystemPrompt, BareAgentHasBaseAndSessionStampOnly) {
    LoadedAgent agent;
    agent.dir = "/nonexistent/agents/bare";
    auto s = build_system_prompt(agent);
    EXPECT_EQ(module_names(s), (std::vector<std::string>{"SHARED_BASE", "DYNAMIC"}));
    EXPECT_EQ(SHARED_BASE_TEXT.size(), 245u);
    EXPECT_EQ(s.modules[0].offset, 0u);
    EXPECT_EQ(s.modules[0].length, 276u);
    EXPECT_TRUE(s.content.starts_with("<!-- MODULE: SHARED_BASE -->\nYou are a Vellomar AI agent"));
    auto dynamic = body_of(s, "DYNAMIC");
    // The time itself differs on each run, so only the century and the UTC offset are compared.
    EXPECT_TRUE(dynamic.starts_with("Session started: 20")) << dynamic;
    EXPECT_TRUE(dynamic.ends_with("+00:00")) << dynamic;
    expect_consistent(s);
}

TEST(SystemPrompt, EveryModuleInItsPlace) {
    test::TempHome home;
    std::filesystem::create_directories(home / "agents/full/wiki");
    LoadedAgent agent;
    agent.dir = home / "agents/full";
    // Leading spaces are kept and only trailing white space is dropped, as the expected text below
    // shows.
    agent.soul = "  Be kind.\n\n\n";
    agent.identity = "Name: Full\n";
    agent.memory = "Remember this.\n \n";
    // Given out of order on purpose of the comparison: the prompt sorts by name with capitals
    // first, so C precedes a and b. The front matter of a skill stays in the text.
    agent.skills = {{"b", "skill b\n\n"}, {"a", "---\nname: a\n---\nskill a"}, {"C", "skill C"}};
    agent.contract.boundaries.must_not = {"lie"};
    std::filesystem::path asked;
    std::size_t budget = 0;
    auto wiki = [&](const std::filesystem::path& dir, std::size_t b) -> core::Result<std::string> {
        asked = dir;
        budget = b;
        return std::string("### Wiki — Topic\n\nFacts.\n\n");
    };

    auto s = build_system_prompt(agent, wiki);
    EXPECT_EQ(module_names(s), (std::vector<std::string>{"SHARED_BASE", "IDENTITY", "SKILLS", "MEMORY", "WIKI_CONTEXT",
                                                         "CONTRACT", "DYNAMIC"}));
    EXPECT_EQ(body_of(s, "IDENTITY"), "# Soul\n  Be kind.\n\n---\n\n# Identity\nName: Full");
    EXPECT_EQ(body_of(s, "SKILLS"),
              "# Skill: C\nskill C\n\n---\n\n# Skill: a\n---\nname: a\n---\nskill a\n\n---\n\n# Skill: b\nskill b");
    EXPECT_EQ(body_of(s, "MEMORY"), "Remember this.");
    EXPECT_EQ(body_of(s, "WIKI_CONTEXT"), "### Wiki — Topic\n\nFacts.");
    EXPECT_EQ(body_of(s, "CONTRACT"), "## Behavioral Contract\nYou must NEVER:\n- lie");
    EXPECT_EQ(asked, home / "agents/full/wiki");
    EXPECT_EQ(budget, 8000u);
    expect_consistent(s);
}

TEST(SystemPrompt, IdentityWithoutSoulHasNoSeparator) {
    LoadedAgent agent;
    agent.identity = "Just me";
    EXPECT_EQ(body_of(build_system_prompt(agent), "IDENTITY"), "# Identity\nJust me");
}

TEST(SystemPrompt, WikiThatIsEmptyOrFailingIsLeftOut) {
    test::TempHome home;
    std::filesystem::create_directories(home / "a/wiki");
    LoadedAgent agent;
    agent.dir = home / "a";
    {
        // The capture lives in its own block so that it is gone before the second one begins. An
        // empty wiki is a normal state and must not log anything.
        log::Capture logs;
        auto s = build_system_prompt(agent);  // a wiki without identity or core pages
        EXPECT_EQ(module_names(s), (std::vector<std::string>{"SHARED_BASE", "DYNAMIC"}));
        EXPECT_TRUE(logs.lines().empty());
    }
    home.write("a/wiki/entities/me.md", "---\ntitle: Me\nlayer: identity\n---\nI help.\n");
    EXPECT_EQ(body_of(build_system_prompt(agent), "WIKI_CONTEXT"), "### Wiki — identity\n\n## Me\n\nI help.");
    log::Capture logs;
    // The readable page from above is still there, so the missing module comes from this failure
    // alone. The prompt is built all the same and the error goes to the log.
    auto failing = [](const std::filesystem::path&, std::size_t) -> core::Result<std::string> {
        return core::fail(Error::memory("wiki unreadable"));
    };
    auto s = build_system_prompt(agent, failing);
    EXPECT_EQ(module_names(s), (std::vector<std::string>{"SHARED_BASE", "DYNAMIC"}));
    EXPECT_TRUE(logs.contains("Failed to build wiki injection context: memory error: wiki unreadable"));
}

}  // namespace
}  // namespace vellomar::agent
