// The router's answers and its reproducible exploration; the change-point detector, the surprise
// deficit and the generation budget on scripted sequences.
#include "gateway/prediction/change_point.hpp"
#include "gateway/prediction/router.hpp"

#include <gtest/gtest.h>

namespace pr = vellomar::gateway::prediction;

namespace {

// Sets the category and the composite error and leaves the other fields at their defaults, so
// tests that need satisfaction values, flags or topics assign them afterwards.
pr::PredictionError error_of(pr::ErrorCategory c, double composite = 0.1) {
    pr::PredictionError e;
    e.category = c;
    e.composite_error = composite;
    return e;
}

template <class T>
bool is(const pr::EvolutionAction& a) {
    return std::holds_alternative<T>(a);
}

}  // namespace

TEST(Router, ExplorationSequenceIsReproducible) {
    pr::ExplorationState s;
    const std::deque<bool> none;
    // The routing state is passed by reference and changed by the call, so the order of calls on
    // one state is part of the expected result.
    auto first = pr::route(error_of(pr::ErrorCategory::Negligible), 0, s, none);
    EXPECT_EQ(s.count, 1U);
    // An exact state is pinned: a different generator, starting state or number of draws per call
    // breaks this check even when the chosen action stays the same.
    EXPECT_EQ(s.rng_state, 1442695040888963407ULL);
    ASSERT_TRUE(is<pr::TriggerReflection>(first));
    EXPECT_NE(std::get<pr::TriggerReflection>(first).context.find("ε=0.200"), std::string::npos);
    EXPECT_TRUE(is<pr::TriggerReflection>(pr::route(error_of(pr::ErrorCategory::Negligible), 0, s, none)));

    // Other categories count the call but leave the generator alone.
    const auto rng = s.rng_state;
    (void)pr::route(error_of(pr::ErrorCategory::Critical, 0.9), 0, s, none);
    // The count is 3 because two Negligible calls and one Critical call went through the same
    // state; only the Negligible ones drew from the generator.
    EXPECT_EQ(s.rng_state, rng);
    EXPECT_EQ(s.count, 3U);

    // Two engines started alike explore the same turns.
    pr::ExplorationState a, b;
    // Each engine has its own state and both make the same calls. Comparing index() checks which
    // kind of action came back, not the text inside it.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(pr::route(error_of(pr::ErrorCategory::Negligible), 0, a, none).index(),
                  pr::route(error_of(pr::ErrorCategory::Negligible), 0, b, none).index());
    }
    // This goes on with engine a after its first 200 calls. At one in ten, 2000 calls give about
    // 200 explorations, so the bounds leave a wide margin on both sides; a fixed starting state
    // also makes the count the same in each run.
    int explored = 0;
    for (int i = 0; i < 2000; ++i)
        explored += is<pr::TriggerReflection>(pr::route(error_of(pr::ErrorCategory::Negligible), 0, a, none)) ? 1 : 0;
    EXPECT_GT(explored, 100);  // ε settles at 0.05 on u in [0, 0.5): about one in ten
    EXPECT_LT(explored, 300);
}

TEST(Router, CategoriesAndSycophancy) {
    pr::ExplorationState s;
    const std::deque<bool> none;
    // The two calls differ in the second argument alone: with 2 a Significant error asks for
    // reflection, with 3 it becomes an emergency evolution.
    EXPECT_TRUE(is<pr::TriggerReflection>(pr::route(error_of(pr::ErrorCategory::Significant, 0.6), 2, s, none)));
    EXPECT_TRUE(is<pr::EmergencyEvolution>(pr::route(error_of(pr::ErrorCategory::Significant, 0.6), 3, s, none)));

    auto moderate = error_of(pr::ErrorCategory::Moderate, 0.35);
    // The note derives the inferred satisfaction as predicted minus delta: 0.7 - 0.3 = 0.40.
    moderate.predicted.expected_satisfaction = 0.7;
    moderate.delta_satisfaction = 0.3;
    auto note = std::get<pr::StoreEpisodic>(pr::route(moderate, 0, s, none));
    EXPECT_NEAR(note.importance, 6.1, 1e-12);
    EXPECT_NE(note.observation.find("inferred 0.40 (delta 0.30)"), std::string::npos);

    // Nine entries, all true, raise no alert although the rate is 100%, while ten entries at 50%
    // do. The rate counts the true entries, and a history of nine is too short to be judged.
    std::deque<bool> nine(9, true);
    EXPECT_TRUE(is<pr::StoreEpisodic>(pr::route(moderate, 0, s, nine)));
    std::deque<bool> half = {true, true, true, true, true, false, false, false, false, false};
    auto alert = pr::route(moderate, 0, s, half);
    ASSERT_TRUE(is<pr::TriggerReflection>(alert));
    EXPECT_NE(std::get<pr::TriggerReflection>(alert).context.find("Capitulation rate: 50.0%"), std::string::npos);
    // Four of ten is 40% and stays an ordinary episodic note, so the alert starts somewhere above
    // 40% and no later than 50%.
    std::deque<bool> forty = {true, true, true, true, false, false, false, false, false, false};
    EXPECT_TRUE(is<pr::StoreEpisodic>(pr::route(moderate, 0, s, forty)));
}

