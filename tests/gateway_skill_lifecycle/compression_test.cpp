/*
 * Checks the per-agent cache of compressed skills and the score that decides which skills are
 * ready for distillation. The cache is filled by handing it an agent's full list of sources, and
 * it is read back as texts, keywords or a ranking. Its running count of compressions shows which
 * texts were really processed and which were reused. The distillation part builds usage trackers
 * by hand, turns them into scored candidates and then filters a mixed list of them.
 */
#include "gateway/skill_lifecycle/compression.hpp"
#include "gateway/skill_lifecycle/distillation.hpp"
#include "gateway/skill_lifecycle/relevance.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellomar::gateway::skill_lifecycle;

TEST(CompressedSkillCache, RecompressesOnlyChangedSkillsPerAgent) {
    CompressedSkillCache cache;
    const std::vector<SkillSource> first = {{"deploy", "deploy servers with ansible"}, {"review", "review pull requests"}};
    cache.refresh("ada", first);
    EXPECT_EQ(cache.compressions(), 2u);
    cache.refresh("ada", first);
    EXPECT_EQ(cache.compressions(), 2u) << "unchanged texts are not recompressed";

    const std::vector<SkillSource> edited = {{"deploy", "deploy servers with terraform"}, {"review", "review pull requests"}};
    cache.refresh("ada", edited);
    // Two from the first fill plus one for the edited "deploy"; "review" is reused.
    EXPECT_EQ(cache.compressions(), 3u);
    ASSERT_EQ(cache.skills("ada").size(), 2u);
    EXPECT_EQ(cache.skills("ada")[0].full_text, "deploy servers with terraform");
    EXPECT_EQ(cache.keywords("ada")[0], extract_keywords_set("deploy servers with terraform")) << "keywords follow the text";

    // Another agent's refresh leaves this one's skills alone.
    const std::vector<SkillSource> other = {{"cook", "bake bread"}};
    cache.refresh("bob", other);
    EXPECT_EQ(cache.all("ada").size(), 2u);
    EXPECT_EQ(cache.all("bob").size(), 1u);

    // A removed skill is gone; a duplicate name keeps the later text.
    // Names longer than a short string's inline buffer, so a replaced entry's name is freed.
    const std::string name(40, 'x');
    const std::vector<SkillSource> dup = {{name, "first text"}, {name, "second text"}, {name, "third text"}};
    // The list replaces all that the agent had, so "deploy" and "review" vanish. Of three entries
    // with one name, a single one remains, with the last text.
    cache.refresh("ada", dup);
    ASSERT_EQ(cache.all("ada").size(), 1u);
    EXPECT_EQ(cache.all("ada")[0].full_text, "third text");

    cache.retain_agents({"bob"});
    EXPECT_TRUE(cache.all("ada").empty());
    EXPECT_EQ(cache.all("bob").size(), 1u);
}

TEST(CompressedSkillCache, TheKeywordIndexRanksLikeTheTexts) {
    CompressedSkillCache cache;
    // Includes a text with no words at all and one that mixes Chinese with Latin, where an index
    // could most easily differ from the plain texts.
    const std::vector<SkillSource> sources = {{"a", "alpha beta"}, {"b", "gamma"}, {"c", "alpha beta gamma delta"},
                                              {"d", "!!!"},         {"e", "gamma alpha"}, {"f", "部署伺服 alpha"}};
    cache.refresh("ada", sources);
    for (std::string_view message : {"alpha gamma", "部署 伺服器 alpha", "the is", "", "zeta"}) {
        // The index is only a shortcut: it must give the same result as ranking the texts
        // directly, also for an empty message and for a word no skill has.
        EXPECT_EQ(cache.rank("ada", message), rank_skills(message, cache.skills("ada"))) << message;
        EXPECT_EQ(rank_skills(message, cache.keywords("ada")), rank_skills(message, cache.skills("ada"))) << message;
    }
    EXPECT_TRUE(cache.rank("nobody", "alpha").empty());
}

TEST(CompressedSkillCache, TheSameLiveOwnerSkipsReadingTheTexts) {
    std::vector<std::string> texts = {"alpha beta", "gamma"};
    // The sources refer to the strings in `texts` and do not copy them, which is why the edit
    // below shows through. It changes one letter in place, so the references stay valid.
    const std::vector<SkillSource> sources = {{"a", texts[0]}, {"b", texts[1]}};
    CompressedSkillCache cache;
    auto owner = std::make_shared<const int>(0);
    cache.refresh("ada", sources, owner);
    // Changing a text behind an owner's back is outside its contract; it shows that the texts
    // were not read again.
    texts[0][0] = 'A';
    cache.refresh("ada", sources, owner);
    EXPECT_EQ(cache.skills("ada")[0].full_text, "alpha beta");
    // A new owner (a rescan) reads them.
    auto next = std::make_shared<const int>(0);
    cache.refresh("ada", sources, next);
    EXPECT_EQ(cache.skills("ada")[0].full_text, "Alpha beta");
    // Two at first and one for the edited text. A new owner forces the texts to be read and
    // compared, not compressed again.
    EXPECT_EQ(cache.compressions(), 3u) << "only the changed text was compressed again";
}

SkillLiftTracker tracker_with(std::uint64_t loads, std::vector<double> with, std::vector<double> without) {
    SkillLiftTracker t;
    t.skill_name = "s";
    t.agent_id = "ada";
    for (double x : with) t.with_skill.record(x);
    for (double x : without) t.without_skill.record(x);
    // Set directly and independent of the samples, so a test can pair few samples with many loads.
    t.load_count = loads;
    return t;
}

TEST(Distillation, ReadinessAndFilter) {
    // Stable (20 identical samples), lift exactly 0.05, 60 loads: 0.2 + 0.5 + 0.3.
    auto stable = tracker_with(60, std::vector<double>(20, 0.25), std::vector<double>(10, 0.30));
    auto c = DistillationCandidate::from_tracker(stable);
    EXPECT_TRUE(c.stable);
    EXPECT_NEAR(c.lift, 0.05, 1e-12);
    EXPECT_NEAR(c.readiness, 1.0, 1e-9);

    // Unstable, lift 0.03, 100 loads: 0.06 + 0.3 + 0.3 = 0.66, not a candidate.
    auto weak = tracker_with(100, {0.0, 0.54, 0.0, 0.54, 0.0, 0.54, 0.0, 0.54, 0.0, 0.54}, std::vector<double>(10, 0.30));
    EXPECT_NEAR(DistillationCandidate::from_tracker(weak).readiness, 0.66, 1e-9);

    // The lift is -0.2 and counts as zero. Ten identical samples earn 0.06, where the twenty above
    // earned 0.2.
    auto negative = tracker_with(100, std::vector<double>(10, 0.5), std::vector<double>(10, 0.3));
    EXPECT_NEAR(DistillationCandidate::from_tracker(negative).readiness, 0.06 + 0.3, 1e-9) << "negative lift adds nothing";

    // Steady samples and a large lift of 0.8, but 49 loads are too few, so the filter drops it
    // whatever the other parts say.
    auto few_loads = tracker_with(49, std::vector<double>(20, 0.1), std::vector<double>(10, 0.9));
    const std::vector<const SkillLiftTracker*> all = {&stable, &weak, &negative, &few_loads};
    const auto found = scan_for_distillation("ada", all);
    ASSERT_EQ(found.size(), 1u);
    // The load count identifies the survivor as `stable`; the other three have 100, 100 and 49.
    EXPECT_EQ(found[0].load_count, 60u);
}

}  // namespace
