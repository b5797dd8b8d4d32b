// The session summariser against the fake `claude`: which sessions a pass picks, the prompt it
// sends, what it stores, the cool-down and the per-pass budget, the failures it logs and goes
// past, and the loop with a short interval.
#include "core/sqlite.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/chat/summarizer.hpp"
#include "gateway_model/fixture.hpp"
#include "support/log_level.hpp"

#include <thread>

using namespace vellomar;
using namespace std::chrono_literals;
namespace sm = gateway::chat;
using gateway::chat::SummaryCandidate;
using Decision = sm::SummarizeDecision::Kind;

namespace {

// The table gives the limits of decide() with the default config: ten new turns are needed, the
// last summary must be at least 3600 seconds old, and a pass takes 16 sessions. The mark in want
// is the turn count less three, so 12 turns give 9 and 19 give 16.
TEST(SummarizerDecision, ThresholdsCoolDownAndBudget) {
    const sm::SummarizerConfig config;
    struct Case {
        std::uint32_t turns, through;
        std::optional<std::uint64_t> since;
        std::size_t scheduled;
        sm::SummarizeDecision want;
    };
    // Rows come in pairs around each limit. 19 turns with a mark of 9 are exactly ten new turns,
    // and a since of 3600 passes where 3599 does not. In the row with 5 turns and a mark of 40, a
    // plain unsigned subtraction would wrap to a huge count, so the decision has to treat it as no
    // new turns.
    const Case cases[] = {
        {12, 0, std::nullopt, 0, {Decision::Summarize, 9}},
        {10, 0, std::nullopt, 0, {Decision::Summarize, 7}},
        {9, 0, std::nullopt, 0, {Decision::TooFewNewTurns}},
        {18, 9, 4000, 0, {Decision::TooFewNewTurns}},
        {19, 9, 3600, 0, {Decision::Summarize, 16}},
        {19, 9, 3599, 0, {Decision::TooRecent}},
        {19, 9, 0, 0, {Decision::TooRecent}},
        {5, 40, std::nullopt, 0, {Decision::TooFewNewTurns}},  // compressed below its old mark
        {30, 0, std::nullopt, 16, {Decision::BudgetUsedUp}},
    };
    for (const auto& c : cases) {
        SummaryCandidate cand{"s", "a", c.turns, c.through, c.since};
        EXPECT_EQ(sm::decide(cand, config, c.scheduled), c.want) << c.turns << "/" << c.through;
    }
    // A configuration that lets short sessions through still never summarises "through 0".
    EXPECT_EQ(sm::decide(SummaryCandidate{"s", "a", 2, 0, std::nullopt}, sm::SummarizerConfig{3600, 16, 1}, 0),
              (sm::SummarizeDecision{Decision::Summarize, 1}));

    std::vector<SummaryCandidate> due;
    for (int i = 0; i < 20; ++i) due.push_back({"s" + std::to_string(i), "a", 10, 0, std::nullopt});
    // The quiet session sits among the first 16 entries but has too few turns. It must not use up
    // a place: if it did, the plan would end at s14 instead of s15.
    due.insert(due.begin() + 3, SummaryCandidate{"quiet", "a", 2, 0, std::nullopt});
    auto plan = sm::plan_pass(due, config);
    ASSERT_EQ(plan.size(), 16u);
    EXPECT_EQ(plan.front(), (std::pair<std::string, std::uint32_t>{"s0", 7}));
    EXPECT_EQ(plan.back().first, "s15") << "the first 16 in list order";
}

class Summarizer : public test::ReplyFixture {
protected:
    Summarizer() {
        options.runner = &ticking;
        auto opened = gateway::chat::SessionManager::open(home / "sessions.db");
        EXPECT_TRUE(opened);
        sessions = *opened;
    }
    // Even messages are from the user and odd ones from the assistant. Calling it again with the
    // same id adds to the same session, with the texts starting over at m0. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void conversation(const std::string& id, int messages) {
        ASSERT_TRUE(sessions->get_or_create(id, "bob"));
        for (int i = 0; i < messages; ++i)
            ASSERT_TRUE(sessions->append_message(id, i % 2 ? "assistant" : "user", "m" + std::to_string(i), 1));
    }
    // A session that has no summary yet reads as through_turn 0, which the tests use to mean
    // "nothing stored". The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    gateway::chat::PriorSummary summary_of(const std::string& id) {
        auto s = sessions->get_summary(id);
        EXPECT_TRUE(s);
        return s ? *s : gateway::chat::PriorSummary{};
    }
    void tick() { rt.block_on(sm::tick_once(*sessions, home.path(), config, options)); }

    // Must stay declared before the runner context, whose initialiser calls clock.fn(); members
    // are built in the order they are declared.
    test::ManualClock clock;
    gateway::runner::RunnerContext ticking{
        gateway::runner::RunnerOptions{.rotator_hooks = {clock.fn(), test::no_claude()}}};
    std::shared_ptr<gateway::chat::SessionManager> sessions;
    sm::SummarizerConfig config;
};

