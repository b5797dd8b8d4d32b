// Metacognition: threshold adaptation, its persisted form and its rebuilding from prediction.db.
#include "gateway/prediction/engine.hpp"
#include "gateway/prediction/metacognition.hpp"

#include "core/sqlite.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

namespace pr = vellomar::gateway::prediction;
using pr::ErrorCategory;

namespace {

// Runs the error thresholds through their adaptation, their JSON file and their recovery from the
// prediction log. Recording a prediction only makes an evaluation due; the caller has to ask
// evaluation_due and then call evaluate_and_adjust, which predict_n does after each record.
// Outcomes are recorded separately and feed the improvement rates. The later tests check that
// persisting and loading lose nothing, that a process killed while persisting leaves a loadable
// file, and that the counters can be rebuilt from the rows in prediction_log.
void predict_n(pr::MetaCognition& m, int n, ErrorCategory c, double e) {
    for (int i = 0; i < n; ++i) {
        m.record_prediction(e, c);
        if (m.evaluation_due()) m.evaluate_and_adjust();
    }
}

}  // namespace

TEST(MetaCognition, Adaptation) {
    pr::MetaCognition fresh;
    predict_n(fresh, 100, ErrorCategory::Moderate, 0.3);
    // The hundredth prediction triggered an evaluation, which set the counter back. With no
    // significant outcomes there is no rate to record and no reason to move the threshold.
    EXPECT_EQ(fresh.predictions_since_last_eval, 0U);
    EXPECT_FALSE(fresh.original_sig_improvement_rate);
    EXPECT_EQ(fresh.thresholds.moderate_upper, 0.5);

    pr::MetaCognition poor;
    // One improvement in five gives the rate 0.2, which is poor enough to move moderate_upper from
    // 0.5 to 0.55.
    for (bool b : {true, false, false, false, false}) poor.record_outcome(ErrorCategory::Significant, b);
    poor.evaluate_and_adjust();
    EXPECT_NEAR(*poor.original_sig_improvement_rate, 0.2, 1e-12);
    EXPECT_NEAR(poor.thresholds.moderate_upper, 0.55, 1e-12);
    EXPECT_EQ(poor.layer_stats["Significant"].total_triggers, 0U);

    pr::MetaCognition capped = poor;
    capped.thresholds.moderate_upper = 0.85;
    // Raised to leave room above 0.85, so that it is the ceiling of moderate_upper that holds and
    // not the order of the two thresholds.
    capped.thresholds.significant_upper = 0.95;
    capped.evaluate_and_adjust();
    EXPECT_EQ(capped.thresholds.moderate_upper, 0.85);

    pr::MetaCognition flood;
    // The drop from 0.9 to 0.3 could otherwise count as a change point and evaluate early, before
    // all 30 critical and 70 moderate predictions are in.
    flood.change_detector.threshold = 1e9;  // only the regular evaluation
    predict_n(flood, 30, ErrorCategory::Critical, 0.9);
    predict_n(flood, 70, ErrorCategory::Moderate, 0.3);
    EXPECT_NEAR(flood.thresholds.significant_upper, 0.75, 1e-12);

    pr::MetaCognition accurate;
    // A run of exactly 200 accurate predictions is not enough. At 201 the threshold goes from 0.2
    // to 0.17 and the run starts again from 0.
    predict_n(accurate, 200, ErrorCategory::Negligible, 0.1);
    accurate.evaluate_and_adjust();
    EXPECT_EQ(accurate.thresholds.negligible_upper, 0.2);
    accurate.record_prediction(0.1, ErrorCategory::Negligible);
    accurate.consecutive_accurate = 201;
    accurate.evaluate_and_adjust();
    EXPECT_NEAR(accurate.thresholds.negligible_upper, 0.17, 1e-12);
    EXPECT_EQ(accurate.consecutive_accurate, 0U);

    pr::MetaCognition disordered;
    // negligible_upper stands above moderate_upper here. The evaluation puts it back below 0.3, at
    // 0.25.
    disordered.thresholds = {0.5, 0.3, 0.9};
    disordered.evaluate_and_adjust();
    EXPECT_NEAR(disordered.thresholds.negligible_upper, 0.25, 1e-12);

    pr::MetaCognition window;
    // Only the first outcome is false. The window holds 50, so the 51st pushes that one out and
    // the front is true.
    for (int i = 0; i < 51; ++i) window.record_outcome(ErrorCategory::Moderate, i != 0);
    EXPECT_EQ(window.layer_stats["Moderate"].recent_outcomes.size(), 50U);
    EXPECT_TRUE(window.layer_stats["Moderate"].recent_outcomes.front());

    // A change point makes the next caller evaluate early, and the evaluation clears it.
    pr::MetaCognition drift;
    drift.change_detector.detected = true;
    EXPECT_TRUE(drift.evaluation_due());
    drift.evaluate_and_adjust();
    EXPECT_FALSE(drift.evaluation_due());
}

