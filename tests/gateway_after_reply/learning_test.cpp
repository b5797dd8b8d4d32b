// The after-reply learning pass against doubles of the engines it drives: what it asks of each,
// in which order, and under which conditions.
#include "gateway_model/fixture.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "gateway/channel_reply/task_learning.hpp"
#include "gateway/chat/session.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/wiki/feedback.hpp"
#include "support/log_level.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace {

using namespace vellomar;
namespace ln = vellomar::gateway::channel_reply::learning_task;
using gateway::chat::SessionManager;
using gateway::chat::SessionMessage;

// Answers from fields a test sets beforehand and notes what the pass asked for. `calls` keeps one
// list across several methods, so tests can check their order and not just their number; methods
// whose use shows elsewhere leave no entry in it.
struct FakeEngine : ln::PredictionEngine {
    std::optional<ln::UserModelView> model;
    ln::PredictionError error{.composite_error = 0.5, .category = ln::ErrorCategory::Moderate};
    std::optional<ln::ConversationOutcome> outcome;
    // With no action the pass ends without an episodic note or an evolution run, so tests of the
    // other steps need not switch those off.
    ln::EvolutionAction action = ln::NoAction{};
    std::vector<ln::ErrorCategory> window;
    // Not a multiple of twenty, which keeps the periodic skill scans out of tests that do not set
    // it.
    std::uint64_t predictions = 1;
    std::map<std::string, std::uint32_t> counts;
    std::vector<std::string> calls;
    std::optional<ln::Prediction> seen_prediction;
    std::size_t seen_messages = 0;
    std::vector<std::pair<ln::ErrorCategory, bool>> recorded;
    std::vector<std::string> evolution_events;

    std::optional<ln::UserModelView> user_model(std::string_view, std::string_view) override { return model; }
    ln::ConversationMetrics extract_metrics(std::string_view s, std::string_view a, std::string_view u,
                                            const std::vector<SessionMessage>& m) override {
        // The size of the history the pass loaded from the session store, which lets a test check
        // that the stored messages arrived.
        seen_messages = m.size();
        return {.session_id = std::string(s), .user_id = std::string(u), .agent_id = std::string(a),
                .message_count = static_cast<std::uint32_t>(m.size())};
    }
    boost::asio::awaitable<ln::ScoredTurn> calculate_error(const ln::Prediction& p, const ln::ConversationMetrics&,
                                                           const std::string&) override {
        seen_prediction = p;
        co_return ln::ScoredTurn{error, std::nullopt};
    }
    void log_evolution_event(std::string_view type, std::string_view, std::optional<double>,
                             std::optional<std::string_view> category, std::optional<std::string> context) override {
        // A missing category or context is written as `-`, so an expected string can tell an
        // absent value from an empty one.
        evolution_events.push_back(fmt::format("{}|{}|{}", type, category.value_or("-"), context.value_or("-")));
    }
    void update_user_model(std::string_view, std::string_view, const ln::ConversationMetrics&,
                           const std::optional<std::vector<float>>&) override {
        calls.push_back("update");
    }
    std::uint32_t count_update(std::string_view u, std::string_view a) override {
        // A pair seen for the first time starts at zero through `operator[]`, so its first update
        // returns 1. User and agent form the key together.
        return ++counts[fmt::format("{}/{}", u, a)];
    }
    // After this the next update returns 1 again, which puts the second save at the tenth update
    // and not at the sixth.
    void reset_update_count(std::string_view u, std::string_view a) override { counts[fmt::format("{}/{}", u, a)] = 0; }
    boost::asio::awaitable<void> save_model(const std::string&, const std::string&) override {
        calls.push_back("save");
        co_return;
    }
    std::optional<ln::ConversationOutcome> extract_outcome(std::string_view, std::string_view,
                                                           const std::vector<SessionMessage>&) override {
        calls.push_back("outcome");
        return outcome;
    }
    // Changes the caller's error in place, 0.5 to 0.6 with the default, so steps that use the
    // error afterwards see the raised value.
    void apply_outcome(ln::PredictionError& e, const ln::ConversationOutcome&) override { e.composite_error += 0.1; }
    std::uint64_t total_predictions() override { return predictions; }
    ln::MetaCognitionSnapshot metacognition() override { return {predictions}; }
    void record_outcome(ln::ErrorCategory c, bool effective) override { recorded.emplace_back(c, effective); }
    std::vector<ln::ErrorCategory> category_window(std::string_view) override { return window; }
    ln::EvolutionAction route(const ln::PredictionError&, std::uint32_t run) override {
        calls.push_back(fmt::format("route {}", run));
        return action;
    }
};

