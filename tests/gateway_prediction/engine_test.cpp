// The user model's statistics and the engine on a temporary home: scoring, the batched saves,
// restart, the bounded cache and the flush at stop.
#include "gateway/prediction/engine.hpp"

#include "core/sqlite.hpp"
#include "core/utf8.hpp"
#include "gateway/learning/conversation.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pr = vellomar::gateway::prediction;
namespace learning = vellomar::gateway::learning;
using vellomar::gateway::learning::ConversationMessage;

namespace {

// Drives the user model and the engine against a SQLite file in a temporary home. Most engine
// tests go through learn, which predicts from the current model, measures a session, scores the
// prediction against it, updates the model and saves it once enough updates have gathered.
// Coroutines are run to their end by run_sync on the calling thread. Rows are counted over a
// separate connection, after wait_for_writes or a finished flush_all, so a count reflects what was
// stored and not what is still queued. A test that opens a second engine on the same home sees
// just what the first one wrote.
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    // The loop has to run before get: this thread is the one that executes the coroutine, so
    // waiting on the future first would block forever. An exception thrown in the coroutine comes
    // out of get.
    io.run();
    return done.get();
}

// Returns the first column of the first row, so it serves both for COUNT(*) and for reading a
// single value such as total_conversations. Each call opens its own connection and sees what has
// been committed.
std::int64_t count_rows(const std::filesystem::path& db_path, const char* sql) {
    auto db = vellomar::core::Db::open(db_path);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    // A failed step and a result without rows both give -1, which no expected count or total
    // equals.
    return row && *row ? st->column_int(0) : -1;
}

// The paths depend on the home alone, so two engines opened with the same home share their files.
// The eviction tests pass a small cap.
pr::EngineOptions options_for(const vellomar::test::TempHome& home, std::size_t cap = pr::DEFAULT_MAX_CACHED_MODELS) {
    pr::EngineOptions o;
    o.db_path = home / "prediction.db";
    o.metacognition_path = home / "metacognition.json";
    o.max_cached_models = cap;
    return o;
}

// One learning pass as the reply task runs it, without the parts that belong to other stores.
learning::PredictionError learn(pr::Engine& engine, const std::string& user, const std::string& agent,
                                const std::vector<ConversationMessage>& messages) {
    // The prediction is taken before the update below, so the model is scored on what it knew
    // before this session. For a user not seen yet the view is empty, and predict_from takes that
    // too.
    auto prediction = learning::predict_from(engine.user_model(user, agent));
    auto metrics = engine.extract_metrics("s-" + user, agent, user, messages);
    // An empty session passes an empty text, since back() on an empty vector is undefined. The
    // string made by the conditional lives to the end of the full expression, and run_sync
    // finishes the coroutine within it.
    auto scored = run_sync(engine.calculate_error(prediction, metrics, messages.empty() ? "" : messages.back().content));
    engine.update_user_model(user, agent, metrics, scored.embedding);
    // The count includes the update just made: four passes leave user_models empty and the fifth
    // writes the row. The count is reset before the save, so a failed save does not bring the next
    // attempt forward.
    if (engine.count_update(user, agent) >= learning::USER_MODEL_SAVE_EVERY) {
        engine.reset_update_count(user, agent);
        run_sync(engine.save_model(user, agent));
    }
    return scored.error;
}

std::vector<ConversationMessage> session(std::initializer_list<std::pair<const char*, const char*>> msgs) {
    std::vector<ConversationMessage> out;
    for (auto [r, c] : msgs) out.push_back({r, c, 0, ""});
    return out;
}

}  // namespace