TEST(MetaCognition, PersistLoadRoundTrip) {
    vellomar::test::TempHome home;
    pr::MetaCognition m;
    predict_n(m, 7, ErrorCategory::Significant, 0.6);
    m.record_outcome(ErrorCategory::Significant, true);
    // Fills optional values as well, so that the round trip below covers them.
    m.original_sig_improvement_rate = 0.25;
    m.gvu_generation_stats.recent_outcomes.push_back({std::nullopt, 3});
    const auto path = home / "metacognition.json";
    ASSERT_TRUE(m.persist(path));
    const auto text = home.read("metacognition.json");
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_TRUE(text.starts_with("{\n  \"thresholds\": {\n    \"negligible_upper\": 0.2,"));
    // The ordered variant keeps the order of the file, which is what the list of keys checks.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc.items()) keys.push_back(k);
    const std::vector<std::string> want = {
        "thresholds",          "layer_stats",          "evaluation_interval",           "predictions_since_last_eval",
        "total_predictions",   "surprise_deficit",     "consecutive_accurate",          "change_detector",
        "original_sig_improvement_rate", "proactive_threshold", "proactive_sent", "proactive_accepted",
        "proactive_dismissed", "proactive_since_last_cal", "gvu_generation_stats"};
    EXPECT_EQ(keys, want);
    auto back = pr::MetaCognition::load(path);
    ASSERT_TRUE(back);
    // Writing the loaded object again must give the same text, so a field that is saved but not
    // read back would show here.
    EXPECT_EQ(back->to_json_text(), text);

    // Optional keys default; required ones, duplicates and torn text refuse the whole file.
    auto without = nlohmann::json::parse(text);
    without.erase("change_detector");
    auto loaded = pr::MetaCognition::parse(without.dump());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->change_detector.threshold, 4.0);
    without.erase("thresholds");
    EXPECT_FALSE(pr::MetaCognition::parse(without.dump()));
    EXPECT_FALSE(pr::MetaCognition::parse(R"({"thresholds":1,"thresholds":2})"));
    EXPECT_FALSE(pr::MetaCognition::parse(text.substr(0, text.size() / 2)));
    EXPECT_FALSE(pr::MetaCognition::load(home / "missing.json"));
}

// A writer killed in the middle leaves the previous whole file.
TEST(MetaCognition, KilledPersistLeavesReadableFile) {
    vellomar::test::TempHome home;
    const auto path = home / "metacognition.json";
    pr::MetaCognition first;
    ASSERT_TRUE(first.persist(path));
    pr::MetaCognition big;
    // 20,000 entries make the text large, which gives the kill a chance to land while the file is
    // being written.
    for (int i = 0; i < 20000; ++i) big.layer_stats["k" + std::to_string(i)].total_triggers = 1;
    // The kill comes after 0, 2, 4, 6 and 8 ms, to catch the writer at different stages.
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            (void)big.persist(path);
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(round * 2000));
        ::kill(child, SIGKILL);
        // kill does not wait for the process to end. Reaping it first makes sure that nothing is
        // still writing when the file is loaded.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Either the old or the new state may be there, depending on how far the child got; both
        // must load.
        EXPECT_TRUE(pr::MetaCognition::load(path)) << "round " << round;
    }
}

TEST(MetaCognition, RehydratesFromPredictionLog) {
    vellomar::test::TempHome home;
    const auto db_path = home / "prediction.db";
    {
        auto db = vellomar::core::Db::open(db_path);
        ASSERT_TRUE(db);
        // No engine has opened this file, so the test creates the tables itself.
        ASSERT_TRUE(db->exec(pr::PREDICTION_SCHEMA));
        // One transaction for the 250 rows spares a commit for each insert.
        ASSERT_TRUE(db->exec("BEGIN"));
        for (int i = 0; i < 250; ++i) {
            auto st = db->prepare("INSERT INTO prediction_log (agent_id, user_id, composite_error, category, timestamp) "
                                  "VALUES ('a', 'u', 0.1, ?1, 't')");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, i < 200 ? "Negligible" : "Critical").run());
        }
        ASSERT_TRUE(db->exec("COMMIT"));
    }
    pr::MetaCognition loaded;
    // The total is above the number of rows and the counter below it, so the two expectations tell
    // the rules apart: the total stays at 300, while the counter since the last evaluation goes
    // from 3 to 250.
    loaded.total_predictions = 300;
    loaded.predictions_since_last_eval = 3;
    auto n = loaded.rehydrate_from_db(db_path);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 250U);
    EXPECT_EQ(loaded.total_predictions, 300U);
    EXPECT_EQ(loaded.predictions_since_last_eval, 250U);
    EXPECT_EQ(loaded.layer_stats["Negligible"].total_triggers, 200U);
    EXPECT_EQ(loaded.layer_stats["Critical"].total_triggers, 50U);

    // Start-up with nothing persisted: the counters come back and the next prediction evaluates.
    auto started = pr::MetaCognition::start(std::nullopt, db_path);
    EXPECT_EQ(started.total_predictions, 250U);
    EXPECT_EQ(started.predictions_since_last_eval, 250U);
    EXPECT_TRUE(started.evaluation_due());

    // A database that cannot be opened is reported as a failure, which differs from an empty log
    // with 0 rows.
    EXPECT_FALSE(pr::MetaCognition{}.rehydrate_from_db(home / "no" / "such" / "dir.db"));
}