// The same pattern for the skill side: return values are set by the test and the calls are listed
// in order. `record_gap` and the plain queries leave no entry, so they are absent from the
// expected sequences.
struct FakeSkills : ln::SkillLifecycle {
    std::optional<ln::ErrorDiagnosis> diagnosis;
    std::optional<std::string> evict;
    std::optional<ln::SynthesisTrigger> trigger;
    std::set<std::string> active;
    std::map<std::string, ln::TrialOutcome> trials;
    std::vector<std::string> calls;

    std::optional<ln::ErrorDiagnosis> diagnose(
        const ln::PredictionError&, const std::vector<gateway::skill_lifecycle::CompressedSkill>& s) override {
        calls.push_back(fmt::format("diagnose {}", s.size()));
        return diagnosis;
    }
    std::optional<std::string> activate(std::string_view, std::string_view skill, double) override {
        calls.push_back(fmt::format("activate {}", skill));
        // The name returned is the skill that had to make room for the new one; without a value,
        // nothing was pushed out.
        return evict;
    }
    void inject_skill_gap(const ln::SkillGap& g, const std::filesystem::path&, std::string_view) override {
        calls.push_back("inject " + g.topic);
    }
    std::optional<ln::SynthesisTrigger> record_gap(std::string_view, const ln::SkillGap&, double) override {
        return trigger;
    }
    void mark_pending(std::string_view, std::string_view topic) override {
        calls.push_back(fmt::format("pending {}", topic));
    }
    void record_conversation(std::string_view, double) override { calls.push_back("conversation"); }
    std::set<std::string> active_skills(std::string_view) override { return active; }
    void record_lift(std::string_view, std::string_view skill, bool is_active, double) override {
        calls.push_back(fmt::format("lift {} {}", skill, is_active ? "with" : "without"));
    }
    std::vector<std::string> evaluate_all(std::string_view) override {
        calls.push_back("evaluate_all");
        // Returned on each call, so an audit event about `stale` shows that the periodic
        // evaluation ran.
        return {"stale"};
    }
    std::vector<ln::DistillationCandidate> scan_for_distillation(std::string_view) override {
        return {{"good", 0.9, 0.25}};
    }
    std::vector<ln::GraduationCandidate> check_graduation(std::string_view) override { return {{"good", 0.25}}; }
    // One name for each kind of trial outcome, plus `gone`, for which no test sets an outcome.
    std::vector<std::string> sandbox_names(std::string_view) override { return {"g", "d", "c", "gone"}; }
    std::optional<ln::TrialOutcome> evaluate_trial(std::string_view, std::string_view skill) override {
        auto it = trials.find(std::string(skill));
        // No value means the trial has no verdict, and the pass must then leave that skill alone.
        return it == trials.end() ? std::nullopt : std::optional(it->second);
    }
    void graduate(std::string_view, std::string_view s) override { calls.push_back(fmt::format("graduate {}", s)); }
    void discard(std::string_view, std::string_view s) override { calls.push_back(fmt::format("discard {}", s)); }
    void extend_trial(std::string_view, std::string_view s, std::uint32_t n) override {
        calls.push_back(fmt::format("extend {} {}", s, n));
    }
    void tick_agent(std::string_view) override { calls.push_back("tick"); }
};

// Turns each audit call into one line of text. nlohmann's default object keeps its keys sorted, so
// the dumped metadata compares equal whatever order the fields were added in.
struct FakeAudit : ln::LearningAudit {
    std::vector<std::string> events;
    void skill_activate(std::string_view, std::string_view skill, std::string_view trigger) override {
        events.push_back(fmt::format("activate {} {}", skill, trigger));
    }
    void skill_deactivate(std::string_view, std::string_view skill, std::string_view trigger,
                          const nlohmann::json& m) override {
        events.push_back(fmt::format("deactivate {} {} {}", skill, trigger, m.dump()));
    }
    void gvu_generation(std::string_view, bool success, std::string_view trigger, const nlohmann::json& m) override {
        events.push_back(fmt::format("gvu {} {} {}", success ? "success" : "failure", trigger, m.dump()));
    }
};

