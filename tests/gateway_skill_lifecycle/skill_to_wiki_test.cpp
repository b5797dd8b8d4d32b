// Skill-to-wiki extraction: slugs, YAML quoting, section parsing and the proposals of one skill.
#include "gateway/skill_lifecycle/skill_to_wiki.hpp"

#include <gmock/gmock.h>

namespace vellomar::gateway::skill_lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SkillToWiki, SlugsAndQuoting) {
    const std::vector<std::pair<std::string, std::string>> slugs = {
        {"Code Review_Guide!", "code-review-guide"},
        {"--Ünïcode--", "n-code"},
        {"部署 Guide", "部署-guide"},
        {"!!!", ""},
        {"Привет", ""},
        {std::string(85, 'a'), std::string(80, 'a')},
        {std::string(79, 'a') + " b", std::string(79, 'a') + "-"},
    };
    for (const auto& [in, out] : slugs) EXPECT_EQ(sanitize_for_path(in), out) << in;

    const std::vector<std::pair<std::string, std::string>> quoted = {
        {"plain", "plain"},
        {"a\\b", "a\\b"},
        {"", ""},
        {"- leading", "- leading"},
        {"Skill: x", "\"Skill: x\""},
        {"say \"hi\", \\o/", "\"say \\\"hi\\\", \\\\o/\""},
        {"two\r\nlines", "twolines"},
    };
    for (const auto& [in, out] : quoted) EXPECT_EQ(yaml_quote(in), out) << in;
}

TEST(SkillToWiki, SectionsSkipFrontMatterTitlesAndEmptyBodies) {
    auto sections = parse_sections("\n---\nname: x\n---\n# Title\nintro\n## One\n  body line  \r\n### deeper\n##  \nlost\n## Empty\n\n\n## Two\nlast");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].heading, "One");
    // "##" with blanks only is no heading: it stays in the body.
    EXPECT_EQ(sections[0].body, "body line  \n### deeper\n##  \nlost");
    EXPECT_EQ(sections[1].heading, "Two");
    EXPECT_EQ(sections[1].body, "last");

    // Unclosed front matter: everything is parsed, the "---" lines as text.
    auto unclosed = parse_sections("---\nname: x\n## A\n--- not closed\nbody");
    ASSERT_EQ(unclosed.size(), 1u);
    EXPECT_EQ(unclosed[0].body, "--- not closed\nbody");
}

TEST(SkillToWiki, ExtractionProposesConceptEntityAndSourcePages) {
    std::string text = "---\ndescription: d\n---\n## Setup: First\nthe deploy deploy tool and the tool **Helm** **helm** **x** **lower**\n"
                       "## ???\nskipped body\n## Setup  First\nsame slug\n";
    for (int i = 0; i < 11; ++i) text += "**Term" + std::to_string(i) + "** ";
    text += "**" + std::string(41, 'A') + "** **Ёлка**\n";
    const auto skill = CompressedSkill::compress("ops: deploy", text);
    const auto r = extract_heuristic(skill, "dev");

    ASSERT_EQ(r.concepts.size(), 2u);
    EXPECT_EQ(r.concepts[0].page_path, "concepts/setup-first.md");
    EXPECT_EQ(r.concepts[1].page_path, "concepts/setup-first.md");  // the same slug twice
    const auto& c = *r.concepts[0].content;
    EXPECT_THAT(c, HasSubstr("title: \"Setup: First\"\n"));
    EXPECT_THAT(c, HasSubstr("tags: [ops-deploy, deploy, tool, helm, lower, internalized]\n"));
    EXPECT_THAT(c, HasSubstr("sources: [skill:\"ops: deploy\"]\ninternalized_from: \"ops: deploy\"\nmaturity: draft\n---\n\n"));
    EXPECT_EQ(r.concepts[0].rationale, "Extracted from skill 'ops: deploy' section 'Setup: First'");
    EXPECT_THAT(r.concepts[0].related_pages, ElementsAre("sources/skill-ops-deploy.md"));

    std::vector<std::string> entities;
    for (const auto& e : r.entities) entities.push_back(e.page_path);
    // Helm once (first spelling), then the first nine of the eleven terms: ten in all.
    EXPECT_EQ(entities.size(), 10u);
    EXPECT_EQ(entities[0], "entities/helm.md");
    EXPECT_EQ(entities[9], "entities/term8.md");
    EXPECT_THAT(*r.entities[0].content, HasSubstr("title: Helm\n"));

    EXPECT_EQ(r.source_page.page_path, "sources/skill-ops-deploy.md");
    EXPECT_EQ(r.source_page.related_pages.size(), 12u);
    EXPECT_THAT(*r.source_page.content, HasSubstr("title: \"Skill: ops: deploy\"\n"));
    EXPECT_THAT(*r.source_page.content, HasSubstr("- 2 concept pages extracted\n- 10 entity pages extracted\n"));
    EXPECT_EQ(r.all_proposals().size(), 13u);

    const auto bare = extract_heuristic(CompressedSkill::compress("x", "## Only\nbody"), "dev");
    EXPECT_TRUE(bare.entities.empty());
    EXPECT_THAT(*bare.source_page.content, HasSubstr("related: [concepts/only.md]\n"));
    const auto none = extract_heuristic(CompressedSkill::compress("x", "no sections"), "dev");
    EXPECT_THAT(*none.source_page.content, HasSubstr("related: []\n"));
}

}  // namespace
}  // namespace vellomar::gateway::skill_lifecycle
