/*
 * Checks how a prediction error becomes a diagnosis, and how repeated skill gaps become a trigger
 * to synthesize a skill. diagnose() takes the error signals and the known skills and yields a
 * cause, together with skills to activate or a gap to fill. Gaps then go to a GapAccumulator,
 * which counts them by agent and normalized topic and fires at a threshold, held back by a
 * cool-down and a pending mark. Where the cool-down matters the time is passed in, so no test has
 * to wait.
 */
#include "gateway/skill_lifecycle/gap.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace vellomar::gateway::skill_lifecycle;
using namespace std::chrono_literals;

ErrorSignals signals(double error) {
    ErrorSignals e;
    e.composite_error = error;
    return e;
}

TEST(GapDiagnosis, Causes) {
    // The lower bound is inclusive: 0.19 gives no diagnosis, 0.20 does.
    EXPECT_FALSE(diagnose(signals(0.19), {}).has_value());
    ASSERT_TRUE(diagnose(signals(0.20), {}).has_value());

    struct Case {
        const char* what;
        bool correction, follow_ups;
        double surprise, length;
        std::vector<std::string> topics;
        ErrorCause want;
    };
    // The length limit is exclusive: with a correction, 500 is still a misunderstanding and 500.1
    // a style problem. A surprise of 0.7 is enough for a knowledge gap, 0.5 is not.
    const Case cases[] = {
        {"correction, 500", true, false, 0, 500.0, {}, Misunderstanding{}},
        {"correction, 500.1", true, false, 0, 500.1, {}, ResponseStyle{"too_verbose"}},
        {"follow-ups with topic", false, true, 0, 0, {"rust"}, KnowledgeGap{"rust"}},
        {"follow-ups without topic", false, true, 0, 0, {}, InsufficientDepth{}},
        {"surprise without topic", false, false, 0.7, 0, {}, KnowledgeGap{"unknown"}},
        {"nothing", false, false, 0.5, 0, {}, Unclassified{}},
    };
    for (const auto& c : cases) {
        auto e = signals(0.5);
        e.unexpected_correction = c.correction;
        e.unexpected_follow_ups = c.follow_ups;
        e.topic_surprise = c.surprise;
        e.avg_response_length = c.length;
        e.topics = c.topics;
        const auto d = diagnose(e, {});
        ASSERT_TRUE(d) << c.what;
        // index() compares only which alternative is held, not its contents; the topic of a
        // KnowledgeGap is compared separately.
        EXPECT_EQ(d->cause.index(), c.want.index()) << c.what;
        if (auto* gap = std::get_if<KnowledgeGap>(&d->cause)) { EXPECT_EQ(gap->topic, std::get<KnowledgeGap>(c.want).topic); }
        // Without topics there is nothing to match skills against or to name a new one after, so
        // no action follows even when the cause is known.
        if (c.topics.empty()) { EXPECT_TRUE(std::holds_alternative<NoDiagnosisAction>(d->action)) << c.what; }
    }
}

TEST(GapDiagnosis, RelevantSkillsOrAGap) {
    // A score is the number of shared keywords divided by the distinct keywords of both sides. For
    // kube that is docker out of docker, compose and kubernetes, so 1/3; far has 22 keywords, and
    // compose makes the union 23.
    const std::vector<CompressedSkill> skills = {
        CompressedSkill::compress("docker", "docker compose"),
        CompressedSkill::compress("kube", "docker kubernetes"),
        CompressedSkill::compress("helm", "docker kubernetes helm charts"),
        CompressedSkill::compress("far", "docker a1 a2 a3 a4 a5 a6 a7 a8 a9 b1 b2 b3 b4 b5 b6 b7 b8 b9 c1 c2 c3"),
        CompressedSkill::compress("cook", "bread"),
    };
    auto e = signals(0.456);
    e.topics = {"docker", "compose"};
    auto d = diagnose(e, skills);
    // Scores 1.0, 1/3, 0.2, 1/23: the last is not above 0.05.
    EXPECT_EQ(d->relevant_skills, (std::vector<std::string>{"docker", "kube", "helm"}));
    EXPECT_FALSE(d->skill_gap);
    EXPECT_TRUE(std::holds_alternative<ActivateSkills>(d->action));

    // "compost" does not match the keyword "compose", so no skill is relevant and a gap is
    // reported instead.
    e.topics = {"Gardening and compost heaps", "soil"};
    d = diagnose(e, skills);
    ASSERT_TRUE(d->skill_gap);
    // The name comes from the first topic cut to 20 characters, while the description keeps that
    // topic whole.
    EXPECT_EQ(d->skill_gap->suggested_skill_name, "Gardening and compos_expertise");
    EXPECT_EQ(d->skill_gap->description, "Agent needs better handling of 'Gardening and compost heaps' related conversations");
    // The error 0.456 is rounded to two decimals, and the evidence lists the topics in their given
    // order.
    EXPECT_EQ(d->skill_gap->evidence, (std::vector<std::string>{"Prediction error 0.46 with topics: Gardening and compost heaps, soil"}));
    EXPECT_TRUE(std::holds_alternative<SynthesizeSkill>(d->action));

    e.topics = {"日本語のトピックについての長い話題ですね"};  // 20 characters cut, never inside one
    EXPECT_EQ(diagnose(e, skills)->skill_gap->suggested_skill_name, "日本語のトピックについての長い話題ですね_expertise");
    // This topic has 23 characters, so the last three go. Each takes three bytes in UTF-8; a cut
    // after 20 bytes would split the seventh.
    e.topics = {"日本語のトピックについての長い話題ですね、はい"};
    EXPECT_EQ(diagnose(e, skills)->skill_gap->suggested_skill_name, "日本語のトピックについての長い話題ですね_expertise");
}