// Keeps the recorded entries and hands all of them back for a query, ignoring agent and limit, so
// a test can compare what a run was given with what was recorded.
struct FakeNotebook : ln::MistakeLog {
    std::vector<ln::MistakeEntry> entries;
    Result<void> record(const ln::MistakeEntry& e) override {
        entries.push_back(e);
        return {};
    }
    Result<void> record_hallucination(std::string_view, std::string_view, std::string_view, std::string_view,
                                      std::string_view) override {
        // Accepted without an entry, so the size of `entries` counts `record` calls alone.
        return {};
    }
    Result<std::vector<ln::MistakeEntry>> query_by_agent(std::string_view, std::size_t) override { return entries; }
};

struct FakeTrust : ln::TrustFeedback {
    std::vector<std::string> turns;
    void on_prediction_error(std::string_view turn, std::string_view, double) override { turns.emplace_back(turn); }
};

// Stands in for the evolution loop but does use the model callback it is given, so the path from
// the pass to the `claude` child is exercised as well.
struct FakeGvu : ln::SoulEvolution {
    ln::GvuOutcome outcome = ln::GvuApplied{"v7"};
    std::optional<ln::GvuRunInput> seen;
    // Two layers: an empty optional means the loop was not run, and an error inside it means the
    // model call failed.
    std::optional<std::expected<std::string, std::string>> model_answer;
    boost::asio::awaitable<ln::GvuOutcome> run_with_context_and_retry(const ln::GvuRunInput& input) override {
        model_answer = co_await input.call_model("improve");
        // Copied so that a test can look at the input after the pass has ended; an empty `seen`
        // means no run took place.
        seen = input;
        co_return outcome;
    }
};

// Fires the first rule line it is given. `idle` stays empty until `evaluate` is called, so it also
// shows whether the rules were reached at all.
struct FakeRules : ln::ProactiveRules {
    std::optional<float> idle;
    bool has_rules(const std::vector<std::string>& lines) override { return !lines.empty(); }
    std::vector<ln::FiredRule> evaluate(const std::vector<std::string>& lines, float idle_hours) override {
        idle = idle_hours;
        return {{lines.front(), "check in with the user"}};
    }
};

// Sets up one session and one instance of each double, shared by pointer with the input, so a test
// can script a double before the pass and read it afterwards. The same doubles serve each
// `learn()` in a test, so what they noted adds up until it is cleared.
class Learning : public test::ReplyFixture {
protected:
    Learning() {
        sessions = SessionManager::open(home / "sessions.db").value();
        EXPECT_TRUE(sessions->get_or_create("web:1", "ops"));
        stream(result("model says"));
    }
    // Alternates roles starting with the user: four messages are two full exchanges. They add to
    // what the session already holds.
    void messages(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(sessions->append_message("web:1", i % 2 ? "assistant" : "user", "m", 1));
    }
    // Builds a complete input each time, which a test may then alter for one pass. `trust` and
    // `memory_engines` are not set here; the tests that need them add them.
    ln::AfterReplyLearningInput input() {
        ln::AfterReplyLearningInput in;
        in.turn_id = "web:1#t1";
        in.citations = citations;
        in.user_id = "u";
        in.agent_id = "ops";
        in.user_text = "please fix it";
        in.session_id = "web:1";
        in.reply_text = "done";
        in.home_dir = home.path();
        in.agent_dir = home / "agents/ops";
        in.prediction_engine = engine;
        in.session_manager = sessions;
        // Two skills, so that a diagnosis naming one of them still leaves another to compare it
        // with.
        in.turn_skills = {gateway::skill_lifecycle::CompressedSkill::compress("git", "use git"),
                          gateway::skill_lifecycle::CompressedSkill::compress("sql", "use sql")};
        in.skills = skills;
        in.audit = audit;
        in.mistakes = notebook;
        in.gvu_loop = gvu;
        in.proactive_rules = rules;
        in.run_options = options;
        return in;
    }
    // Returns after the coroutine has ended, so effects on the doubles and on disk can be checked
    // at once.
    void learn(ln::AfterReplyLearningInput in) { rt.block_on(ln::run_after_reply_learning(std::move(in))); }
    void learn() { learn(input()); }

