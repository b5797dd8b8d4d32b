/*
 * Checks the reliability scores computed for one agent over a window of days, from event files on
 * disk through to the JSON text. The end-to-end test writes a seeded log and asks for summaries
 * with a fixed clock, so window edges and the generated_at text are exact. The remaining tests
 * call the window clamping and the score functions directly, mostly for their empty and
 * out-of-range inputs.
 */
#include "stores/evolution_reliability.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace vellomar;
using namespace vellomar::stores::evolution;
using vellomar::test::TempHome;

namespace {

namespace fs = std::filesystem;

const core::Timestamp NOW = *core::parse_rfc3339("2026-03-08T12:00:00+00:00");

Clock fixed_clock() {
    return [] { return NOW; };
}

// Leaves out skill_id, generation and trigger_signal, which a reader must accept as absent.
// Metadata stays in as an empty object because a line without it is refused. The newline is
// included, since an unterminated line would not be indexed.
std::string seeded(std::string_view ts, std::string_view agent, std::string_view type, std::string_view outcome) {
    return nlohmann::ordered_json{{"timestamp", ts}, {"event_type", type}, {"agent_id", agent}, {"outcome", outcome},
                                  {"metadata", nlohmann::json::object()}}
               .dump() +
           "\n";
}

}  // namespace

TEST(ReliabilitySummary, FourScoresOnASeededLog) {
    TempHome home;
    const auto events = home.path() / "evolution" / "events";
    fs::create_directories(events);
    {
        // The inner scope closes the stream, so the whole log is on disk before the summary reads
        // it.
        std::ofstream out(events / "2026-03-08.jsonl");
        out << seeded("2026-03-08T01:00:00+00:00", "sales", "skill_activate", "success")
            << seeded("2026-03-08T02:00:00+00:00", "sales", "skill_activate", "success")
            << seeded("2026-03-08T03:00:00+00:00", "sales", "skill_activate", "failure")
            << seeded("2026-03-08T04:00:00+00:00", "sales", "gvu_generation", "failure")
            << seeded("2026-03-08T05:00:00+00:00", "other", "gvu_generation", "success")
            // exactly seven days old: inside; one second older: outside
            << seeded("2026-03-01T12:00:00+00:00", "edge", "security_scan", "success")
            << seeded("2026-03-01T11:59:59+00:00", "edge", "security_scan", "failure");
    }
    auto s = reliability_summary_for(home.path(), events, "sales", 7, fixed_clock());
    ASSERT_TRUE(s) << s.error();
    // Consistency is the plain mean of the success rate of each event type, not weighted by
    // volume: skill_activate has 2 of 3, gvu_generation 0 of 1, giving one third. The overall
    // success rate is 2 of 4, and adoption is the 3 skill_activate events out of 4.
    EXPECT_DOUBLE_EQ(s->consistency_score, (2.0 / 3.0 + 0.0) / 2.0);
    EXPECT_DOUBLE_EQ(s->task_success_rate, 0.5);
    EXPECT_DOUBLE_EQ(s->skill_adoption_rate, 0.75);
    EXPECT_DOUBLE_EQ(s->fallback_trigger_rate, 0.0);
    EXPECT_EQ(s->total_events, 4);
    EXPECT_EQ(s->generated_at, "2026-03-08T12:00:00+00:00");

    // One event in total with a success rate of 1.0 shows that the success on the boundary was
    // kept and the failure a second earlier was not.
    auto edge = reliability_summary_for(home.path(), events, "edge", 7, fixed_clock()).value();
    EXPECT_EQ(edge.total_events, 1);
    EXPECT_DOUBLE_EQ(edge.task_success_rate, 1.0);

    // With no events, consistency and success read as perfect while adoption and fallback read as
    // zero, so no score divides by zero.
    auto none = reliability_summary_for(home.path(), events, "nobody", 7, fixed_clock()).value();
    EXPECT_EQ(none.total_events, 0);
    EXPECT_DOUBLE_EQ(none.consistency_score, 1.0);
    EXPECT_DOUBLE_EQ(none.task_success_rate, 1.0);
    EXPECT_DOUBLE_EQ(none.skill_adoption_rate, 0.0);
    EXPECT_DOUBLE_EQ(none.fallback_trigger_rate, 0.0);
    // Compares the full text, which fixes the key order and the form of whole scores: 1.0, not 1.
    EXPECT_EQ(to_json(none), R"({"agent_id":"nobody","window_days":7,"consistency_score":1.0,"task_success_rate":1.0,)"
                             R"("skill_adoption_rate":0.0,"fallback_trigger_rate":0.0,"total_events":0,)"
                             R"("generated_at":"2026-03-08T12:00:00+00:00"})");

    // A missing events directory is an empty index, not an error.
    EXPECT_TRUE(reliability_summary_for(home.path(), home.path() / "nowhere", "sales", 7, fixed_clock()));
    auto index = AuditEventIndex::open(home.path(), events, fixed_clock()).value();
    // Four billion still fits an unsigned 32-bit number, but that many days is roughly eleven
    // million years before the clock's time. The call must return an error instead of a summary.
    EXPECT_FALSE(compute_reliability_summary(index, "sales", 4'000'000'000u));
}

TEST(ReliabilitySummary, WindowFromARequest) {
    // A missing or negative number falls back to 7 days, whereas zero is raised to 1 and large
    // values are cut to 365. The optional's type is spelled out to choose between the number and
    // text overloads.
    EXPECT_EQ(effective_window_days(std::optional<std::int64_t>{}), 7u);
    EXPECT_EQ(effective_window_days(std::optional<std::int64_t>{-3}), 7u);
    EXPECT_EQ(effective_window_days(std::optional<std::int64_t>{0}), 1u);
    EXPECT_EQ(effective_window_days(std::optional<std::int64_t>{30}), 30u);
    EXPECT_EQ(effective_window_days(std::optional<std::int64_t>{1000}), 365u);
    // Text made only of digits is clamped even when it is too long for a 64-bit integer, so twenty
    // nines give 365. Text that is not a plain number, such as 7d or an empty string, gives the
    // default 7.
    for (auto [text, want] : std::initializer_list<std::pair<std::string_view, std::uint32_t>>{
             {"14", 14}, {"0", 1}, {"1000", 365}, {"99999999999999999999", 365}, {"-1", 7}, {"7d", 7}, {"", 7}}) {
        EXPECT_EQ(effective_window_days(std::optional<std::string_view>(text)), want) << text;
    }
}

TEST(ReliabilitySummary, ScoreFunctions) {
    EXPECT_DOUBLE_EQ(consistency_from_rows({}), 1.0);
    const std::vector<ConsistencyRow> rows{{"a", 0, 0}, {"b", 4, 4}};
    // A row with no events scores 0 and still counts in the divisor, so (0 + 1) / 2 = 0.5.
    EXPECT_DOUBLE_EQ(consistency_from_rows(rows), 0.5);
    EXPECT_DOUBLE_EQ(task_success_rate_from_counts(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(fallback_trigger_rate_from_counts(0, 0), 0.0);
    // The total comes first and the fallback count second: 1 / 4 = 0.25.
    EXPECT_DOUBLE_EQ(fallback_trigger_rate_from_counts(4, 1), 0.25);
}
