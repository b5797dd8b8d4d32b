#include "gateway/dispatch/worktree_branch.hpp"

#include <gtest/gtest.h>

namespace gd = vellomar::gateway::dispatch;

TEST(WorktreeBranch, SegmentsAreLowerCaseAsciiWithSingleHyphens) {
    for (auto id : {"Agent_One", "agent.one", "--agent--one--"}) EXPECT_EQ(gd::sanitize_agent_id(id).value_or("?"), "agent-one") << id;
    EXPECT_EQ(gd::sanitize_agent_id("émile").value_or("?"), "mile");
    for (auto id : {"日本語", "!!..", ""}) {
        auto r = gd::sanitize_agent_id(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), fmt::format("agent_id '{}' produces empty branch segment after sanitization", id));
    }
}

TEST(WorktreeBranch, NamesDependOnTheIdAndTheNanosecond) {
    EXPECT_EQ(gd::generate_branch_name("coder", 0).value_or("?"), "wt/coder/happy-fern");
    const unsigned __int128 later = 1'700'000'000'000'000'000ULL;
    EXPECT_EQ(gd::generate_branch_name("coder", later).value_or("?"), "wt/coder/coral-heron");
    EXPECT_NE(gd::generate_branch_name("Coder", later), gd::generate_branch_name("coder", later));
    EXPECT_FALSE(gd::generate_branch_name("日本", later));
    EXPECT_TRUE(gd::generate_branch_name("coder").value_or("").starts_with("wt/coder/"));
}

TEST(WorktreeBranch, OnlyWtBranchesWithoutOptionLikePartsOrDotDotPass) {
    for (auto ok : {"wt/coder/happy-fern", "wt/", "wt//x/"}) EXPECT_TRUE(gd::validate_wt_branch(ok)) << ok;
    for (auto [name, error] : std::vector<std::pair<std::string, std::string>>{{"main", "Branch 'main' is not a wt/ branch"},
                                                                             {"wt", "Branch 'wt' is not a wt/ branch"},
                                                                             {"wt/-x/y", "Branch segment starts with hyphen: wt/-x/y"},
                                                                             {"wt/a/../b", "Branch contains '..': wt/a/../b"},
                                                                             {"wt/a..b", "Branch contains '..': wt/a..b"}}) {
        auto r = gd::validate_wt_branch(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), error);
    }
}