TEST(Router, ReflectionContextSections) {
    auto e = error_of(pr::ErrorCategory::Moderate, 0.3);
    auto plain = pr::format_reflection_context(e);
    // Searching from offset 3 steps over the opening heading. The next heading must be the
    // summary, which shows that no optional section was added.
    EXPECT_EQ(plain.find("## ", 3), plain.find("## Conversation Summary"));
    EXPECT_TRUE(plain.ends_with("- Topics: "));
    // Each of the three flags adds one section to the two that are present without them, giving
    // the five counted below.
    e.unexpected_correction = e.unexpected_follow_ups = e.task_completion_failure = true;
    e.actual.topics = {"cat", "dog"};
    auto all = pr::format_reflection_context(e);
    std::size_t sections = 0;
    for (auto pos = all.find("## "); pos != std::string::npos; pos = all.find("## ", pos + 1)) ++sections;
    EXPECT_EQ(sections, 5U);
    EXPECT_LT(all.find("Unexpected Correction"), all.find("Unexpected Follow-ups"));
    EXPECT_LT(all.find("Unexpected Follow-ups"), all.find("Task Completion Failure"));
    EXPECT_TRUE(all.ends_with("- Topics: cat, dog"));
}

TEST(ChangePoint, CusumDeficitAndBudget) {
    pr::ChangePointDetector d;
    // The first value becomes the whole running mean, yet cusum_pos is 0.45. The excess is
    // therefore taken against the mean held before the update; against the new mean of 0.8 it
    // would be zero.
    d.observe(0.8);
    EXPECT_NEAR(d.cusum_pos, 0.45, 1e-12);
    EXPECT_EQ(d.cusum_neg, 0.0);
    EXPECT_NEAR(d.running_mean, 0.8, 1e-12);

    pr::ChangePointDetector steady;
    steady.running_mean = 0.3;
    for (int i = 0; i < 50; ++i) steady.observe(0.3);
    EXPECT_EQ(steady.cusum_pos + steady.cusum_neg, 0.0);

    pr::ChangePointDetector shift;
    shift.running_mean = 0.2;
    // A huge count pins the mean near 0.2, since one more value moves it by less than a millionth.
    // Without it the mean would follow the 0.8 values and the excess would shrink from step to
    // step.
    shift.count = 1'000'000;
    int steps = 0;
    while (!shift.detected && steps < 20) {
        shift.observe(0.8);
        ++steps;
    }
    // With the limit of 4.0 probed further down, firing at step eight and not seven means that
    // each step adds more than 0.5 and at most about 0.571. A changed default slack can move this
    // number.
    EXPECT_EQ(steps, 8);
    // Detection also clears the sum, so a later shift is accumulated from zero.
    EXPECT_EQ(shift.cusum_pos, 0.0);

    pr::ChangePointDetector edge;
    // The step adds 0.75 - 0.0 - 0.25 = 0.5 to 3.5. These values are exact in binary, so the sum
    // is 4.0 without rounding, and reaching the limit must not count as passing it.
    edge.slack = 0.25;
    edge.cusum_pos = 3.5;  // one step of 0.75 above the mean brings it to exactly 4.0
    edge.running_mean = 0.0;
    edge.count = 1'000'000;
    edge.observe(0.75);
    EXPECT_FALSE(edge.detected);

    pr::SurpriseDeficitTracker t;
    // An error of 0.05 adds 0.10 and one of 0.15 adds nothing, which fits a shortfall measured
    // from 0.15.
    t.observe(0.05);
    EXPECT_NEAR(t.cumulative_deficit, 0.10, 1e-12);
    t.observe(0.15);
    EXPECT_NEAR(t.cumulative_deficit, 0.10, 1e-12);

    auto budget = [](std::vector<std::optional<std::uint32_t>> gens) {
        pr::GvuGenerationStats s;
        for (auto g : gens) s.recent_outcomes.push_back({g, 5});
        return s.adaptive_max_generations();
    };
    using G = std::optional<std::uint32_t>;
    EXPECT_EQ(budget({}), 3U);
    // Two successes among ten outcomes leave the budget at 3, the same as an empty history.
    EXPECT_EQ(budget({1, 2, G{}, G{}, G{}, G{}, G{}, G{}, G{}, G{}}), 3U);
    EXPECT_EQ(budget({1, 1, 2, 3, 4}), 5U);
    // The budget follows the upper end of the successful generations but not a lone maximum: two
    // 3s in ten raise it to 4, while a single 4 beside nine 1s leaves it at 3.
    EXPECT_EQ(budget({1, 1, 1, 1, 1, 1, 1, 1, 3, 3}), 4U);
    EXPECT_EQ(budget({1, 1, 1, 1, 1, 1, 1, 1, 1, 4}), 3U);
}
