#include "gateway/assembly/lifecycle_flush.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace vellomar::gateway::assembly;

std::vector<FlushCandidate> aged(std::initializer_list<std::optional<std::uint32_t>> days) {
    std::vector<FlushCandidate> out;
    int i = 0;
    for (auto d : days) out.push_back({"p" + std::to_string(i++) + ".md", d, 0});
    return out;
}

std::vector<std::string> paths(const std::vector<FlushCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.path);
    return out;
}

TEST(FlushPlanner, PlansAndSummaries) {
    struct Case {
        const char* name;
        std::vector<FlushCandidate> pages;
        FlushPolicy policy;
        std::vector<std::string> archive;
        std::vector<std::string> keep;
        std::string summary;
    };
    const auto ten_old = aged({20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
    const std::vector<Case> cases = {
        {"a tenth of ten eligible pages rounds to three, oldest first", ten_old, {0.3, 14},
         {"p9.md", "p8.md", "p7.md"}, {"p6.md", "p5.md", "p4.md", "p3.md", "p2.md", "p1.md", "p0.md"},
         "lifecycle_flush: archive=3 keep=7 archive_pct=0.3 min_days=14"},
        {"three eligible pages archive none (0.9 floors to 0)", aged({30, 40, 50}), {0.3, 14}, {},
         {"p2.md", "p1.md", "p0.md"}, "lifecycle_flush: archive=0 keep=3 archive_pct=0.3 min_days=14"},
        {"14 days is protected, 15 is eligible; protected pages lead the keep list", aged({14, 15}), {1.0, 14},
         {"p1.md"}, {"p0.md"}, "lifecycle_flush: archive=1 keep=1 archive_pct=1 min_days=14"},
        {"no age sorts colder than any age", aged({100, std::nullopt, 200}), {0.5, 14}, {"p1.md"},
         {"p2.md", "p0.md"}, "lifecycle_flush: archive=1 keep=2 archive_pct=0.5 min_days=14"},
        {"access count ranks before age", {{"hot.md", 300, 5}, {"cold.md", 20, 0}}, {0.5, 14}, {"cold.md"},
         {"hot.md"}, "lifecycle_flush: archive=1 keep=1 archive_pct=0.5 min_days=14"},
        {"empty input", {}, {0.3, 14}, {}, {}, "lifecycle_flush: archive=0 keep=0 archive_pct=0.3 min_days=14"},
        {"a fraction above one archives every eligible page, no more", aged({1, 30, 40}), {2.5, 14},
         {"p2.md", "p1.md"}, {"p0.md"}, "lifecycle_flush: archive=2 keep=1 archive_pct=2.5 min_days=14"},
        {"negative fraction archives nothing", aged({30}), {-0.5, 14}, {}, {"p0.md"},
         "lifecycle_flush: archive=0 keep=1 archive_pct=-0.5 min_days=14"},
        {"NaN archives nothing", aged({30}), {std::numeric_limits<double>::quiet_NaN(), 7}, {}, {"p0.md"},
         "lifecycle_flush: archive=0 keep=1 archive_pct=nan min_days=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = decide_flush(c.pages, c.policy);
        EXPECT_EQ(paths(plan.archive), c.archive);
        EXPECT_EQ(paths(plan.keep), c.keep);
        EXPECT_EQ(summarize_plan(plan), c.summary);
    }
}

TEST(FlushPlanner, EqualPagesKeepInputOrder) {
    const auto plan = decide_flush(aged({40, 40, 40, 40}), {0.5, 14});
    EXPECT_EQ(paths(plan.archive), (std::vector<std::string>{"p0.md", "p1.md"}));
    EXPECT_EQ(paths(plan.keep), (std::vector<std::string>{"p2.md", "p3.md"}));
}

}  // namespace
