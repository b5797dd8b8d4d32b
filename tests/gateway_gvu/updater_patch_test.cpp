// The pure text work of the soul updater: section patches and taking meta-discussion out of a
// free-text proposal.
#include "gateway/gvu/updater.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::gvu {
namespace {

constexpr std::string_view SOUL = "# Agent\n\nIntro.\n\n## Style\n\nBe brief.\nUse lists.\n\n## Values\nHonesty.\n";

TEST(ApplyPatchToSoul, EachOperation) {
    struct Case {
        SoulPatch patch;
        std::string want;
    };
    const Case cases[] = {
        {{"Style", SoulPatchOp::Replace, "Be thorough.  \n"},
         "# Agent\n\nIntro.\n\n## Style\nBe thorough.\n\n## Values\nHonesty.\n"},
        {{" Style ", SoulPatchOp::AppendWithin, "Cite sources."},
         "# Agent\n\nIntro.\n\n## Style\n\nBe brief.\nUse lists.\n\nCite sources.\n\n## Values\nHonesty.\n"},
        // The first body line directly follows the header: the header stays on its own line.
        {{"Values", SoulPatchOp::AppendWithin, "Care."}, "# Agent\n\nIntro.\n\n## Style\n\nBe brief.\nUse lists.\n\n## Values\nHonesty.\n\nCare.\n"},
        {{"Style", SoulPatchOp::PrependWithin, "First."},
         "# Agent\n\nIntro.\n\n## Style\nFirst.\n\nBe brief.\nUse lists.\n\n## Values\nHonesty.\n"},
        {{"Style", SoulPatchOp::Consolidate, " Brief lists. "}, "# Agent\n\nIntro.\n\n## Style\nBrief lists.\n\n## Values\nHonesty.\n"},
        {{"Tone", SoulPatchOp::AddSection, "Warm.\n\n"}, std::string(SOUL) + "\n## Tone\n\nWarm.\n"},
        {{"Values", SoulPatchOp::AddSection, "Truth."}, "# Agent\n\nIntro.\n\n## Style\n\nBe brief.\nUse lists.\n\n## Values\nTruth.\n"},
    };
    for (const auto& c : cases) {
        auto got = apply_patch_to_soul(SOUL, c.patch);
        ASSERT_TRUE(got) << c.patch.section << ": " << got.error();
        EXPECT_EQ(*got, c.want) << to_string(c.patch.op) << " " << c.patch.section;
    }
    EXPECT_EQ(apply_patch_to_soul("", {"New", SoulPatchOp::AddSection, "x"}), "## New\n\nx\n");
    EXPECT_EQ(apply_patch_to_soul("a\r\n## S\r\nold\r\n", {"S", SoulPatchOp::Replace, "new"}), "a\n## S\nnew\n");
}

TEST(ApplyPatchToSoul, RefusalsInOrder) {
    struct Case {
        std::string_view soul;
        SoulPatch patch;
        std::string error;
    };
    const Case cases[] = {
        {SOUL, {"  ", SoulPatchOp::Replace, std::string(5000, 'x')}, "SoulPatch.section is empty"},
        {SOUL, {"A ## B", SoulPatchOp::Replace, "x"}, "SoulPatch.section contains forbidden characters"},
        {SOUL, {"A\nB", SoulPatchOp::Replace, "x"}, "SoulPatch.section contains forbidden characters"},
        {SOUL, {"Style", SoulPatchOp::Replace, std::string(4097, 'x')}, "SoulPatch.content exceeds 4KB per-patch budget"},
        {SOUL, {"style", SoulPatchOp::Replace, "x"}, "SoulPatch target section 'style' not found in SOUL.md"},
        // An indented header is not the section.
        {"  ## Style\nbody\n", {"Style", SoulPatchOp::AppendWithin, "x"}, "SoulPatch target section 'Style' not found in SOUL.md"},
        {"## Empty\n## Next\n", {"Empty", SoulPatchOp::Consolidate, "x"}, "Consolidate target section has no body to compress"},
        {"## S\nabcd\n", {"S", SoulPatchOp::Consolidate, " wxyz "},
         "Consolidate must shrink the section — new content is 4 bytes but existing body is 4 bytes"},
    };
    for (const auto& c : cases) {
        auto got = apply_patch_to_soul(c.soul, c.patch);
        ASSERT_FALSE(got) << c.patch.section;
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_TRUE(apply_patch_to_soul(SOUL, {"Style", SoulPatchOp::Replace, std::string(4096, 'x')}));
}

TEST(StripProposalMeta, DropsMetaSectionsAndCollapsesBlanks) {
    EXPECT_EQ(strip_proposal_meta("## Rationale\nbecause\n## 分析:\nx\n# DIAGNOSIS: deep\ny"), "");
    EXPECT_EQ(strip_proposal_meta("## Style\nkeep\n\n\n\nalso\n### Analysis of it\ngone\n## rationale\ngone\n## Tone\nkept"),
              "## Style\nkeep\n\nalso\n## Tone\nkept");
    EXPECT_EQ(strip_proposal_meta("#### Rationale\nkept"), "#### Rationale\nkept");

    struct Case {
        std::string_view line;
        bool meta;
    };
    const Case cases[] = {{"## Analysis", true},          {"## analysis of the logs", true}, {"### Rationale:", true},
                          {"## Expected Improvement", true}, {"## 預期改善", true},             {"## Analysisx", false},
                          {"## My analysis", false},       {"## Proposed_changes: x", true},  {"## Style", false}};
    for (const auto& c : cases) EXPECT_EQ(is_meta_header(c.line), c.meta) << c.line;
}

}  // namespace
}  // namespace vellomar::gateway::gvu
