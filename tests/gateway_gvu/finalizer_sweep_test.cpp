// The observation finalizer on a temporary home: metrics from a seeded prediction.db and
// feedback.jsonl, each decision and what it leaves in the store, the agent filter, and several
// processes sweeping one version.
#include "core/digest.hpp"
#include "core/sqlite.hpp"
#include "gateway/gvu/finalizer.hpp"
#include "security/soul_guard.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vellomar::gateway::gvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test starts from a fresh home with an empty prediction_log; the helpers then add
// predictions, SOUL.md files and observing versions under it.
class FinalizerSweep : public ::testing::Test {
protected:
    test::TempHome home;
    // The finalizer is given no clock, so the tests place their times relative to the real one and
    // allow for the moments that pass before a sweep.
    core::Timestamp now = core::now_utc();

    void SetUp() override {
        auto db = core::Db::open(home.path() / "prediction.db");
        ASSERT_TRUE(db->exec("CREATE TABLE prediction_log (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, user_id "
                             "TEXT NOT NULL, composite_error REAL NOT NULL, category TEXT NOT NULL, timestamp TEXT NOT NULL)"));
    }
    // Builds a new finalizer on each call, so what one sweep leaves for the next must have been
    // stored under the home.
    ObservationFinalizer finalizer() const { return ObservationFinalizer::for_home(home.path(), std::nullopt); }
    // The rows of one call share the time at, so use separate calls to place predictions on both
    // sides of a boundary.
    void predictions(const std::string& agent, core::Timestamp at, std::vector<std::pair<double, std::string>> rows) const {
        auto db = core::Db::open(home.path() / "prediction.db");
        for (const auto& [err, cat] : rows) {
            auto st = db->prepare("INSERT INTO prediction_log (agent_id, user_id, composite_error, category, timestamp) VALUES (?1, 'u', ?2, ?3, ?4)");
            st->bind_all(agent, err, cat, core::to_rfc3339(at));
            ASSERT_TRUE(st->run());
        }
    }
    // An observing version whose window ended an hour ago, with SOUL.md holding its text.
    SoulVersion expired_version(const std::string& id, const std::string& agent, core::Timestamp applied, VersionMetrics pre = {}) const {
        const std::string text = "# " + agent + " after\n";
        fs::create_directories(home.path() / "agents" / agent);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a sweep reads it. Its text is the one hashed into soul_hash below, so file and version
        // agree.
        std::ofstream(home.path() / "agents" / agent / "SOUL.md") << text;
        SoulVersion v;
        v.version_id = id;
        v.agent_id = agent;
        v.soul_hash = core::sha256_hex(text);
        v.soul_summary = text;
        v.applied_at = applied;
        // The window has ended whatever applied is; applied sets the version's age, which the
        // decisions below depend on.
        v.observation_end = now - 1h;
        v.pre_metrics = pre;
        v.proposal_id = "p";
        // Holds the whole earlier text, and a rollback is expected to leave exactly this in
        // SOUL.md.
        v.rollback_diff = "# " + agent + " before\n";
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns one.
        EXPECT_TRUE(finalizer().store().record_version(v));
        return v;
    }
    std::string soul(const std::string& agent) const { return home.read("agents/" + agent + "/SOUL.md"); }
};

TEST_F(FinalizerSweep, PostMetricsFromBothLogs) {
    const auto since = now - 10h;
    predictions("alice", since, {{0.9, "Critical"}});  // at `since`: not after it
    // Four conversations with errors adding up to 1.6 give the average of 0.4. Significant and
    // Critical count as corrections, so 2 of 4 gives 0.5. Bob's row and the one at since would
    // change both figures if they leaked in.
    predictions("alice", since + 1h, {{0.2, "Negligible"}, {0.4, "Significant"}, {0.6, "Critical"}, {0.4, "Moderate"}});
    predictions("bob", since + 1h, {{0.9, "Critical"}});
    // Three lines count for alice: the positive one a nanosecond after since, the negative one
    // ending in CRLF, and the capitalised one, which adds to the total but not to the positives.
    // That makes 1 of 3. The line at since, the one without an agent, bob's, the broken one and
    // the blank one are skipped.
    std::ofstream(home.path() / "feedback.jsonl")
        << R"({"agent_id":"alice","signal_type":"positive","timestamp":")" << core::to_rfc3339(since + 1ns) << "\"}\n"
        << R"({"agent_id":"alice","signal_type":"negative","timestamp":")" << core::to_rfc3339(since + 2h) << "\"}\r\n"
        << R"({"agent_id":"alice","signal_type":"positive","timestamp":")" << core::to_rfc3339(since) << "\"}\n"
        << R"({"signal_type":"positive","timestamp":")" << core::to_rfc3339(since + 2h) << "\"}\n"
        << R"({"agent_id":"bob","signal_type":"positive","timestamp":")" << core::to_rfc3339(since + 2h) << "\"}\n"
        << "not json\n\n"
        << R"({"agent_id":"alice","signal_type":"Positive","timestamp":")" << core::to_rfc3339(since + 3h) << "\"}\n";

    auto m = finalizer().compute_post_metrics("alice", since);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->conversations_count, 4u);
    EXPECT_DOUBLE_EQ(m->avg_prediction_error, 0.4);
    EXPECT_DOUBLE_EQ(m->user_correction_rate, 0.5);
    EXPECT_DOUBLE_EQ(m->positive_feedback_ratio, 1.0 / 3.0);
    EXPECT_EQ(m->contract_violations, 0u);

    // A missing feedback file just means no feedback and a ratio of 0. A missing prediction.db is
    // an error instead, so it cannot pass for a quiet period.
    fs::remove(home.path() / "feedback.jsonl");
    EXPECT_EQ(finalizer().compute_post_metrics("alice", since)->positive_feedback_ratio, 0.0);
    fs::remove(home.path() / "prediction.db");
    auto missing = finalizer().compute_post_metrics("alice", since);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("query prediction_log: ")) << missing.error();
}

