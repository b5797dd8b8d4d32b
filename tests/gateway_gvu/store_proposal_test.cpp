// Reading the model's structured patch, and the version store on a temporary evolution.db:
// versions, sealed rollback texts, deferred retries and the experiment log.
#include "core/sqlite.hpp"
#include "gateway/gvu/evolution_db.hpp"
#include "gateway/gvu/proposal.hpp"
#include "gateway/gvu/version_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vellomar::gateway::gvu {
namespace {

using namespace std::chrono_literals;

// The first tests feed JSON text to the readers for patches and metrics and check which forms pass
// and which are refused. The rest run a VersionStore on a temporary database, going through its
// own methods for normal use and through a separate connection to plant damaged rows or to see
// what is really stored. Versions go from observing to confirmed or rolled back, and deferred
// retries from pending to completed. Rollback texts are sealed when the store has a key and plain
// when it has none, so several stores with different keys open the same file.
TEST(SoulPatchReading, AcceptsTheDocumentedFormsOnly) {
    struct Case {
        const char* json;
        std::optional<SoulPatch> want;
    };
    // Accepted are an object, where unknown keys such as reason are ignored, and an array in field
    // order. The op may be a name or an object with that name as key and null as value. Refused
    // are other capitalisation, a value other than null, missing or repeated fields, a short array
    // and a bare string.
    const Case cases[] = {
        {R"({"section":"Style","op":"replace","content":"Be brief."})", SoulPatch{"Style", SoulPatchOp::Replace, "Be brief."}},
        {R"({"section":"S","op":"consolidate","content":"c","reason":"x"})", SoulPatch{"S", SoulPatchOp::Consolidate, "c"}},
        {R"({"section":"S","op":{"add_section":null},"content":"c"})", SoulPatch{"S", SoulPatchOp::AddSection, "c"}},
        {R"(["S","prepend_within","c"])", SoulPatch{"S", SoulPatchOp::PrependWithin, "c"}},
        {R"({"section":"S","op":"Replace","content":"c"})", std::nullopt},
        {R"({"section":"S","op":{"add_section":1},"content":"c"})", std::nullopt},
        {R"({"section":"S","op":"replace"})", std::nullopt},
        {R"({"section":"S","op":"replace","op":"append_within","content":"c"})", std::nullopt},
        {R"(["S","replace"])", std::nullopt},
        {R"("replace")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_soul_patch_text(c.json);
        if (c.want) {
            // ASSERT leaves the test on failure, so the dereference below is not reached without a
            // value.
            ASSERT_TRUE(got) << c.json << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.json;
        } else {
            EXPECT_FALSE(got) << c.json;
        }
    }
    auto bad = read_soul_patch_text(R"({"section":"S","op":"rewrite","content":"c"})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("append_within"), std::string::npos) << "the message lists the expected names";
}

TEST(EvolutionProposalCreate, StartsAsFirstGeneration) {
    auto p = EvolutionProposal::create("alice", 0, "trigger");
    // The length of a UUID in its hyphenated text form.
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(p.generation, 1u);
    EXPECT_EQ(status_name(p.status), "generating");
    EXPECT_FALSE(p.soul_patch);
    // The same agent yields a different id on a second call, so ids can serve as keys.
    EXPECT_NE(EvolutionProposal::create("alice", 0, "").id, p.id);
}

TEST(VersionMetricsJson, KeyOrderShortestFloatsAndStrictReading) {
    EXPECT_EQ(to_json({0.8, 0.25, 0.1, 0, 12}),
              R"({"positive_feedback_ratio":0.8,"avg_prediction_error":0.25,"user_correction_rate":0.1,"contract_violations":0,"conversations_count":12})");
    // JSON has no NaN, so the value is written as null. The 31 characters compared are the opening
    // brace, the first key, the colon and that null.
    EXPECT_EQ(to_json({std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0}).substr(0, 31), R"({"positive_feedback_ratio":null)");
    // The sum is 0.30000000000000004 in binary floating point, not 0.3. Exact equality after the
    // round trip shows that enough digits are written to restore the same double.
    const VersionMetrics m{0.1 + 0.2, 1e-9, 0.5, 3, 7};
    EXPECT_EQ(read_version_metrics(to_json(m)), m);
    // The conversations_count field is missing, and a missing field is an error, not a zero.
    EXPECT_FALSE(read_version_metrics(R"({"positive_feedback_ratio":1,"avg_prediction_error":0,"user_correction_rate":0,"contract_violations":0})"));
    // A repeated key is refused even when both values agree; many JSON parsers would silently keep
    // the last one.
    EXPECT_FALSE(read_version_metrics(
        R"({"positive_feedback_ratio":1,"positive_feedback_ratio":1,"avg_prediction_error":0,"user_correction_rate":0,"contract_violations":0,"conversations_count":1})"));
    // A number inside a string is not converted.
    EXPECT_FALSE(read_version_metrics(
        R"({"positive_feedback_ratio":"1","avg_prediction_error":0,"user_correction_rate":0,"contract_violations":0,"conversations_count":1})"));
    // Strictness ends at unknown keys, which are skipped, and whole numbers are accepted for the
    // floating-point fields.
    EXPECT_TRUE(read_version_metrics(
        R"({"x":1,"positive_feedback_ratio":1,"avg_prediction_error":0,"user_correction_rate":0,"contract_violations":0,"conversations_count":1})"));
}

// The status and the metrics after observation are left at their defaults. The store treats such a
// version as observing, which the queries below rely on.
SoulVersion version(std::string id, std::string agent, core::Timestamp applied, core::Timestamp end,
                    std::string rollback = "# Old soul\n") {
    SoulVersion v;
    v.version_id = std::move(id);
    v.agent_id = std::move(agent);
    v.soul_hash = "h";
    v.soul_summary = "s";
    v.applied_at = applied;
    v.observation_end = end;
    v.pre_metrics = {0.5, 0.2, 0, 0, 3};
    v.proposal_id = "p";
    v.rollback_diff = std::move(rollback);
    return v;
}

// Every byte has the same value, so different arguments are sure to give different keys.
security::Key key_of(std::uint8_t b) {
    security::Key k;
    k.fill(b);
    return k;
}

class VersionStoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Initialised from home, so it must stay declared after it: members are built in declaration
    // order.
    std::filesystem::path db = home.path() / "evolution.db";

    // Uses its own connection to write what the store's methods would not. A failed ASSERT returns
    // from this helper alone, and the calling test carries on.
    void exec(const std::string& sql) {
        auto d = core::Db::open(db);
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->exec(sql)) << sql;
    }
    // Returns the column as stored, without the opening of sealed texts that the store does on
    // reading.
    std::string raw_rollback(const std::string& id) {
        auto d = core::Db::open(db);
        auto st = d->prepare("SELECT rollback_diff FROM soul_versions WHERE version_id = ?1");
        st->bind_all(id);
        EXPECT_TRUE(*st->step());
        return st->column_text(0);
    }
};

TEST_F(VersionStoreTest, VersionsLifecycleAndQueries) {
    auto store = VersionStore::with_crypto(db, std::nullopt);
    const auto now = core::now_utc();
    // The three windows differ on purpose: v1 ended an hour ago, v2 stays open for 22 hours and v3
    // ends exactly at now.
    ASSERT_TRUE(store.record_version(version("v1", "alice", now - 48h, now - 1h)));
    ASSERT_TRUE(store.record_version(version("v2", "alice", now - 2h, now + 22h)));
    ASSERT_TRUE(store.record_version(version("v3", "bob", now - 30h, now)));

    // Recording v2 did not close v1, so alice has two observing versions here. The one applied 2
    // hours ago wins over the one from 48 hours ago.
    auto observing = store.get_observing_version("alice");
    ASSERT_TRUE(observing);
    EXPECT_EQ(observing->version_id, "v2") << "the newest observing version";
    EXPECT_EQ(observing->rollback_diff, "# Old soul\n");
    EXPECT_EQ(observing->pre_metrics, (VersionMetrics{0.5, 0.2, 0, 0, 3}));

    // The window ending exactly now is not yet expired.
    auto expired = store.get_expired_observations_at(now);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].version_id, "v1");
    // The end must lie strictly before the given time. One nanosecond later v3 qualifies as well,
    // and the query covers both agents.
    EXPECT_EQ(store.get_expired_observations_at(now + 1ns).size(), 2u);

    ASSERT_TRUE(store.mark_confirmed("v1", {0.9, 0.1, 0, 0, 8}));
    ASSERT_TRUE(store.mark_rolled_back("v2", "observation_failed"));
    // An unknown id matches no row and still counts as success, so a caller cannot use the result
    // to learn whether the version exists.
    ASSERT_TRUE(store.mark_confirmed("nope", {}));
    // Both of alice's versions now have a final status, so nothing is left to observe.
    EXPECT_FALSE(store.get_observing_version("alice"));

    auto history = store.get_history("alice", 10);
    ASSERT_EQ(history.size(), 2u);
    // History runs from newest to oldest by applied time and, unlike the observing query, includes
    // settled versions.
    EXPECT_EQ(history[0].version_id, "v2");
    EXPECT_EQ(history[0].status, VersionStatus::RolledBack);
    EXPECT_EQ(history[1].status, VersionStatus::Confirmed);
    EXPECT_EQ(history[1].post_metrics, (VersionMetrics{0.9, 0.1, 0, 0, 8}));
    EXPECT_TRUE(store.get_history("alice", 0).empty());

    // The same id again replaces the row.
    auto again = version("v3", "bob", now - 30h, now - 1s, "newer");
    ASSERT_TRUE(store.record_version(again));
    auto bob = store.get_history("bob", 10);
    // One row, not two, so recording the same id again does not lengthen the history.
    ASSERT_EQ(bob.size(), 1u);
    EXPECT_EQ(bob[0].rollback_diff, "newer");
}

