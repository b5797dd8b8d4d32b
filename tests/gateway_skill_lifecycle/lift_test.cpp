/*
 * Checks how the effect of a skill is measured and how that decides which skills stay active.
 * LiftTrackerStore keeps one tracker per agent and skill, which compares errors seen with and
 * without the skill. SkillActivationController keeps an active set per agent, adds each
 * conversation's error to the records of the active skills, and drops skills either to make room
 * or when evaluate_all() finds that they did not help.
 */
#include "gateway/skill_lifecycle/activation.hpp"
#include "gateway/skill_lifecycle/lift.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellomar::gateway::skill_lifecycle;

TEST(LiftTracker, StatisticsLiftAndStability) {
    LiftTrackerStore store;
    auto& t = store.get_or_create("ada", "deploy");
    // Ten values of 0.4 and ten of 0.2 give a mean of 0.3 and a deviation of 0.1, dividing by all
    // 20 samples and not by 19.
    for (int i = 0; i < 20; ++i) t.record_with_skill(i % 2 ? 0.2 : 0.4);
    for (int i = 0; i < 9; ++i) t.record_without_skill(0.9);
    // Only samples with the skill count as loads; the nine without it do not.
    EXPECT_EQ(t.load_count, 20u);
    EXPECT_NEAR(t.with_skill.mean, 0.3, 1e-12);
    EXPECT_NEAR(t.with_skill_stddev(), 0.1, 1e-12);
    EXPECT_EQ(t.lift(), 0.0) << "nine samples without the skill are not enough";
    EXPECT_FALSE(t.is_stable()) << "a deviation of 0.1 is not below 0.1";
    // The tenth sample makes the lift available: the mean error without the skill less the mean
    // with it, 0.9 - 0.3 = 0.6.
    store.get_or_create("ada", "deploy").record_without_skill(0.9);
    EXPECT_NEAR(t.lift(), 0.6, 1e-12) << "get_or_create returns the same tracker";

    store.get_or_create("bob", "cook");
    EXPECT_EQ(store.get_all("ada").size(), 1u);
    // Agent ids are compared exactly, case included.
    EXPECT_TRUE(store.get_all("Ada").empty());
    store.retain_agents({"bob"});
    EXPECT_TRUE(store.get_all("ada").empty());
    EXPECT_EQ(store.get_all("bob").size(), 1u);
}

TEST(SkillActivation, CapAndEviction) {
    SkillActivationController c;
    EXPECT_TRUE(c.get_active("nobody").empty());
    EXPECT_TRUE(c.evaluate_all("nobody").empty());

    // nullopt means that no skill had to leave. Five is the cap, and this fills it.
    for (auto name : {"s1", "s2", "s3", "s4", "s5"}) EXPECT_EQ(c.activate("ada", name, 0.5), std::nullopt);
    EXPECT_EQ(c.activate("ada", "s1", 0.9), std::nullopt);
    EXPECT_EQ(c.record("ada", "s1")->baseline_error, 0.5) << "an active skill keeps its record";
    // Nobody has five conversations yet: the sixth joins and the set grows past the cap.
    EXPECT_EQ(c.activate("ada", "s6", 0.5), std::nullopt);
    EXPECT_EQ(c.get_active("ada").size(), 6u);

    SkillActivationController d;
    d.activate("ada", "worse", 0.5);
    // A conversation counts for the skills active at that moment, so these five reach only
    // "worse", while the next five reach both.
    for (int i = 0; i < 5; ++i) d.record_conversation("ada", 0.6);
    d.activate("ada", "better", 0.5);
    for (int i = 0; i < 5; ++i) d.record_conversation("ada", 0.4);  // worse: mean 0.5 over 10, better: 0.4 over 5
    // These three bring the set to the cap with no conversations of their own, which leaves
    // "worse" and "better" as the only candidates to leave.
    for (auto name : {"n1", "n2", "n3"}) d.activate("ada", name, 0.5);
    EXPECT_EQ(d.activate("ada", "new", 0.5), "worse") << "the proven skill with the worst mean goes";
    EXPECT_TRUE(d.record("ada", "worse")->deactivated_at.has_value());
    EXPECT_EQ(d.get_active("ada"), (std::set<std::string>{"better", "n1", "n2", "n3", "new"}));

    // Deactivating an inactive skill still stamps its record; re-activation starts a new one.
    d.activate("ada", "worse", 0.7);
    // The earlier record had ten conversations and a deactivation time; the new one starts without
    // either.
    EXPECT_EQ(d.record("ada", "worse")->conversations, 0u);
    EXPECT_FALSE(d.record("ada", "worse")->deactivated_at.has_value());
    d.deactivate("ada", "worse");
    d.deactivate("ada", "worse");
    EXPECT_TRUE(d.record("ada", "worse")->deactivated_at.has_value());

    d.retain_agents({});
    EXPECT_TRUE(d.get_active("ada").empty());
    // Dropping an agent removes its records as well as its active set.
    EXPECT_EQ(d.record("ada", "better"), nullptr);
}

TEST(SkillActivation, EvaluateAllNeedsTenConversationsAndAFallingError) {
    struct Case {
        int conversations;
        double mean;
        bool deactivated;
    };
    // The baseline is 0.50. Nine conversations are too few to judge even a mean of 0.9. After ten,
    // a fall to 0.45 keeps the skill, but 0.49 is too small a gain and counts as no help.
    const Case cases[] = {{9, 0.9, false}, {10, 0.45, false}, {10, 0.49, true}, {10, 0.7, true}};
    for (const auto& k : cases) {
        SkillActivationController c;
        c.activate("ada", "s", 0.50);
        for (int i = 0; i < k.conversations; ++i) c.record_conversation("ada", k.mean);
        const auto off = c.evaluate_all("ada");
        EXPECT_EQ(!off.empty(), k.deactivated) << k.conversations << " conversations at " << k.mean;
        EXPECT_EQ(c.get_active("ada").contains("s"), !k.deactivated);
    }
}

}  // namespace