    test::InfoLogs info;
    std::shared_ptr<memory::wiki::CitationTracker> citations = memory::wiki::CitationTracker::for_turns();
    std::shared_ptr<SessionManager> sessions;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();
    std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>();
    std::shared_ptr<FakeNotebook> notebook = std::make_shared<FakeNotebook>();
    std::shared_ptr<FakeGvu> gvu = std::make_shared<FakeGvu>();
    std::shared_ptr<FakeRules> rules = std::make_shared<FakeRules>();
};

TEST(LearningPrediction, DefaultsClampsAndSignificantRuns) {
    const auto fresh = ln::predict_from(std::nullopt);
    EXPECT_EQ(fresh.expected_satisfaction, 0.7);
    EXPECT_EQ(fresh.expected_follow_up_rate, 0.3);
    EXPECT_EQ(fresh.confidence, 0.0);
    // A model without a satisfaction sample keeps the default of 0.7, while its other fields are
    // used: the follow-up rate of 1.5 is clamped to 1.0.
    const auto unsampled = ln::predict_from(ln::UserModelView{std::nullopt, 1.5, "go", 0.4});
    EXPECT_EQ(unsampled.expected_satisfaction, 0.7);
    EXPECT_EQ(unsampled.expected_follow_up_rate, 1.0);
    EXPECT_EQ(unsampled.expected_topic, "go");
    // The lower bound: -0.2 becomes 0.0 and does not fall back to the default.
    EXPECT_EQ(ln::predict_from(ln::UserModelView{-0.2, 0.1, std::nullopt, 0.9}).expected_satisfaction, 0.0);

    using C = ln::ErrorCategory;
    // Counts Significant and Critical entries back from the end of the window. The first window
    // gives 2, stopping at Moderate; in the second the last entry is Negligible, so the earlier
    // Significant does not count and the result is 0.
    const std::pair<std::vector<C>, std::uint32_t> runs[] = {{{}, 0},
                                                             {{C::Moderate, C::Significant, C::Critical}, 2},
                                                             {{C::Significant, C::Negligible}, 0},
                                                             {{C::Critical}, 1}};
    for (const auto& [window, want] : runs) EXPECT_EQ(ln::significant_run(window), want);
}

TEST_F(Learning, EveryFifthUpdateSavesTheUserModel) {
    for (int i = 0; i < 10; ++i) learn();
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "update"), 10);
    // Holds the number of updates seen at each save, so the check covers when the saves happened
    // as well as how many there were.
    std::vector<std::size_t> saves;
    std::size_t updates = 0;
    for (const auto& c : engine->calls) {
        if (c == "update") ++updates;
        if (c == "save") saves.push_back(updates);
    }
    EXPECT_EQ(saves, (std::vector<std::size_t>{5, 10}));
    // No user model is set in the double, so the prediction it receives carries the default.
    EXPECT_EQ(engine->seen_prediction->expected_satisfaction, 0.7);
    EXPECT_EQ(engine->evolution_events.front(), "prediction_error|Moderate|-");
}