TEST_F(VersionStoreTest, UnreadableColumnsFallBackPerField) {
    auto store = VersionStore::with_crypto(db, std::nullopt);
    // The values follow the table's column order. This row has a bad applied time, an unknown
    // status and broken JSON in both metrics columns, yet it must still come back.
    exec("INSERT INTO soul_versions VALUES ('x', 'a', 'h', 's', 'yesterday', '2020-01-01T00:00:00+00:00', 'weird', '{bad', "
         "'{bad', 'p', 'old')");
    exec("INSERT INTO soul_versions VALUES ('y', 'a', 'h', 's', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00', "
         "'observing', '{}', NULL, 'p', X'05')");
    // Taken before the read, because an unreadable applied time falls back to the current time.
    // The comparison below can therefore only be a lower bound.
    const auto before = core::now_utc();
    auto h = store.get_history("a", 5);
    ASSERT_EQ(h.size(), 1u) << "a row with a blob in a text column is skipped";
    EXPECT_EQ(h[0].status, VersionStatus::Observing);
    EXPECT_GE(h[0].applied_at, before);
    // The two metrics columns fall back differently: broken metrics from before become default
    // values, broken metrics from after become absent, as if not measured yet.
    EXPECT_EQ(h[0].pre_metrics, VersionMetrics{});
    EXPECT_FALSE(h[0].post_metrics);
}

