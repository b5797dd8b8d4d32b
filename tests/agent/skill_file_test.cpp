#include "agent/skill_file.hpp"

#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

TEST(ParseSkillFile, SplitsFrontMatterAndBody) {
    test::TempHome home;
    home.write("s/deploy.md",
               "\n---\nname: x\ndescription: Ship it\ntools: [bash, git]\nskill_type: planning\n"
               "compose_mode: sequential\nlicense: MIT\n---\n\nBody\n");
    home.write("s/run.py", "");
    home.write("s/a.ts", "");
    home.write("s/readme.PY", "");
    auto parsed = parse_skill_file(home / "s/deploy.md");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->meta.name, "x");
    EXPECT_EQ(parsed->meta.description, "Ship it");
    EXPECT_EQ(parsed->meta.tools, (std::vector<std::string>{"bash", "git"}));
    EXPECT_EQ(parsed->meta.skill_type, SkillType::Planning);
    EXPECT_EQ(parsed->meta.compose_mode, ComposeMode::Sequential);
    EXPECT_EQ(parsed->body, "Body\n");
    EXPECT_EQ(parsed->scripts, (std::vector<std::string>{"a.ts", "run.py"}));
}

TEST(ParseSkillFile, WithoutFrontMatterKeepsTheTextAndTakesTheFileName) {
    test::TempHome home;
    home.write("s/plain.md", "\n\n# Title\n");
    auto parsed = parse_skill_file(home / "s/plain.md");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->meta, SkillMeta{.name = "plain"});
    EXPECT_EQ(parsed->body, "\n\n# Title\n");
}

TEST(ParseSkillFile, RefusesAnUnclosedOrEmptyBlock) {
    test::TempHome home;
    home.write("s/open.md", "---\nname: x\nbody\n");
    home.write("s/empty.md", "---\n---\nbody\n");
    EXPECT_EQ(parse_skill_file(home / "s/open.md").error(), "No closing --- for frontmatter");
    EXPECT_EQ(parse_skill_file(home / "s/empty.md").error(), "No closing --- for frontmatter");
    EXPECT_EQ(parse_skill_file(home / "s/missing.md").error(),
              fmt::format("Failed to read {}: No such file or directory", (home / "s/missing.md").string()));
}

TEST(ParseSkillFile, BadFrontMatterFallsBackToDefaults) {
    struct Case {
        std::string_view front;
        std::string_view why;
    };
    test::TempHome home;
    for (auto [front, why] : {Case{"name: x\ntools: bash", "scalar where a list belongs"},
                              {"name: x\nskill_type: Atomic", "enum words are case-sensitive"},
                              {"name: x\nname: y", "duplicate key"},
                              {"name: [x]", "list where text belongs"},
                              {"name: x\nversion: 1.5", "a number is not text"},
                              {"- a\n- b", "not a mapping"},
                              {"name: 'unclosed", "syntax error"}}) {
        home.write("s/fallback.md", fmt::format("---\n{}\n---\nBody", front));
        log::Capture logs;
        auto parsed = parse_skill_file(home / "s/fallback.md");
        ASSERT_TRUE(parsed) << why;
        EXPECT_EQ(parsed->meta, SkillMeta{.name = "fallback"}) << why;
        EXPECT_EQ(parsed->body, "Body") << why;
        EXPECT_TRUE(logs.contains("YAML parse error in " + (home / "s/fallback.md").string())) << why;
    }
}

TEST(InstallSkill, WritesUnderTheDeclaredNameAndRefusesPathNames) {
    test::TempHome home;
    auto installed = install_skill_text("---\nname: helper\n---\nv1", "fallback", home / "skills", home / "quarantine");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(home.read("skills/helper.md"), "---\nname: helper\n---\nv1");
    EXPECT_TRUE(std::filesystem::is_directory(home / "quarantine"));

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
    EXPECT_FALSE(std::filesystem::exists(home / "x.md"));
    EXPECT_FALSE(std::filesystem::exists(home / "other"));
}

}  // namespace
}  // namespace vellomar::agent