TEST_F(Learning, OutcomeNeedsFourMessagesAndDecidesTheMistake) {
    struct Case {
        int messages;
        std::optional<ln::ConversationOutcome> outcome;
        // Empty when the case must leave the notebook untouched.
        std::optional<std::pair<std::string, std::string>> mistake;  // category, what went wrong
    };
    using T = ln::OutcomeTaskType;
    const auto outcome = [](T type, bool dissatisfied, bool completed, std::uint32_t corrections) {
        ln::ConversationOutcome o;
        o.task_type = type;
        o.satisfaction = dissatisfied ? ln::Satisfaction::Dissatisfied : ln::Satisfaction::Neutral;
        // `completed` gives Unknown, not a success, so the cases also show that an unknown
        // completion is not taken for a failure.
        o.completion = completed ? ln::Completion::Unknown : ln::Completion::Failed;
        o.corrected_messages = corrections;
        return o;
    };
    // The first case has every reason for a mistake, but three messages are too few for the
    // outcome to be asked for. One correction is tolerated and two count as a task not completed,
    // even with completion unknown. The task type then picks the category: chat is behavioral, a
    // question factual, coding a capability.
    const Case cases[] = {
        {3, outcome(T::Chat, true, false, 5), std::nullopt},
        {4, outcome(T::Chat, false, true, 1), std::nullopt},
        {4, outcome(T::Chat, false, true, 2), std::pair{"behavioral", "Task not completed"}},
        {4, outcome(T::Question, true, true, 0), std::pair{"factual", "User expressed dissatisfaction"}},
        {4, outcome(T::Coding, false, false, 0), std::pair{"capability", "Task not completed"}},
    };
    int stored = 0;
    for (const auto& c : cases) {
        // The session is made again for each case, since messages left from the one before would
        // push the count past the limit of four.
        ASSERT_TRUE(sessions->delete_session("web:1"));
        ASSERT_TRUE(sessions->get_or_create("web:1", "ops"));
        messages(c.messages);
        engine->outcome = c.outcome;
        engine->calls.clear();
        notebook->entries.clear();
        learn();
        EXPECT_EQ(engine->seen_messages, static_cast<std::size_t>(c.messages));
        EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "outcome"), c.messages >= 4 ? 1 : 0);
        // `stored` is the index of the case and is printed on failure to tell the rows apart.
        ASSERT_EQ(notebook->entries.size(), c.mistake ? 1u : 0u) << stored;
        if (c.mistake) {
            EXPECT_EQ(to_string(notebook->entries[0].category), c.mistake->first);
            EXPECT_EQ(notebook->entries[0].what_went_wrong, c.mistake->second);
            EXPECT_EQ(notebook->entries[0].input_summary, "please fix it");
        }
        ++stored;
    }
    // Without a notebook the step is skipped quietly.
    auto in = input();
    // The last case's failed outcome and its four messages are still in place, so the pass does
    // get as far as wanting to record a mistake.
    in.mistakes = nullptr;
    learn(std::move(in));
}

TEST_F(Learning, CitationsGoToTrustFeedbackOrAreDrainedOnce) {
    auto tracker = citations;
    // The citation carries the turn id that `input()` uses, and the pass finds it by that id.
    auto cite = [&] { tracker->record_many({memory::wiki::WikiCitation{"p.md", "ops", "web:1#t1"}}); };
    cite();
    learn();
    // The pass had no trust feedback to hand the citation to, yet it must have taken it out, or
    // the tracker would keep it after the turn.
    EXPECT_TRUE(tracker->drain("web:1#t1").empty());

    auto trust = std::make_shared<FakeTrust>();
    auto in = input();
    in.trust = trust;
    learn(std::move(in));
    // Nothing was cited for this second pass, so the feedback is told of the turn's error whether
    // or not there are citations.
    EXPECT_EQ(trust->turns, std::vector<std::string>{"web:1#t1"});
}

TEST_F(Learning, SkillsFromTheTurnGetActivationsGapsAndLift) {
    // One below a multiple of twenty, so the periodic scans add nothing to the expected sequence.
    engine->predictions = 19;
    // The diagnosis names one skill of the turn to activate and one gap. The gap's last field is
    // the topic, which the expected calls carry.
    skills->diagnosis = ln::ErrorDiagnosis{{"git"}, ln::SkillGap{"deploy-helper", "d", {"e"}, "deploys"}};
    skills->evict = "old";
    skills->trigger = ln::SynthesisTrigger{"ops", "deploys", {"e"}, 0.6, 3};
    // One active skill was part of the turn and one was not. Lift is recorded for the turn's
    // skills alone: `git` as active, `sql` as the comparison without, and nothing for the third
    // name.
    skills->active = {"git", "not-in-the-turn"};
    learn();
    EXPECT_EQ(skills->calls,
              (std::vector<std::string>{"diagnose 2", "activate git", "inject deploys", "pending deploys",
                                        "conversation", "lift git with", "lift sql without"}));
    // The eviction is audited before the activation that caused it, although the engine reports it
    // from that same activation.
    EXPECT_EQ(audit->events,
              (std::vector<std::string>{
                  R"(deactivate old capacity_eviction {"new_skill":"git","reason":"max_active_capacity_exceeded"})",
                  "activate git prediction_error_diagnosis"}));
    // Parsing the whole file as one value would throw on a second line, so this also checks that a
    // single signal was written.
    auto line = nlohmann::json::parse(home.read("feedback.jsonl"));
    EXPECT_EQ(line["signal_type"], "synthesis_trigger");
    EXPECT_EQ(line["channel"], "skill_synthesis");
    EXPECT_EQ(line["gap_count"], 3);
    EXPECT_EQ(line["topic"], "deploys");
    // Sorted keys make the start of the line predictable, so it can be compared as text.
    EXPECT_TRUE(home.read("feedback.jsonl").starts_with(R"({"agent_id":"ops","avg_composite_error":0.6,"channel")"));
}