TEST_F(VersionStoreTest, SealedRollbackTextsOpenOnlyWithTheirKey) {
    auto keyed = VersionStore::with_crypto(db, key_of(7));
    const auto now = core::now_utc();
    ASSERT_TRUE(keyed.record_version(version("sealed", "alice", now, now + 24h, "# Previous soul\nline\n")));
    // Read past the store, since get_history would open the text and hide what is on disk.
    EXPECT_NE(raw_rollback("sealed"), "# Previous soul\nline\n") << "never stored in the clear";
    EXPECT_EQ(keyed.get_history("alice", 1).at(0).rollback_diff, "# Previous soul\nline\n");

    // Neither a store without the key nor one with another key may hand the sealed text back
    // as if it were the old SOUL.md.
    for (const auto& other : {VersionStore::with_crypto(db, std::nullopt), VersionStore::with_crypto(db, key_of(8))}) {
        auto v = other.get_history("alice", 1);
        ASSERT_EQ(v.size(), 1u);
        // The flag is what tells a caller not to restore this text. The field itself still holds
        // the sealed form, so anything that writes it back to SOUL.md has to check the flag first.
        EXPECT_TRUE(v[0].rollback_unreadable);
        EXPECT_EQ(v[0].rollback_diff, raw_rollback("sealed"));
    }

    // A plain row written before a key existed reads back unchanged through a keyed store.
    ASSERT_TRUE(VersionStore::with_crypto(db, std::nullopt).record_version(version("plain", "bob", now, now + 24h, "# Plain\n")));
    auto plain = keyed.get_history("bob", 1);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].rollback_diff, "# Plain\n");
    // Having a key does not make a store treat all rows as sealed. A plain text must not be
    // flagged, or older versions could no longer be rolled back.
    EXPECT_FALSE(plain[0].rollback_unreadable);
}

