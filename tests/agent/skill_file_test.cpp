/*
 * Turns one skill's text into metadata and a body, and stores such a text on disk. The parse tests
 * pass the text, a fallback name and a label used in log messages, then read either a value or an
 * error string. A malformed block still gives a skill with default metadata, while a block without
 * a proper end is an error. In the install test the name that parsing yields picks the file name,
 * so a bad name has to be refused before anything is written under the skills folder.
 */
#include "agent/skill_file.hpp"

#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

TEST(ParseSkillText, SplitsFrontMatterAndBody) {
    // The blank line before the opening marker and the one after the closing marker are both
    // dropped. The declared name x wins over the fallback deploy, and the unknown key license does
    // no harm.
    auto parsed = parse_skill_text(
        "\n---\nname: x\ndescription: Ship it\ntools: [bash, git]\nskill_type: planning\ncompose_mode: sequential\nlicense: MIT\n---\n\nBody\n",
        "deploy", "deploy.md");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->meta.name, "x");
    EXPECT_EQ(parsed->meta.description, "Ship it");
    EXPECT_EQ(parsed->meta.tools, (std::vector<std::string>{"bash", "git"}));
    EXPECT_EQ(parsed->meta.skill_type, SkillType::Planning);
    EXPECT_EQ(parsed->meta.compose_mode, ComposeMode::Sequential);
    EXPECT_EQ(parsed->body, "Body\n");
}

TEST(ParseSkillText, WithoutFrontMatterKeepsTheTextAndTakesTheFallbackName) {
    auto parsed = parse_skill_text("\n\n# Title\n", "plain", "plain.md");
    ASSERT_TRUE(parsed);
    // Comparing the whole struct also proves that each other field kept its default.
    EXPECT_EQ(parsed->meta, SkillMeta{.name = "plain"});
    EXPECT_EQ(parsed->body, "\n\n# Title\n");
}

TEST(ParseSkillText, RefusesAnUnclosedOrEmptyBlock) {
    EXPECT_EQ(parse_skill_text("---\nname: x\nbody\n", "open", "open.md").error(), "No closing --- for frontmatter");
    // A closing marker straight after the opening one does not count as an end, so an empty block
    // gets the same error as an open one.
    EXPECT_EQ(parse_skill_text("---\n---\nbody\n", "empty", "empty.md").error(), "No closing --- for frontmatter");
}

TEST(ParseSkillText, BadFrontMatterFallsBackToDefaults) {
    struct Case {
        std::string_view front;
        std::string_view why;
    };
    // Several rows hold a good name beside the bad part. The expected name is still the fallback,
    // so one fault discards the whole block and not just its own field.
    for (auto [front, why] : {Case{"name: x\ntools: bash", "scalar where a list belongs"},
                              {"name: x\nskill_type: Atomic", "enum words are case-sensitive"},
                              {"name: x\nname: y", "duplicate key"},
                              {"name: [x]", "list where text belongs"},
                              {"name: x\nversion: 1.5", "a number is not text"},
                              {"- a\n- b", "not a mapping"},
                              {"name: 'unclosed", "syntax error"}}) {
        log::Capture logs;
        auto parsed = parse_skill_text(fmt::format("---\n{}\n---\nBody", front), "fallback", "s/fallback.md");
        ASSERT_TRUE(parsed) << why;
        EXPECT_EQ(parsed->meta, SkillMeta{.name = "fallback"}) << why;
        EXPECT_EQ(parsed->body, "Body") << why;
        EXPECT_TRUE(logs.contains("YAML parse error in s/fallback.md")) << why;
    }
}

TEST(InstallSkill, WritesUnderTheDeclaredNameAndRefusesPathNames) {
    test::TempHome home;
    auto installed = install_skill_text("---\nname: helper\n---\nv1", "fallback", home / "skills", home / "quarantine");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(home.read("skills/helper.md"), "---\nname: helper\n---\nv1");
    EXPECT_TRUE(std::filesystem::is_directory(home / "quarantine"));

    // The same name again replaces the stored text without an error.
    ASSERT_TRUE(install_skill_text("---\nname: helper\n---\nv2", "fallback", home / "skills", home / "quarantine"));
    EXPECT_EQ(home.read("skills/helper.md"), "---\nname: helper\n---\nv2");
    ASSERT_TRUE(install_skill_text("no front matter", "plain", home / "skills", home / "quarantine"));
    EXPECT_EQ(home.read("skills/plain.md"), "no front matter");

    for (std::string_view name : {"../x", "..", "a/b"}) {
        auto refused = install_skill_text(fmt::format("---\nname: \"{}\"\n---\nboom", name), "fallback", home / "other",
                                          home / "quarantine2");
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), fmt::format("Invalid skill name: {}", name));
    }
    // Joined to the folder other, ../x would have landed here. The next check shows that the name
    // is judged before the target folder is created.
    EXPECT_FALSE(std::filesystem::exists(home / "x.md"));
    EXPECT_FALSE(std::filesystem::exists(home / "other"));
}

}  // namespace
}  // namespace vellomar::agent