TEST_F(Learning, TheSkillScansRunOnEveryTwentiethPrediction) {
    skills->trials = {{"g", ln::Graduate{}}, {"d", ln::Discard{"no lift"}}, {"c", ln::Continue{10}}};
    // The neighbours of twenty on both sides, to catch a scan that runs one prediction early or
    // late.
    for (std::uint64_t n : {19, 21}) {
        engine->predictions = n;
        learn();
    }
    EXPECT_EQ(std::count(skills->calls.begin(), skills->calls.end(), "evaluate_all"), 0);
    skills->calls.clear();
    engine->predictions = 40;
    log::Capture logs;
    learn();
    // Must come before the comparison, which steps back four places from the end and would be
    // undefined on a shorter list.
    ASSERT_GE(skills->calls.size(), 4u);
    // Each trial verdict leads to its own call, `gone` leads to none, and the tick comes after all
    // of them.
    EXPECT_EQ(std::vector<std::string>(skills->calls.end() - 4, skills->calls.end()),
              (std::vector<std::string>{"graduate g", "discard d", "extend c 10", "tick"}));
    EXPECT_NE(std::find(skills->calls.begin(), skills->calls.end(), "evaluate_all"), skills->calls.end());
    EXPECT_NE(std::find(audit->events.begin(), audit->events.end(),
                        R"(deactivate stale effectiveness_evaluation {"reason":"prediction_error_not_improved"})"),
              audit->events.end());
    EXPECT_NE(std::find(audit->events.begin(), audit->events.end(),
                        R"(deactivate d sandbox_trial_discard {"reason":"no lift"})"),
              audit->events.end());
    // Candidates for distillation and graduation are looked for in the log, where readiness is
    // shown with two decimals and lift with three.
    EXPECT_TRUE(
        logs.contains("Skill ready for distillation into SOUL.md agent=ops skill=good readiness=0.90 lift=0.250"));
    EXPECT_TRUE(logs.contains("Skill eligible for graduation to global scope agent=ops skill=good lift=0.250"));
}

TEST_F(Learning, AnEpisodicObservationGoesToTheAgentsOwnMemory) {
    engine->action = ln::StoreEpisodic{std::string(200, 'o'), 6.5};
    learn();
    // The note belongs in the agent's own state folder, so the file is opened there and not in the
    // home folder.
    auto memory = memory::SqliteMemoryEngine::open(home / "agents/ops/state/memory.db").value();
    auto recent = memory->list_recent("ops", 5).value();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].content, std::string(200, 'o'));
    EXPECT_EQ(recent[0].importance, 6.5);
    EXPECT_EQ(recent[0].source_event, "prediction_episodic");
    // Storing an observation is an action of its own and does not start an evolution run.
    EXPECT_FALSE(gvu->seen);

    auto in = input();
    // From the `agents` folder this id would lead two levels up, to `escape` beside the home
    // folder. The store action is still set, so a path built from the id would show there.
    in.agent_id = "../../escape";
    learn(std::move(in));
    EXPECT_FALSE(std::filesystem::exists(home.path().parent_path() / "escape"));
}

TEST_F(Learning, TheGatewaysEpisodicNotesShareOneOpenMemoryFile) {
    // Opening the file for each note applied the schema, rebuilt an index and copied the WAL
    // back on close, on every reply.
    const auto engines = std::make_shared<gateway::channel_reply::MemoryEngines>();
    log::Capture logs;
    for (const char* note : {"first note", "second note"}) {
        engine->action = ln::StoreEpisodic{note, 5.0};
        auto in = input();
        // Both passes get the same set of engines, and the second should find the file already
        // open.
        in.memory_engines = engines;
        learn(std::move(in));
    }
    // The engine logs this line when it opens a file, so the count is the number of opens: one for
    // two notes.
    EXPECT_EQ(logs.count("SQLite memory engine initialised"), 1u);
    auto shared = engines->get(home / "agents/ops/state/memory.db").value();
    EXPECT_EQ(shared->list_recent("ops", 5).value().size(), 2u);
    // Asking for the same path again, as the test itself just did, must not open the file a second
    // time either.
    EXPECT_EQ(logs.count("SQLite memory engine initialised"), 1u);

    // An agent removed and made again has a new file, which the next note goes to.
    std::filesystem::remove_all(home / "agents/ops/state");
    engine->action = ln::StoreEpisodic{"third note", 5.0};
    auto in = input();
    in.memory_engines = engines;
    learn(std::move(in));
    const auto fresh = memory::SqliteMemoryEngine::open(home / "agents/ops/state/memory.db").value();
    const auto recent = fresh->list_recent("ops", 5).value();
    // A single entry shows that this is a new file; the old one held the first two notes.
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].content, "third note");
}