// Twelve messages put the mark at 9, so m0 to m8 go into the prompt and m9 to m11 stay out of it.
TEST_F(Summarizer, SummarisesTheOlderTurnsWithHaikuThenCoolsDown) {
    conversation("webchat:a", 12);
    // The blanks around the answer are there to be trimmed; the newline and space between the
    // bullets are kept, which gives the 29 bytes the log line reports.
    stream(result("\n - decided X\n - user likes tea \n"));
    test::InfoLogs info;
    log::Capture cap;
    tick();

    ASSERT_EQ(runs().size(), 1u);
    auto transcript = sessions->read_first_n_turns_text("webchat:a", 9);
    ASSERT_TRUE(transcript);
    const std::string prompt = last_run()["stdin"];
    // Comparing with build_prompt() shows that the right turns were sent, but would pass with any
    // wording. The literal checks after it pin the instructions, the transcript layout and the
    // closing marker.
    EXPECT_EQ(prompt, sm::build_prompt(*transcript));
    EXPECT_TRUE(prompt.starts_with("Summarize this conversation history as a compact list of bullets, preserving:\n- "
                                   "Decisions made\n"));
    EXPECT_NE(prompt.find("\n\n=== TRANSCRIPT ===\nuser: m0\nassistant: m1\n"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("assistant: m7\nuser: m8\n\n=== END ===\n\nBullets:")) << prompt;
    auto args = argv();
    EXPECT_NE(std::find(args.begin(), args.end(), "claude-haiku-4-5"), args.end());

    auto stored = summary_of("webchat:a");
    EXPECT_EQ(stored.text, "- decided X\n - user likes tea");
    EXPECT_EQ(stored.through_turn, 9u);
    EXPECT_TRUE(cap.contains("summarizer: dispatching this tick scheduled=1 candidates=1"));
    EXPECT_TRUE(cap.contains("summarizer: persisted summary session_id=webchat:a through_turn=9 summary_bytes=29"));

    // Ten more messages are enough new turns, but the last summary is too recent.
    conversation("webchat:a", 10);
    // There are now 22 turns against a mark of 9, so 13 are new and only the cool-down can hold
    // this session back.
    tick();
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(summary_of("webchat:a").through_turn, 9u);
}

TEST_F(Summarizer, SixteenPerPassTheRestNextPass) {
    // Ten messages are just enough to be due, with a mark of 7.
    for (int i = 0; i < 20; ++i) conversation(fmt::format("line:{:02}", i), 10);
    stream(result("- ok"));
    tick();
    EXPECT_EQ(runs().size(), 16u);
    // Only the number of summarised sessions is checked here, so the test does not depend on which
    // 16 the store lists first.
    int summarised = 0;
    for (int i = 0; i < 20; ++i) summarised += summary_of(fmt::format("line:{:02}", i)).through_turn == 7;
    EXPECT_EQ(summarised, 16);
    // The sessions already done have only 10 - 7 = 3 new turns as well, so just the other four
    // run, and 16 + 4 makes 20.
    tick();
    EXPECT_EQ(runs().size(), 20u) << "the 16 are cooling down; the 4 left over get their turn";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(summary_of(fmt::format("line:{:02}", i)).through_turn, 7u) << i;
}

TEST_F(Summarizer, FailuresAreLoggedAndThePassGoesOn) {
    conversation("a:hidden", 10);
    conversation("b:blank", 10);
    conversation("c:fine", 10);
    {
        // Hidden messages still count as turns, so a:hidden is picked with a mark of 7, but they
        // are left out of the transcript, which comes out empty. The scope closes this second
        // connection before the pass starts.
        auto db = core::Db::open(home / "sessions.db");
        ASSERT_TRUE(db->exec("UPDATE session_messages SET hidden = 1 WHERE session_id = 'a:hidden'"));
    }
    log::Capture cap;
    stream(result(" \n\t "));  // the invocation itself refuses a blank answer
    tick();
    EXPECT_TRUE(cap.contains("summarizer: session-level failure (continuing with next) session_id=a:hidden through_turn=7 "
                             "error=transcript is empty — nothing to summarize"));
    EXPECT_TRUE(cap.contains("session_id=b:blank through_turn=7 error=call_claude_cli_public: Empty response from claude CLI"));
    EXPECT_EQ(runs().size(), 2u) << "the hidden session never reaches the model";
    // A failure stores neither a text nor a mark, so no cool-down begins and the session is due
    // again in the next pass.
    for (auto id : {"a:hidden", "b:blank", "c:fine"}) EXPECT_EQ(summary_of(id).through_turn, 0u) << id;

    stream(error_result("overloaded"));
    tick();
    EXPECT_TRUE(cap.contains("error=call_claude_cli_public: "));
    stream(result("- fine"));
    tick();
    EXPECT_EQ(summary_of("c:fine").text, "- fine") << "a failed session is tried again in the next pass";
    EXPECT_EQ(summary_of("a:hidden").through_turn, 0u);

    // An empty store only says so at debug level.
    std::filesystem::remove_all(home / "empty");
    std::filesystem::create_directories(home / "empty");
    auto empty = gateway::chat::SessionManager::open(home / "empty" / "sessions.db");
    ASSERT_TRUE(empty);
    // Runs from the earlier passes are still in the record, so the check is that the number does
    // not grow.
    const auto before = runs().size();
    rt.block_on(sm::tick_once(**empty, home.path(), config, options));
    EXPECT_EQ(runs().size(), before);
}

TEST_F(Summarizer, LoopRunsPassesUntilStopped) {
    conversation("webchat:loop", 12);
    stream(result("- looped"));
    std::stop_source stop;
    // The loop blocks the test's own thread, so another one has to watch the store and ask for the
    // stop.
    std::thread watch([&] {
        // Gives up after 400 waits of 50 ms, about 20 seconds, and asks for the stop either way,
        // so a summary that never comes fails the test instead of hanging it.
        for (int i = 0; i < 400 && summary_of("webchat:loop").through_turn == 0; ++i) std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    rt.block_on(sm::run_summarizer(sessions, home.path(), 100ms, config, stop.get_token(), options));
    // A std::thread destroyed while still joinable ends the program, so this comes before the
    // check.
    watch.join();
    EXPECT_EQ(summary_of("webchat:loop").text, "- looped");
}

}  // namespace