SkillGap gap(std::string name, std::string evidence) { return {std::move(name), "d", {std::move(evidence)}}; }

TEST(GapAccumulator, ThresholdCooldownAndPending) {
    EXPECT_EQ(normalize_topic("  Rust\t  ASYNC\n"), "rust async");

    GapAccumulator acc(3, 24);
    const auto t0 = vellomar::core::now_utc();
    EXPECT_FALSE(acc.record_gap("ada", gap("Rust async", "e1"), 0.3, t0));
    // Case and runs of spaces do not matter: the three spellings count as one topic, and the third
    // call reaches the threshold of 3.
    EXPECT_FALSE(acc.record_gap("ada", gap("rust   ASYNC", "e2"), 0.4, t0));
    auto fired = acc.record_gap("ada", gap("RUST async", "e3"), 0.5, t0);
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->gap_count, 3u);
    EXPECT_EQ(fired->topic, "rust async");
    EXPECT_EQ(fired->evidence, (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_NEAR(fired->avg_composite_error, 0.4, 1e-12);

    // A gap inside the cool-down is dropped, not just kept from firing: the count stays at 3, so
    // e5 later makes it 4 and not 5.
    EXPECT_FALSE(acc.record_gap("ada", gap("rust async", "e4"), 0.5, t0 + 23h + 59min)) << "cool-down";
    EXPECT_EQ(acc.record("ada", "rust async")->count, 3u);
    // The cool-down ends at exactly 24 hours, counted from the firing at t0.
    auto again = acc.record_gap("ada", gap("rust async", "e5"), 0.5, t0 + 24h);
    ASSERT_TRUE(again) << "a fired topic fires again once the cool-down has passed";
    EXPECT_EQ(again->gap_count, 4u);

    acc.mark_pending("ada", "Rust Async");
    // 72 hours is well past the cool-down, so only the pending mark can hold this gap back.
    EXPECT_FALSE(acc.record_gap("ada", gap("rust async", "e6"), 0.5, t0 + 72h));
    EXPECT_EQ(acc.record("ada", "rust async")->count, 4u) << "a pending topic is not counted";

    // The argument names the agents to keep; an empty set removes ada's record as well.
    acc.retain_agents({});
    EXPECT_EQ(acc.record("ada", "rust async"), nullptr);
}

TEST(GapAccumulator, KeepsTheLastTenEvidenceTexts) {
    GapAccumulator acc(12, 24);
    std::optional<SynthesisTrigger> fired;
    // The threshold equals the number of calls, so only the last one fires, and fired ends up
    // holding its result.
    for (int i = 1; i <= 12; ++i) fired = acc.record_gap("ada", gap("t", "e" + std::to_string(i)), i / 100.0);
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->gap_count, 12u);
    ASSERT_EQ(fired->evidence.size(), 10u);
    EXPECT_EQ(fired->evidence.front(), "e3");
    // The average covers the same ten entries as the evidence: 0.03 to 0.12 give 0.075. Over all
    // twelve it would be 0.065.
    EXPECT_NEAR(fired->avg_composite_error, 0.075, 1e-12);
}

}  // namespace