// A memory file made a link to a file outside is refused with a warning, by the engine that had
// it open and by a fresh one, and the file the link names is never written.
TEST_F(Learning, AMemoryFileMadeALinkIsRefusedNeverOpenedThrough) {
    namespace fs = std::filesystem;
    const auto file = home / "agents/ops/state/memory.db";
    fs::create_directories(file.parent_path());
    const auto engines = std::make_shared<gateway::channel_reply::MemoryEngines>();
    // Opened while it is still a regular file, so that these engines hold it when the path is
    // replaced.
    ASSERT_TRUE(engines->get(file));
    home.write("outside.db", "");
    // The side files go too, so nothing of the old database is left next to the link. `remove`
    // returns false for one that does not exist and does not throw.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::create_symlink(home / "outside.db", file);
    log::Capture logs;
    const auto fresh = std::make_shared<gateway::channel_reply::MemoryEngines>();
    // Three ways in: engines that had the file open, engines that have not seen it, and a null
    // pointer, where no engines are shared and the file would be opened for this call alone.
    for (auto* through : {engines.get(), fresh.get(), static_cast<gateway::channel_reply::MemoryEngines*>(nullptr)}) {
        const auto opened = gateway::channel_reply::open_memory_engine(through, file);
        EXPECT_FALSE(opened);
        if (!opened) EXPECT_NE(opened.error().find("is a link or not a regular file"), std::string::npos) << opened.error();
    }
    EXPECT_EQ(logs.count("is a link or not a regular file: not opened"), 3u);
    // SQLite would write through the link into its target, so a size of zero and no WAL file
    // beside it show that it was not opened for writing.
    EXPECT_EQ(fs::file_size(home / "outside.db"), 0u);
    EXPECT_FALSE(fs::exists(home / "outside.db-wal"));
}

