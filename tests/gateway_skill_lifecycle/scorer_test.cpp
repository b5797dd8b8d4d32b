#include "gateway/skill_lifecycle/quality_scorer.hpp"

#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vellomar::gateway::skill_lifecycle {
namespace {

using namespace std::chrono_literals;

const core::Timestamp NOON = *core::parse_rfc3339("2026-05-10T12:00:00Z");

std::string audit_line(std::string_view agent, std::string_view at, std::string_view outcome = "success",
                       std::string_view metadata = "{}", std::string_view type = "gvu_generation") {
    return fmt::format(
        R"({{"timestamp":"{}","event_type":"{}","agent_id":"{}","skill_id":null,"generation":1,"outcome":"{}","trigger_signal":null,"metadata":{}}})",
        at, type, agent, outcome, metadata);
}

TrajectoryEvent event(std::string agent, core::Timestamp at, bool success = true, double effectiveness = 0.0,
                      double complexity = 0.5) {
    return {std::move(agent), std::nullopt, effectiveness, complexity, at, success};
}

TEST(QualityScorer, ReadsTodayThenEarlierDaysKeepingGenerationEvents) {
    test::TempHome home;
    const auto dir = home.path() / "events";
    home.write("events/2026-05-10.jsonl",
               audit_line("a", "2026-05-10T01:00:00Z") + "\n" +
                   audit_line("a", "2026-05-10T02:00:00Z", "success", "{}", "skill_activate") + "\n" +
                   "not json\n\n   \n" + audit_line("a", "not a time") + "\n" +
                   audit_line("b", "2026-05-10T03:00:00+02:00", "failure",
                              R"({"effectiveness_score_delta":-0.3,"task_complexity":2.5})") +
                   "\r\n");
    home.write("events/2026-05-09.jsonl",
               audit_line("c", "2026-05-09T05:00:00Z", "success", R"({"effectiveness_score_delta":"0.9","task_complexity":1})"));
    home.write("events/2026-05-09-1.jsonl", audit_line("continuation", "2026-05-09T06:00:00Z"));
    home.write("events/2026-05-08.jsonl", audit_line("too-old", "2026-05-08T06:00:00Z"));

    const auto events = parse_events_from_dir(dir, 1, NOON);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].agent_id, "a");
    EXPECT_TRUE(events[0].success);
    EXPECT_EQ(events[0].effectiveness_score_delta, 0.0);
    EXPECT_EQ(events[0].task_complexity, 0.5);
    EXPECT_EQ(events[1].agent_id, "b");
    EXPECT_FALSE(events[1].success);
    EXPECT_EQ(events[1].timestamp, *core::parse_rfc3339("2026-05-10T01:00:00Z"));
    EXPECT_EQ(events[1].effectiveness_score_delta, 0.0);
    EXPECT_EQ(events[1].task_complexity, 1.0);
    EXPECT_EQ(events[2].agent_id, "c");
    EXPECT_EQ(events[2].effectiveness_score_delta, 0.0);  // a string counts as missing
    EXPECT_EQ(events[2].task_complexity, 1.0);

    EXPECT_TRUE(parse_events_from_dir(home.path() / "nowhere", 3, NOON).empty());
    EXPECT_EQ(parse_events_from_dir(dir, 0, NOON).size(), 2u);
}

TEST(QualityScorer, WindowsSpanAtMostTheDurationFromTheirFirstEvent) {
    const std::vector<TrajectoryEvent> events = {
        event("a", NOON + 7h), event("b", NOON + 1h), event("a", NOON), event("a", NOON + 5h),
        event("b", NOON + 7h), event("c", NOON), event("c", NOON + 6h),
    };
    auto windows = group_into_trajectories(events, {});
    std::vector<std::pair<std::string, std::vector<int>>> got;
    for (const auto& window : windows) {
        std::vector<int> hours;
        for (const auto* e : window) hours.push_back(static_cast<int>((e->timestamp - NOON) / 1h));
        got.emplace_back(window.front()->agent_id, hours);
    }
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, std::vector<int>>> want = {
        {"a", {0, 5}}, {"a", {7}}, {"b", {1, 7}}, {"c", {0, 6}}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(group_into_trajectories({}, {}).empty());
}

TEST(QualityScorer, ScoresSortsAndKeepsTheBestFraction) {
    const auto [single, total] = score_and_filter({event("a", NOON)}, {});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(total, 1u);
    EXPECT_DOUBLE_EQ(single[0].score, 0.525);
    EXPECT_EQ(single[0].event_count, 1u);
    EXPECT_EQ(single[0].success_count, 1u);
    EXPECT_DOUBLE_EQ(score_and_filter({event("a", NOON, false)}, {}).first[0].score, 0.125);

    // One window per agent: "w0" the best, then equal scores ordered by agent id.
    const auto windows = [](int n) {
        std::vector<TrajectoryEvent> events;
        for (int i = n - 1; i >= 0; --i) events.push_back(event(fmt::format("w{}", i), NOON, i == 0, 0.0, 0.5));
        return events;
    };
    for (const auto& [n, keep] : std::vector<std::pair<int, std::size_t>>{{1, 1}, {3, 1}, {6, 2}, {10, 2}, {11, 3}}) {
        const auto [kept, count] = score_and_filter(windows(n), {});
        EXPECT_EQ(count, static_cast<std::size_t>(n));
        ASSERT_EQ(kept.size(), keep) << n;
        EXPECT_EQ(kept[0].agent_id, "w0");
        if (keep > 2) {
            EXPECT_EQ(kept[1].agent_id, "w1");
            EXPECT_EQ(kept[2].agent_id, "w10");
        }
    }
    ScorerConfig all;
    all.top_percentile = 1.0;
    const auto [everything, n] = score_and_filter(
        {event("b", NOON, false), event("a", NOON + 1h, false), event("a", NOON + 8h, true, 1.0, 1.0)}, all);
    ASSERT_EQ(everything.size(), 3u);
    EXPECT_DOUBLE_EQ(everything[0].score, 1.0);
    EXPECT_EQ(everything[1].agent_id, "a");
    EXPECT_EQ(everything[2].agent_id, "b");
    EXPECT_TRUE(score_and_filter({}, {}).first.empty());
    EXPECT_EQ(score_and_filter({}, {}).second, 0u);
}

TEST(QualityScorer, ValidatesItsSettings) {
    struct Case {
        ScorerConfig config;
        std::optional<std::string> error;
    };
    const auto with = [](auto change) {
        ScorerConfig c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {with([](auto& c) { c.success_weight = 0.5, c.effectiveness_weight = 0.3, c.complexity_weight = 0.3; }),
         "ScorerConfig weights must sum to 1.0, got 1.100000"},
        {with([](auto& c) { c.top_percentile = 0; }), "top_percentile must be in (0, 1], got 0"},
        {with([](auto& c) { c.top_percentile = 1.5; }), "top_percentile must be in (0, 1], got 1.5"},
        {with([](auto& c) { c.top_percentile = 1.0; }), std::nullopt},
        {with([](auto& c) { c.window_duration = 0s; }), "window_duration must be positive"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.config.validate(), c.error);
}

}  // namespace
}  // namespace vellomar::gateway::skill_lifecycle