TEST_F(VersionStoreTest, DeferredRetriesAndExperiments) {
    auto store = VersionStore::with_crypto(db, std::nullopt);
    // The quotes, the line break, the non-ASCII character and the empty string are there to test
    // the escaping when the list is stored as JSON and read back.
    const std::vector<TextGradient> gradients = {
        TextGradient::blocking("GVU", "loop", "All attempts \"exhausted\"\nagain", "Consider manual SOUL.md review"),
        TextGradient::advisory("L2-Metrics", "合", "", "s")};
    // A delay of 0.0 hours makes the entry due at once, while the 24.0 below keeps the second one
    // hidden until tomorrow.
    auto due = store.store_deferred("alice", gradients, 0.0, 1);
    ASSERT_TRUE(due);
    auto later = store.store_deferred("alice", gradients, 24.0, 2);
    ASSERT_TRUE(later);
    exec("INSERT INTO deferred_gvu (id, agent_id, gradients_json, retry_after, created_at) VALUES ('bad', 'alice', 'not json', "
         "'2000-01-01T00:00:00+00:00', '2000-01-01T00:00:00+00:00')");

    auto pending = store.get_pending_deferred("alice");
    // The planted row and the first entry are due; the 24-hour one is not.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, "bad") << "oldest first";
    EXPECT_TRUE(pending[0].gradients.empty()) << "an unreadable gradient list is kept, empty";
    EXPECT_EQ(pending[1].id, *due);
    EXPECT_EQ(pending[1].gradients, gradients);
    EXPECT_EQ(pending[1].retry_count, 1u);
    // Seen from 25 hours ahead, the 24-hour delay has passed too, which makes three.
    EXPECT_EQ(store.get_pending_deferred_at("alice", core::now_utc() + 25h).size(), 3u);
    ASSERT_TRUE(store.store_deferred("bob", gradients, 0.0, 0));
    std::vector<std::string> owners;
    for (const auto& d : store.get_all_pending_deferred_at(core::now_utc())) owners.push_back(d.agent_id);
    // Alice has three entries stored, but the one delayed by 24 hours is not due at this time.
    EXPECT_EQ(owners, (std::vector<std::string>{"alice", "alice", "bob"})) << "every agent's due retries, one agent's after another";

    ASSERT_TRUE(store.mark_deferred_completed(*due));
    EXPECT_EQ(store.get_pending_deferred("alice").size(), 1u);
    // Completing one entry leaves the planted row for alice and the one for bob.
    EXPECT_EQ(store.get_all_pending_deferred_at(core::now_utc()).size(), 2u);

    store.record_experiment(ExperimentLogEntry::create("alice", 2, 3, 1500ms, "applied", "d"));
    auto d = core::Db::open(db);
    auto st = d->prepare("SELECT generations_used, duration_secs, outcome FROM gvu_experiment_log");
    // The dereference matters: step succeeds even when there is no row, and the value inside says
    // whether one was found.
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int(0), 2);
    // The 1500 ms duration is stored as fractional seconds, so the half second is not lost.
    EXPECT_DOUBLE_EQ(st->column_double(1), 1.5);
    EXPECT_EQ(st->column_text(2), "applied");
}

TEST(VersionStoreMissingDir, WritesFailReadsAreEmpty) {
    test::TempHome home;
    // Creating the store does not fail on a missing directory; the problem shows up in the calls
    // that follow.
    auto store = VersionStore::with_crypto(home.path() / "no" / "such" / "evolution.db", std::nullopt);
    const auto now = core::now_utc();
    EXPECT_FALSE(store.record_version(version("v", "a", now, now)));
    EXPECT_FALSE(store.store_deferred("a", {}, 1, 0));
    EXPECT_FALSE(store.get_observing_version("a"));
    // Reads give the same result as an empty database, so a caller cannot tell the two apart from
    // the return value.
    EXPECT_TRUE(store.get_expired_observations().empty());
    // Gives the caller no result to check, so the test is that the call returns normally even
    // though nothing can be written.
    store.record_experiment(ExperimentLogEntry::create("a", 0, 0, 0s, "skipped", ""));
}

}  // namespace
}  // namespace vellomar::gateway::gvu