TEST_F(Learning, EachGvuOutcomeIsAuditedAndCountedAsItSays) {
    // The two lists go separate ways: `must_not` is passed to the evolution run, while
    // `must_always` supplies the lines for the proactive rules.
    home.write("agents/ops/CONTRACT.toml", "[boundaries]\nmust_not = [\"leak\"]\nmust_always = [\"be kind\"]\n");
    // The wording of the reason matters: the expected audit lines carry the trigger
    // `sycophancy_alert`, a name that neither the action nor its category spells out.
    engine->action = ln::TriggerReflection{"Anti-Sycophancy check"};
    engine->error.category = ln::ErrorCategory::Significant;
    struct Case {
        ln::GvuOutcome outcome;
        std::string audit;
        // Empty when the outcome says nothing about whether the run helped, in which case nothing
        // may be recorded.
        std::optional<bool> effective;
    };
    // Applied counts as effective; abandoned and an ordinary skip count as not. Deferred, timed
    // out and a skip for an active observation period are audited as failures but left out of the
    // record. The two skips differ in the wording of their reason alone.
    const Case cases[] = {
        {ln::GvuApplied{"v7"}, R"(gvu success sycophancy_alert {"gvu_outcome":"applied","version_id":"v7"})", true},
        {ln::GvuAbandoned{"bad"}, R"(gvu failure sycophancy_alert {"critique":"bad","gvu_outcome":"abandoned"})",
         false},
        {ln::GvuSkipped{"busy"}, R"(gvu failure sycophancy_alert {"gvu_outcome":"skipped","reason":"busy"})", false},
        {ln::GvuSkipped{"Active observation period until x"},
         R"(gvu failure sycophancy_alert {"gvu_outcome":"skipped","reason":"Active observation period until x"})",
         std::nullopt},
        {ln::GvuDeferred{2, 1.5},
         R"(gvu failure sycophancy_alert {"gvu_outcome":"deferred","retry_after_hours":1.5,"retry_count":2})",
         std::nullopt},
        {ln::GvuTimedOut{90, 1},
         R"(gvu failure sycophancy_alert {"elapsed_secs":90,"generations_completed":1,"gvu_outcome":"timed_out"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        gvu->outcome = c.outcome;
        // The doubles live through the whole loop, so their lists are emptied for each case to be
        // judged by itself.
        audit->events.clear();
        engine->recorded.clear();
        log::Capture logs;
        learn();
        EXPECT_EQ(audit->events, std::vector<std::string>{c.audit});
        if (c.effective)
            EXPECT_EQ(
                engine->recorded,
                (std::vector<std::pair<ln::ErrorCategory, bool>>{{ln::ErrorCategory::Significant, *c.effective}}));
        else
            EXPECT_TRUE(engine->recorded.empty()) << c.audit;
        // The rules run after each kind of outcome, including those where the evolution run
        // changed nothing.
        EXPECT_TRUE(logs.contains("Proactive rule fired: check in with the user agent=ops rule=be kind"));
    }
    ASSERT_TRUE(gvu->seen);
    EXPECT_EQ(gvu->seen->must_not, std::vector<std::string>{"leak"});
    EXPECT_EQ(gvu->seen->trigger_context, "Anti-Sycophancy check");
    // The first `value_or` covers a call that was not made and the second one that failed; both
    // end as `<error>`.
    EXPECT_EQ(gvu->model_answer.value_or("<error>").value_or("<error>"), "model says");
    EXPECT_TRUE(last_run()["argv"].dump().find("claude-haiku-4-5") != std::string::npos);
    // The session was made moments ago, so the idle time passed to the rules is well below 0.1
    // hours, or six minutes.
    EXPECT_LT(*rules->idle, 0.1F);
    EXPECT_EQ(engine->evolution_events.back(), "sycophancy_alert|Significant|Anti-Sycophancy check");
}

TEST_F(Learning, TheMistakeOfTheTurnReachesTheRunAsItWasRecorded) {
    // Sends the pass on to an evolution run, which is where the recorded mistake has to turn up.
    engine->action = ln::EmergencyEvolution{"urgent"};
    engine->outcome = ln::ConversationOutcome{.satisfaction = ln::Satisfaction::Dissatisfied};
    // Four messages are the least for which the outcome is asked for; with three there would be no
    // mistake to pass on.
    messages(4);
    learn();
    ASSERT_EQ(notebook->entries.size(), 1u);
    const auto& recorded = notebook->entries[0];
    EXPECT_FALSE(recorded.id.empty());
    // The gradient is made from the mistake itself: its description is the critique, and its
    // category, behavioral here, is named in the suggested change.
    EXPECT_EQ(recorded.gradient, gateway::learning::TextGradient::blocking("InnerLoop", "conversation",
                                                                           "User expressed dissatisfaction",
                                                                           "Address this behavioral issue in SOUL.md"));
    ASSERT_TRUE(gvu->seen);
    // Whole entries are compared, so the mistake must be recorded before the run starts and passed
    // on with the same id and gradient.
    EXPECT_EQ(gvu->seen->past_mistakes, notebook->entries);
}

TEST_F(Learning, NoRunWhenTheAgentTurnedEvolutionOffOrNoLoopIsThere) {
    engine->action = ln::EmergencyEvolution{"urgent"};
    auto off = input();
    // The loop is still there, so this flag alone must keep it from running.
    off.gvu_enabled = false;
    learn(std::move(off));
    EXPECT_FALSE(gvu->seen);

    log::Capture logs;
    auto none = input();
    none.gvu_loop = nullptr;
    learn(std::move(none));
    EXPECT_TRUE(logs.contains("Evolution triggered but GVU loop not available"));
    // The emergency is logged even though no run can follow. The error is the double's 0.5
    // unchanged, because a session without messages has no outcome to raise it.
    EXPECT_TRUE(logs.contains("Critical prediction error \u2192 emergency evolution agent=ops error=0.500"));
    // This agent has no contract file, so there are no rule lines and `evaluate` is not called.
    EXPECT_FALSE(rules->idle);
}

}  // namespace
