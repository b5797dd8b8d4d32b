// `vellomar evolution finalize`: the listing, the sweep's report lines, the agent filter, and the
// exit status of the built program.
#include "cli/commands/command_runner.hpp"
#include "cli/commands/evolution_finalize.hpp"
#include "core/sqlite.hpp"
#include "gateway/gvu/version_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vellomar::cli::commands {
namespace {

namespace fs = std::filesystem;
namespace gvu = gateway::gvu;
using namespace std::chrono_literals;

// A home with a version store and an empty prediction log, which is what a sweep reads. The store
// opens its database inside the home, so it must be declared after it: members are destroyed in
// reverse, and the store goes before the directory does. All times are offsets from the one `now`.
class EvolutionFinalize : public ::testing::Test {
protected:
    test::TempHome home;
    core::Timestamp now = core::now_utc();
    gvu::VersionStore store = gvu::VersionStore::with_crypto(home.path() / "evolution.db", std::nullopt);

    void SetUp() override {
        auto db = core::Db::open(home.path() / "prediction.db");
        // No rows are added in any test, which is why the sweeps report post_err=0.000 and
        // post_pos=0.00.
        ASSERT_TRUE(db->exec("CREATE TABLE prediction_log (id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, user_id TEXT NOT NULL, "
                             "composite_error REAL NOT NULL, category TEXT NOT NULL, timestamp TEXT NOT NULL)"));
    }
    // Records a version whose observation window closed an hour ago, with a SOUL.md for its agent.
    // It returns the row as read back from the store, so expected text is formatted from the
    // stored times rather than from those passed in.
    gvu::SoulVersion expired(const std::string& id, const std::string& agent, core::Timestamp applied) {
        fs::create_directories(home.path() / "agents" / agent);
        std::ofstream(home.path() / "agents" / agent / "SOUL.md") << "# soul\n";
        gvu::SoulVersion v;
        v.version_id = id;
        v.agent_id = agent;
        v.applied_at = applied;
        v.observation_end = now - 1h;
        // The first two values are the ones the reports show: 0.5 as pre_pos=0.50 and 0.1 as
        // pre_err=0.100.
        v.pre_metrics = {0.5, 0.1, 0, 0, 2};
        EXPECT_TRUE(store.record_version(v));
        return store.get_history(agent, 1).at(0);
    }
};

TEST_F(EvolutionFinalize, DryRunListsWithoutChangingAnything) {
    EXPECT_EQ(evolution_finalize_output(home.path(), std::nullopt, true), "Found 0 expired observation(s)\n(dry run — no changes written)\n");
    const auto a = expired("va", "ann", now - 30h);
    expired("vb", "ben", now - 30h);
    expired("vc", "cat", now - 30h);
    // The count in brackets is the total before the agent filter: one of three is ann's.
    EXPECT_EQ(evolution_finalize_output(home.path(), "ann", true),
              fmt::format("Found 1 expired observation(s) (filtered from 3)\n  agent=ann version=va applied={} observation_end={} "
                          "pre_err=0.100 pre_pos=0.50\n(dry run — no changes written)\n",
                          core::to_rfc3339(a.applied_at), core::to_rfc3339(a.observation_end)));
    // An agent with no expired window, here one that was never recorded, gives a count of zero and
    // not an error.
    EXPECT_EQ(evolution_finalize_output(home.path(), "dan", true),
              "Found 0 expired observation(s) (filtered from 3)\n(dry run — no changes written)\n");
    EXPECT_EQ(store.get_expired_observations().size(), 3u) << "a dry run writes nothing";
}

TEST_F(EvolutionFinalize, SweepReportsTheNamedAgentOnlyAndLeavesTheOthers) {
    expired("va", "ann", now - 30h);
    expired("vb", "ben", now - 30h);
    // The extension moves the end of ann's window from an hour ago into the future, so the next
    // query no longer returns it and only ben's is left.
    EXPECT_EQ(evolution_finalize_output(home.path(), "ann", false),
              "EXTENDED (+12.0h)  agent=ann version=va\n  pre_err=0.100 → post_err=0.000\n  pre_pos=0.50 → post_pos=0.00\n");
    EXPECT_TRUE(store.get_expired_observations().size() == 1 && store.get_expired_observations()[0].agent_id == "ben")
        << "the other agent's window is left for the gateway";
    // The empty output differs from the sentence at the end of this test, which is printed when no
    // agent has an expired window.
    EXPECT_EQ(evolution_finalize_output(home.path(), "ann", false), "") << "others remain expired: nothing to say for ann";

    const auto out = evolution_finalize_output(home.path(), std::nullopt, false);
    EXPECT_TRUE(out.starts_with("EXTENDED (+12.0h)  agent=ben version=vb\n")) << out;
    EXPECT_EQ(evolution_finalize_output(home.path(), std::nullopt, false), "No expired observations.\n");
}

TEST_F(EvolutionFinalize, TheProgramExitsZeroInEveryCase) {
    // SetUp made this database; without it the query for predictions fails and the sweep has an
    // error to report. The error goes to standard output as a FAILED line, and the exit status
    // stays 0.
    fs::remove(home.path() / "prediction.db");
    expired("va", "ann", now - 30h);
    auto failed = test::run_vellomar({"evolution", "finalize"});
    EXPECT_EQ(failed.code, 0) << failed.err;
    EXPECT_TRUE(failed.out.starts_with("FAILED (query prediction_log: ")) << failed.out;
    EXPECT_NE(failed.out.find("post_err=0.000"), std::string::npos);
    // The failed sweep left the window expired, so the dry run still finds it. No "filtered from"
    // follows the count, because the filter left nothing out: one found, one in total.
    auto dry = test::run_vellomar({"evolution", "finalize", "--dry-run", "--agent", "ann"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_TRUE(dry.out.starts_with("Found 1 expired observation(s)\n")) << dry.out;
}

}  // namespace
}  // namespace vellomar::cli::commands