TEST_F(FinalizerSweep, EachDecisionAndWhatItLeaves) {
    // Each version is set up for a different outcome. Applied 30 hours ago with three
    // conversations, this one is extended; quiet has none but is 73 hours old and is confirmed;
    // worse has five whose error rose from 0.2 to 0.5 and is rolled back.
    expired_version("young", "ann", now - 30h);
    predictions("ann", now - 29h, {{0.1, "Negligible"}, {0.1, "Negligible"}, {0.1, "Negligible"}});
    expired_version("quiet", "ben", now - 73h);
    expired_version("worse", "cat", now - 30h, {0, 0.2, 0, 0, 0});
    predictions("cat", now - 29h, std::vector<std::pair<double, std::string>>(5, {0.5, "Critical"}));

    auto report = finalizer().tick();
    ASSERT_EQ(report.size(), 3u);
    // Keyed by version, so the checks do not depend on the order of the report.
    std::map<std::string, FinalizationDecision> by_version;
    for (auto& d : report) by_version[d.version_id] = d;

    EXPECT_EQ(by_version["young"].outcome.kind, Decision::Kind::Extended);
    EXPECT_EQ(by_version["young"].outcome.hours, 12.0);
    EXPECT_EQ(by_version["quiet"].outcome.kind, Decision::Kind::Confirmed);
    EXPECT_EQ(by_version["worse"].outcome.kind, Decision::Kind::RolledBack);
    // The percentage is the plain difference times 100: 0.500 less 0.200 gives 30.0, not the
    // relative rise of 150.
    EXPECT_EQ(by_version["worse"].outcome.text, "Prediction error increased 30.0% (from 0.200 to 0.500)");
    EXPECT_EQ(format_decision(by_version["worse"]),
              "ROLLED_BACK (Prediction error increased 30.0% (from 0.200 to 0.500))  agent=cat version=worse\n"
              "  pre_err=0.200 → post_err=0.500\n  pre_pos=0.00 → post_pos=0.00\n");

    const auto store = finalizer().store();
    auto ann = store.get_observing_version("ann");
    ASSERT_TRUE(ann);
    // The 12 hours run from the sweep, not from the old end; counted from there the new end would
    // lie 11 hours ahead. The minute of tolerance covers the time between taking now and the
    // sweep.
    EXPECT_NEAR(std::chrono::duration<double>(ann->observation_end - now).count(), 12 * 3600.0, 60.0);
    EXPECT_EQ(store.get_history("ben", 1).at(0).status, VersionStatus::Confirmed);
    EXPECT_EQ(soul("ben"), "# ben after\n");
    EXPECT_EQ(store.get_history("cat", 1).at(0).status, VersionStatus::RolledBack);
    EXPECT_EQ(soul("cat"), "# cat before\n");
    EXPECT_TRUE(finalizer().tick().empty()) << "nothing is expired any more";
}