TEST(UserModel, StatisticsTopicsAndVocabulary) {
    auto m = pr::UserModel::create("u", "a");
    EXPECT_EQ(m.confidence(), 0.0);
    EXPECT_EQ(m.language_preference.primary_language, "unknown");
    pr::ConversationMetrics t;
    t.avg_response_length = 120;
    t.user_text = "aaa";
    // Whole days plus 13 h 59 min: the sample belongs to hour 13, so minutes are cut off and not
    // rounded up to 14.
    t.timestamp = vellomar::core::Timestamp{} + std::chrono::hours(24 * 365 + 13) + std::chrono::minutes(59);
    m.update_from_metrics(t);
    t.avg_response_length = 80;
    t.user_text = "abc";
    m.update_from_metrics(t);
    EXPECT_EQ(m.preferred_response_length.count, 2U);
    EXPECT_EQ(m.preferred_response_length.mean, 100.0);
    // m2 is the running sum of squared deviations. After 120 the mean is 120 and m2 is 0; then 80
    // is 40 below that mean and 20 below the new mean of 100, which adds 40 * 20 = 800.
    EXPECT_EQ(m.preferred_response_length.m2, 800.0);
    EXPECT_EQ(m.active_hours[13], 2.0);
    EXPECT_EQ(m.vocabulary.size(), 3U);  // aa, ab, bc
    // Metrics without a follow-up still add a sample of zero, so the count rises while the mean
    // stays at 0.
    EXPECT_EQ(m.follow_up_rate.count, 2U);
    EXPECT_EQ(m.follow_up_rate.mean, 0.0);

    // Writing to the map directly goes round the trimming. The next update then has 205 topics to
    // deal with and must cut them to MAX_TOPICS.
    for (int i = 0; i < 200; ++i) m.topic_distribution["t" + std::to_string(i)] = 2.0;
    t.topics = {"n1", "n2", "n3", "n4", "n5"};
    m.update_from_metrics(t);
    EXPECT_EQ(m.topic_distribution.size(), pr::MAX_TOPICS);

    pr::ConversationMetrics big;
    std::u32string text;
    // Consecutive code points never repeat, so each neighbouring pair is a new bigram.
    for (char32_t c = 0x4E00; c < 0x4E00 + 10'002; ++c) text += c;  // 10,001 distinct bigrams
    std::string utf8;
    for (char32_t c : text) vellomar::core::utf8::append(utf8, c);
    big.user_text = utf8;
    auto fresh = pr::UserModel::create("u", "a");
    fresh.update_from_metrics(big);
    EXPECT_EQ(fresh.vocabulary.size(), pr::MAX_VOCABULARY);
    // The text's first bigram is gone, so a full vocabulary gives up its early entries in favour
    // of later ones.
    EXPECT_FALSE(fresh.vocabulary.contains("\u4E00\u4E01"));

    // Three updates came before these 22. At 25 the confidence is 0.5, which is 25 / 50.
    for (int i = 0; i < 22; ++i) m.update_from_metrics(t);
    EXPECT_EQ(m.confidence(), 0.5);

    // The ordered variant keeps the keys as they stand in the text; a plain json object would sort
    // them and make the check on the first key meaningless.
    const auto json = nlohmann::ordered_json::parse(m.to_json_text());
    EXPECT_TRUE(json["last_updated"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(json.begin().key(), "user_id");
    auto back = pr::UserModel::from_json_text(m.to_json_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->topic_distribution, m.topic_distribution);
    // The vocabulary is left out of the stored text, so a reloaded model starts with none.
    EXPECT_TRUE(back->vocabulary.empty());
    auto stored = json;
    // A missing proactive_receptivity falls back to 0.5, while a missing active_hours refuses the
    // whole text. The second text lacks both keys, but the first parse has shown that the former
    // alone does no harm.
    stored.erase("proactive_receptivity");
    EXPECT_EQ(pr::UserModel::from_json_text(stored.dump())->proactive_receptivity, 0.5);
    stored.erase("active_hours");
    EXPECT_FALSE(pr::UserModel::from_json_text(stored.dump()));
}

TEST(UserModel, ASaveWritesEveryStoredFieldWithoutTheMemoryOnesAlong) {
    // The fields get values of their own, so that one forgotten by stored_part shows up as a
    // difference between the two texts.
    auto m = pr::UserModel::create("u", "a");
    pr::ConversationMetrics t;
    t.avg_response_length = 42;
    t.correction_count = 1;
    t.follow_up_count = 2;
    t.user_message_count = 3;
    t.assistant_message_count = 4;
    t.topics = {"deploy", "rust"};
    t.language = "en";
    t.user_text = "how do I deploy?";
    m.update_from_metrics(t);
    // Together with user_text above, this gives the model the memory-only data that the part must
    // come without.
    m.update_embedding({0.5F, 0.25F}, 10);
    m.avg_satisfaction.add(0.8);
    m.predicted_next_topic = "rust";
    m.predicted_return_hours = 3.5F;
    m.proactive_receptivity = 0.75;
    m.proactive_accepted = 2;
    m.proactive_dismissed = 1;
    const auto part = m.stored_part();
    // Equal texts mean that the part can be saved in place of the model without losing a stored
    // field.
    EXPECT_EQ(part.to_json_text(), m.to_json_text());
    EXPECT_TRUE(part.vocabulary.empty());
    EXPECT_TRUE(part.embedding_history.empty());
}

TEST(Engine, ScoresTheWorkedExample) {
    vellomar::test::TempHome home;
    auto engine = pr::Engine::open(options_for(home));
    pr::ConversationMetrics m;
    m.user_id = "u";
    m.agent_id = "a";
    m.feedback_signals["ExplicitCorrection"] = 1;
    m.feedback_score = 1.0;
    m.correction_count = 1;
    m.follow_up_count = 2;
    m.topics = {"cat"};
    learning::Prediction p;
    p.expected_topic = "dog";  // shares no character with "cat": surprise 0.7
    auto e = run_sync(engine->calculate_error(p, m, "")).error;
    EXPECT_NEAR(e.delta_satisfaction, 0.4, 1e-12);
    EXPECT_TRUE(e.unexpected_correction);
    // 0.18 + 0.035 + 0.25 = 0.465, which lies between the default cuts 0.2 and 0.5 and is
    // therefore Moderate.
    EXPECT_NEAR(e.composite_error, 0.45 * 0.4 + 0.05 * 0.7 + 0.25, 1e-12);
    EXPECT_EQ(e.category, learning::ErrorCategory::Moderate);
    // Without an expected topic there is nothing to be surprised about. With one, a session that
    // shows no topics scores the same 0.7 as a topic that shares nothing.
    EXPECT_EQ(pr::keyword_topic_surprise(std::nullopt, {"x"}), 0.0);
    EXPECT_EQ(pr::keyword_topic_surprise("x", {}), 0.7);
    // A single character forms no bigram, so the novelty is 0 and not a division by zero. The one
    // bigram of "ab" is unknown to an empty vocabulary, hence 1.0.
    EXPECT_EQ(pr::compute_vocabulary_novelty("a", {}), 0.0);
    EXPECT_EQ(pr::compute_vocabulary_novelty("ab", {}), 1.0);
}

TEST(Engine, FiveRepliesSaveTheModelAndSurviveARestart) {
    vellomar::test::TempHome home;
    const auto db = home / "prediction.db";
    auto talk = session({{"user", "how do I deploy the service?"}, {"assistant", "Run the deploy script."}});
    std::optional<learning::UserModelView> before;
    {
        // The inner scope destroys this engine before the next one opens the same files, so the
        // restarted engine has no memory to lean on.
        auto engine = pr::Engine::open(options_for(home));
        for (int i = 0; i < 4; ++i) (void)learn(*engine, "u", "a", talk);
        // Without this wait a count of zero could simply mean that a write was still under way.
        engine->wait_for_writes();
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM user_models"), 0);
        (void)learn(*engine, "u", "a", talk);
        engine->wait_for_writes();
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM user_models"), 1);
        // The log gets a row on each pass, unlike the model, whose saves are batched.
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM prediction_log"), 5);
        EXPECT_EQ(engine->category_window("a").size(), 5U);
        before = engine->user_model("u", "a");
        // A sixth turn lives in memory only until the flush at stop.
        (void)learn(*engine, "u", "a", talk);
        run_sync(engine->flush_all());
        run_sync(engine->persist_metacognition(home / "metacognition.json"));
        EXPECT_EQ(count_rows(db, "SELECT total_conversations FROM user_models"), 6);
    }
    auto again = pr::Engine::open(options_for(home));
    auto view = again->user_model("u", "a");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->top_topic, before->top_topic);
    // 6 of 50, not 5: the sixth update reached the disk through the flush.
    EXPECT_NEAR(view->confidence, 6.0 / 50.0, 1e-12);
    EXPECT_EQ(again->total_predictions(), 6U);
}

TEST(Engine, TheFlushAtStopWritesTheModelsThatChangedSinceTheirSave) {
    vellomar::test::TempHome home;
    const auto db = home / "prediction.db";
    auto talk = session({{"user", "how do I deploy the service?"}, {"assistant", "Run the deploy script."}});
    auto engine = pr::Engine::open(options_for(home));
    // Five passes for each user reach the save interval, so both have a row and no unsaved change
    // when the marks are set.
    for (int i = 0; i < 5; ++i) {
        (void)learn(*engine, "changed", "a", talk);
        (void)learn(*engine, "saved", "a", talk);
    }
    engine->wait_for_writes();
    // Marks the saved rows, so that a rewrite shows.
    ASSERT_TRUE(vellomar::core::Db::open(db)->exec("UPDATE user_models SET last_updated = 'mark'"));
    (void)learn(*engine, "changed", "a", talk);
    run_sync(engine->flush_all());
    // The extra pass is one update after the save, too few for another, so a row without the mark
    // can only come from the flush. If the row still had it, the query would find nothing and give
    // -1.
    EXPECT_EQ(count_rows(db, "SELECT total_conversations FROM user_models WHERE user_id = 'changed' AND last_updated != 'mark'"), 6);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM user_models WHERE user_id = 'saved' AND last_updated = 'mark'"), 1);
    // Nothing changed since that flush: a second one writes nothing.
    ASSERT_TRUE(vellomar::core::Db::open(db)->exec("UPDATE user_models SET last_updated = 'mark'"));
    run_sync(engine->flush_all());
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM user_models WHERE last_updated = 'mark'"), 2);
}

TEST(Engine, TheFlushAtStopWritesAModelWhoseSaveFailed) {
    vellomar::test::TempHome home;
    const auto db = home / "prediction.db";
    auto talk = session({{"user", "how do I deploy the service?"}, {"assistant", "Run the deploy script."}});
    auto engine = pr::Engine::open(options_for(home));
    // The trigger belongs to the database and not to this connection, so it also stops the
    // engine's own inserts.
    ASSERT_TRUE(vellomar::core::Db::open(db)->exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON user_models BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    for (int i = 0; i < 5; ++i) (void)learn(*engine, "u", "a", talk);
    engine->wait_for_writes();
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM user_models"), 0);
    ASSERT_TRUE(vellomar::core::Db::open(db)->exec("DROP TRIGGER refuse"));
    // learn has already reset the update count, so the flush cannot go by that count. The engine
    // has to remember by other means that the model is still unsaved.
    run_sync(engine->flush_all());
    EXPECT_EQ(count_rows(db, "SELECT total_conversations FROM user_models WHERE user_id = 'u'"), 5);
}

TEST(Engine, EvictedModelsComeBackWithTheSamePrediction) {
    vellomar::test::TempHome home;
    auto engine = pr::Engine::open(options_for(home, 2));
    auto talk = session({{"user", "tell me about rust lifetimes"}, {"assistant", "They bound borrows."}});
    // Three passes stay below the save interval, so learn itself does not store this model before
    // it is evicted.
    for (int i = 0; i < 3; ++i) (void)learn(*engine, "first", "a", talk);
    const auto first = learning::predict_from(engine->user_model("first", "a"));
    (void)learn(*engine, "second", "a", talk);
    (void)learn(*engine, "third", "a", talk);
    EXPECT_EQ(engine->cached_models(), 2U);
    // cached_model looks in memory only, whereas user_model below brings the evicted model back.
    EXPECT_FALSE(engine->cached_model("first", "a"));
    // No wait comes before this, so the reload must give the right model even if the write from
    // its eviction is still pending.
    const auto reloaded = learning::predict_from(engine->user_model("first", "a"));
    EXPECT_EQ(reloaded.expected_topic, first.expected_topic);
    EXPECT_EQ(reloaded.confidence, first.confidence);
    EXPECT_EQ(reloaded.expected_follow_up_rate, first.expected_follow_up_rate);
    EXPECT_EQ(reloaded.expected_satisfaction, first.expected_satisfaction);
    engine->wait_for_writes();
    // Bringing the first model back must not lift the cache above its cap.
    EXPECT_EQ(engine->cached_models(), 2U);
}

TEST(Engine, WithoutADatabaseTheCapStillBoundsTheModelsKept) {
    vellomar::test::TempHome home;
    auto options = options_for(home, 2);
    options.db_path = home.path();  // a directory: the engine works from memory
    auto engine = pr::Engine::open(std::move(options));
    auto talk = session({{"user", "tell me about rust lifetimes"}, {"assistant", "They bound borrows."}});
    for (const char* user : {"first", "second", "third"}) (void)learn(*engine, user, "a", talk);
    EXPECT_EQ(engine->cached_models(), 2U);
    // With no database to reload from, an evicted model is lost. The cap wins over keeping it.
    EXPECT_FALSE(engine->user_model("first", "a"));
    EXPECT_TRUE(engine->user_model("third", "a"));
}

TEST(Engine, AnEventWithoutAPredictionErrorStoresNullNotZero) {
    vellomar::test::TempHome home;
    const auto db = home / "prediction.db";
    auto engine = pr::Engine::open(options_for(home));
    engine->log_evolution_event("silence_breaker", "a", std::nullopt, std::nullopt, std::string("quiet for 13.0h"));
    engine->log_evolution_event("prediction_error", "a", 0.25, "Moderate", std::nullopt);
    engine->wait_for_writes();
    // IS NULL tells a missing error apart from a stored 0, which would read as a perfect
    // prediction.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM evolution_events WHERE event_type = 'silence_breaker' "
                             "AND composite_error IS NULL AND error_category IS NULL AND trigger_context = 'quiet for 13.0h'"),
              1);
    // 0.25 has an exact binary form, so comparing it with = in SQL is reliable.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM evolution_events WHERE event_type = 'prediction_error' "
                             "AND composite_error = 0.25 AND error_category = 'Moderate'"),
              1);
}
