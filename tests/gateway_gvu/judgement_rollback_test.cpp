// The verdict rule on an expired observation, and confirming or restoring a version on a
// temporary agent.
#include "core/digest.hpp"
#include "gateway/gvu/judgement.hpp"
#include "gateway/gvu/updater.hpp"
#include "security/soul_guard.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vellomar::gateway::gvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(JudgeOutcome, VerdictRule) {
    // Each case passes its own `now`, measured from this moment, so the verdict depends on the
    // difference and not on when the test runs.
    const auto applied = core::now_utc() - 100h;
    auto v = [&](VersionMetrics pre) {
        SoulVersion s;
        s.applied_at = applied;
        s.pre_metrics = pre;
        return s;
    };
    struct Case {
        const char* name;
        VersionMetrics pre, post;
        core::Timestamp now;
        Verdict want;
    };
    // Drops and rises are differences in points, not relative changes: 0.80 to 0.76 reads as 4.0%,
    // not 5.0%. 0.80 - 0.77 in doubles comes out slightly above 0.03 and rolls back, while an
    // error rise from 0.20 to 0.25 is still confirmed. The last metric is the conversation count:
    // with 4, even a ratio falling to 0 does not roll back, but extends the window until exactly
    // 72 hours have passed and then confirms. One contract violation rolls back although both
    // other metrics improved.
    const Case cases[] = {
        {"ratio drop", {0.80, 0, 0, 0, 0}, {0.76, 0, 0, 0, 5}, applied, Verdict::rollback("Feedback ratio dropped 4.0% (from 0.80 to 0.76)")},
        {"ratio drop just past the bound", {0.80, 0, 0, 0, 0}, {0.77, 0, 0, 0, 5}, applied,
         Verdict::rollback("Feedback ratio dropped 3.0% (from 0.80 to 0.77)")},
        {"error rise under bound", {0, 0.20, 0, 0, 0}, {0, 0.25, 0, 0, 5}, applied, Verdict::confirm()},
        {"error rise", {0, 0.2, 0, 0, 0}, {0, 0.26, 0, 0, 9}, applied,
         Verdict::rollback("Prediction error increased 6.0% (from 0.200 to 0.260)")},
        {"zero pre ratio leaves the error rule", {0, 0.1, 0, 0, 0}, {0, 0.9, 0, 0, 5}, applied,
         Verdict::rollback("Prediction error increased 80.0% (from 0.100 to 0.900)")},
        {"contract", {0.5, 0.2, 0, 0, 0}, {0.6, 0.1, 0, 1, 5}, applied, Verdict::rollback("Contract violations increased from 0 to 1")},
        {"all-zero pre", {}, {0, 0.9, 0, 0, 50}, applied, Verdict::confirm()},
        {"few conversations, young", {0.8, 0, 0, 0, 0}, {0, 0, 0, 0, 4}, applied + 72h - 1s, Verdict::extend(12.0)},
        {"few conversations, 72h", {0.8, 0, 0, 0, 0}, {0, 0, 0, 0, 4}, applied + 72h, Verdict::confirm()},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_outcome_at(v(c.pre), c.post, c.now), c.want) << c.name;
}

// A key made of one repeated byte, so two different arguments give two different keys for the same
// database.
security::Key filled_key(std::uint8_t b) {
    security::Key k;
    k.fill(b);
    return k;
}