// Rollbacks of several agents in one sweep run side by side, one agent's two versions in the
// order the sweep found them; confirmations beside them share one commit.
TEST_F(FinalizerSweep, ManyRollbacksAndConfirmationsInOneSweep) {
    std::vector<std::string> rolled;
    for (int a = 0; a < 6; ++a) {
        const auto agent = "agent-" + std::to_string(a);
        // Six agents get one failing version each, and the five quiet agents below have no
        // predictions, so the report must hold 11 decisions.
        expired_version("worse-" + agent, agent, now - 30h, {0, 0.2, 0, 0, 0});
        predictions(agent, now - 29h, std::vector<std::pair<double, std::string>>(5, {0.5, "Critical"}));
        rolled.push_back(agent);
    }
    for (int c = 0; c < 5; ++c) expired_version("quiet-" + std::to_string(c), "quiet-" + std::to_string(c), now - 73h);

    const auto report = finalizer().tick();
    ASSERT_EQ(report.size(), 11u);
    std::size_t rolled_back = 0, confirmed = 0;
    for (const auto& d : report) {
        rolled_back += d.outcome.kind == Decision::Kind::RolledBack;
        confirmed += d.outcome.kind == Decision::Kind::Confirmed;
    }
    EXPECT_EQ(rolled_back, 6u);
    EXPECT_EQ(confirmed, 5u);
    const auto store = finalizer().store();
    for (const auto& agent : rolled) {
        EXPECT_EQ(soul(agent), "# " + agent + " before\n");
        EXPECT_EQ(store.get_history(agent, 1).at(0).status, VersionStatus::RolledBack);
        const auto agent_dir = home.path() / "agents" / agent;
        // The right text in the file is not enough: the guard keeps its own view of SOUL.md, and a
        // rollback that left it behind would make the restored file look altered.
        EXPECT_TRUE(security::check_soul_integrity(agent, agent_dir).intact) << agent << ": the guard takes the restored text";
    }
    for (int c = 0; c < 5; ++c) EXPECT_EQ(store.get_history("quiet-" + std::to_string(c), 1).at(0).status, VersionStatus::Confirmed);
    EXPECT_TRUE(finalizer().tick().empty());
}

TEST_F(FinalizerSweep, FailedMetricsLeaveTheVersionForTheNextSweep) {
    // Removed before the sweep so that reading the metrics fails; the version itself is still
    // recorded and due.
    fs::remove(home.path() / "prediction.db");
    const auto v = expired_version("v", "ann", now - 30h);
    auto report = finalizer().tick();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].outcome.kind, Decision::Kind::Failed);
    // The 30 characters end just after the colon and blank, which leaves the database's own error
    // text out of the check.
    EXPECT_EQ(format_decision(report[0]).substr(0, 30), "FAILED (query prediction_log: ");
    // No metrics were computed, yet the decision still prints its second line, with zeros for the
    // later period.
    EXPECT_NE(format_decision(report[0]).find("post_err=0.000"), std::string::npos);
    // Listing the expired versions does not act on them. The end of the window must be unchanged,
    // since a failure may neither extend the version nor settle it.
    auto again = finalizer().expired();
    ASSERT_EQ(again.size(), 1u) << "the version is still expired for the next sweep";
    EXPECT_EQ(again[0].observation_end, v.observation_end);
}

TEST_F(FinalizerSweep, AgentFilterLeavesOtherAgentsAlone) {
    expired_version("a", "ann", now - 73h);
    expired_version("b", "ben", now - 73h);
    auto report = finalizer().tick("ann");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].agent_id, "ann");
    EXPECT_TRUE(finalizer().store().get_observing_version("ben")) << "left for the gateway";
    // The version is both still observing and still listed as expired, so a later sweep for ben,
    // or one without a filter, can take it.
    EXPECT_EQ(finalizer().expired("ben").size(), 1u);
}

TEST_F(FinalizerSweep, ConcurrentSweepsActOnceOnAVersion) {
    expired_version("worse", "cat", now - 30h, {0, 0.2, 0, 0, 0});
    expired_version("quiet", "ben", now - 73h);
    expired_version("young", "ann", now - 30h);
    predictions("cat", now - 29h, std::vector<std::pair<double, std::string>>(5, {0.5, "Critical"}));
    const auto results = home.path() / "results";
    fs::create_directories(results);
    // The children have just the home directory in common, so what keeps them from acting twice
    // has to work between processes. Each builds its own finalizer instead of inheriting one.
    test::run_in_children(3, [&](int child) {
        const auto report = ObservationFinalizer::for_home(home.path(), std::nullopt).tick();
        // Variables set in a child do not reach the parent, so each child leaves its count in a
        // file named by its number.
        std::ofstream(results / std::to_string(child)) << report.size();
    });
    int acted = 0;
    // The split between children is left open, since any of them may win a version. Only the sum
    // is fixed: a version acted on twice would push it past 3, and one that was missed would leave
    // it short.
    for (int c = 0; c < 3; ++c) acted += std::stoi(home.read("results/" + std::to_string(c)));
    EXPECT_EQ(acted, 3) << "a rollback, a confirmation and an extension, each taken once";
    EXPECT_EQ(soul("cat"), "# cat before\n");
    // No backup copy of SOUL.md may remain beside the restored file once the sweeps are over.
    EXPECT_FALSE(fs::exists(home.path() / "agents" / "cat" / "SOUL.md.pre_rollback"));
}

}  // namespace
}  // namespace vellomar::gateway::gvu