// The members are initialised in the order they are declared, and each path is built from `home`,
// so `home` has to stay first. It is also destroyed last, after the store that has its database
// inside the directory.
class Rollback : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path agent_dir = home.path() / "agents" / "alice";
    fs::path db = home.path() / "evolution.db";
    VersionStore store = VersionStore::with_crypto(db, filled_key(1));
    std::string original;

    void SetUp() override {
        fs::create_directories(agent_dir);
        for (int i = 0; i < 40; ++i) original += "- Rule " + std::to_string(i) + ": be kind and exact.\n";
        write(original);
    }
    // The temporary stream truncates the old file and closes at the end of the statement, so a
    // following soul() reads the complete new text.
    void write(const std::string& text) const { std::ofstream(agent_dir / "SOUL.md", std::ios::binary) << text; }
    std::string soul() const { return home.read("agents/alice/SOUL.md"); }
    // Runs a real update and returns the version as read back from the store, the form in which a
    // later confirm or rollback would find it. SOUL.md has already changed when this returns, so
    // tests take their "before" text after calling it.
    SoulVersion applied() {
        auto p = EvolutionProposal::create("alice", 0, "t");
        p.content = "Prefer short answers.";
        auto v = Updater(store, 24.0).apply(p, agent_dir, {});
        EXPECT_TRUE(v) << v.error();
        auto stored = store.get_observing_version("alice");
        EXPECT_TRUE(stored);
        return *stored;
    }
};

TEST_F(Rollback, ConfirmKeepsTheFile) {
    auto v = applied();
    const auto changed = soul();
    // Confirming takes no agent directory: it records the status and the post metrics, and the
    // applied text stays in place.
    ASSERT_TRUE(execute_confirm(store, v, {0.9, 0.1, 0, 0, 7}));
    EXPECT_EQ(soul(), changed);
    auto h = store.get_history("alice", 1);
    EXPECT_EQ(h.at(0).status, VersionStatus::Confirmed);
    EXPECT_EQ(h.at(0).post_metrics, (VersionMetrics{0.9, 0.1, 0, 0, 7}));
}

TEST_F(Rollback, RestoresThePreviousText) {
    auto v = applied();
    ASSERT_TRUE(execute_rollback(store, v, agent_dir));
    EXPECT_EQ(soul(), original);
    EXPECT_FALSE(fs::exists(agent_dir / "SOUL.md.pre_rollback")) << "nothing to keep: the file was the version's";
    EXPECT_EQ(store.get_history("alice", 1).at(0).status, VersionStatus::RolledBack);
    // Restoring has to satisfy the soul guard's integrity check too, not just put the old text
    // back in the file.
    EXPECT_TRUE(security::check_soul_integrity("alice", agent_dir).intact);
    // No temporary file may be left in the agent's directory after the restore.
    for (const auto& e : fs::directory_iterator(agent_dir)) EXPECT_EQ(e.path().string().find("_tmp"), std::string::npos) << e.path();
}

TEST_F(Rollback, KeepsAHandEditBesideTheRestoredFile) {
    auto v = applied();
    // The extra line makes the file differ from the text the version wrote, and this difference is
    // what makes the rollback keep a copy. The edited text is read before the rollback, because
    // afterwards SOUL.md no longer has it.
    write(soul() + "\nTyped by the operator.\n");
    const auto edited = soul();
    ASSERT_TRUE(execute_rollback(store, v, agent_dir));
    EXPECT_EQ(soul(), original);
    EXPECT_EQ(home.read("agents/alice/SOUL.md.pre_rollback"), edited);
}

TEST_F(Rollback, RefusedWhenTheSealedTextCannotBeOpened) {
    applied();
    const auto changed = soul();
    // Two more stores open the same database, one with another key and one with none. Both can
    // still read the row, so the refusal comes from opening the sealed text and not from a missing
    // version. As a refusal changes neither the file nor the status, the second pass starts from
    // the same state as the first.
    for (const auto& other : {VersionStore::with_crypto(db, filled_key(2)), VersionStore::with_crypto(db, std::nullopt)}) {
        auto v = other.get_observing_version("alice");
        ASSERT_TRUE(v);
        auto got = execute_rollback(other, *v, agent_dir);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with("rollback text cannot be opened: ")) << got.error();
        EXPECT_EQ(soul(), changed) << "ciphertext never becomes SOUL.md";
        EXPECT_TRUE(store.get_observing_version("alice")) << "the version stays observing";
    }
}

}  // namespace
}  // namespace vellomar::gateway::gvu
