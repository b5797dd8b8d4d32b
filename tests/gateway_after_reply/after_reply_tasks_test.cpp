// The tasks a reply leaves behind, against the fake `claude` on a temporary home.
#include "gateway_model/fixture.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"
#include "gateway/channel_reply/task_rows.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/skill_lifecycle/rl_collector.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "support/log_level.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

#include <sys/resource.h>

namespace {

using namespace vellomar;
namespace cr = vellomar::gateway::channel_reply;
using gateway::chat::SessionManager;

// Fixture for tests that run one background task at a time: `rt.block_on` returns when the
// coroutine has finished, so a test may check the stored result on the next line. The constructor
// uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
// allow.
class AfterReplyTasks : public test::ReplyFixture {
protected:
    AfterReplyTasks() {
        sessions = SessionManager::open(home / "sessions.db").value();
        EXPECT_TRUE(sessions->get_or_create(session_id, "ops"));
    }
    // The scripted stream stays in force for later runs of the fake until another call replaces
    // it, so a single answer can serve several tasks in one test.
    void answer(const std::string& text) { stream(result(text)); }
    void fail_model() { stream(error_result("overloaded")); }
    // Opens the file anew, so what comes back is what a task wrote to disk. An empty query lists
    // up to ten recent facts, which leaves room for a surplus one to show in the size checks; a
    // query returns up to three matches.
    std::vector<memory::KeyFact> facts(const std::string& query = "") {
        auto engine = memory::SqliteMemoryEngine::open(home / "memory.db").value();
        return query.empty() ? engine->get_recent_facts("ops", 10).value()
                             : engine->search_facts("ops", query, 3).value();
    }
    // Channel and chat id are passed here by hand. The last test of this file leaves them to be
    // worked out from the session id.
    void key_facts() {
        rt.block_on(cr::run_key_fact_extraction({"ops", "[sender_id: 42]\nI deploy on Fridays", std::string(120, 'r'),
                                                 home.path(), home / "memory.db", "telegram", "42", session_id},
                                                options));
    }

    test::InfoLogs info;
    // The part before the colon is the channel, the rest the chat id: facts come back with
    // `telegram` and `42`, and trajectory ids end in `_telegram`.
    std::string session_id = "telegram:42";
    std::shared_ptr<SessionManager> sessions;
};

TEST_F(AfterReplyTasks, KeyFactsAreStrippedStoredOnceAndFoundLater) {
    // Six lines go in and three facts come out. The dash, the round bullet and the carriage return
    // are stripped, while `* short`, `***` and the blank line are dropped; the last line counts
    // although it has no bullet.
    answer(
        "- The user deploys on Fridays only\r\n• Staging runs on port 8080 always\n* short\n***\n\nPrefers terse "
        "replies in Go\n");
    key_facts();
    const auto prompt = last_run()["stdin"].get<std::string>();
    EXPECT_TRUE(prompt.starts_with("Extract 2-4 key factual insights")) << prompt;
    // The sender tag reaches the model as part of the user's text; this task does not strip it.
    EXPECT_NE(prompt.find("\n\nUser: [sender_id: 42]\nI deploy on Fridays\nAssistant: rrr"), std::string::npos);
    auto stored = facts();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& f : stored) {
        EXPECT_EQ(f.channel, "telegram");
        EXPECT_EQ(f.chat_id, "42");
        EXPECT_EQ(f.source_session, session_id);
    }
    // One stored line holds this word, so a search that returned recent facts regardless of the
    // query would fail the size check.
    auto found = facts("Fridays");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].fact, "The user deploys on Fridays only");

    // The same facts again only count as uses of the known ones.
    key_facts();
    EXPECT_EQ(facts().size(), 3u);
}

TEST_F(AfterReplyTasks, KeyFactLinesBelowTheSimilarityBarAreNewFacts) {
    answer("- alpha beta gamma delta\n");
    key_facts();
    // Four words shared of five in all: exactly 0.8, still a fact of its own.
    answer("- alpha beta gamma delta epsilon\n");
    // The second line is compared with the fact the first call stored, so the two calls cannot be
    // folded into one answer.
    key_facts();
    EXPECT_EQ(facts().size(), 2u);
}

TEST_F(AfterReplyTasks, FailedModelCallsStoreNothing) {
    fail_model();
    // A failure is a warning once per cause in a process, then a debug line: either is logged.
    test::DebugLogs debug;
    // Declared after the debug level is set and before the first task, so it catches the line
    // whichever of the two levels it is logged at.
    log::Capture logs;
    key_facts();
    EXPECT_TRUE(logs.contains("Key-fact extraction failed (best-effort)"));
    EXPECT_TRUE(facts().empty());

    // A pinned text is put in place first, so that a failed call that cleared or overwrote it
    // would be noticed.
    ASSERT_TRUE(sessions->set_pinned(session_id, "kept"));
    rt.block_on(cr::run_pinned_instruction_extraction({sessions, session_id, "build me a bot", home.path()}, options));
    EXPECT_TRUE(logs.contains("Instruction extraction failed (best-effort, non-blocking)"));
    EXPECT_EQ(sessions->get_pinned(session_id).value(), "kept");
}

TEST_F(AfterReplyTasks, FirstMessageBecomesPinnedInstructions) {
    answer("- goal: a bot\n- 中文 ok");
    log::Capture logs;
    rt.block_on(cr::run_pinned_instruction_extraction({sessions, session_id, "build me a bot", home.path()}, options));
    EXPECT_EQ(sessions->get_pinned(session_id).value(), "- goal: a bot\n- 中文 ok");
    // Counted in characters, not bytes: 13 for the first line, 1 for the newline and 7 for the
    // second make 21. In UTF-8 the two Chinese characters take three bytes each, which would give
    // 25.
    EXPECT_TRUE(logs.contains("Pinned task instructions extracted (21 chars)"));
    EXPECT_TRUE(last_run()["stdin"].get<std::string>().starts_with("Extract the core task instructions"));
    EXPECT_TRUE(last_run()["stdin"].get<std::string>().ends_with("\n\nbuild me a bot"));
}

// The questions after a reply run below a reply's own child in CPU priority, so that the next
// reply's child is never queued behind them; a reply's child keeps the gateway's priority.
TEST_F(AfterReplyTasks, BackgroundQuestionsRunBelowTheReplysPriority) {
    answer("- The user deploys on Fridays only\n");
    // `getpriority` may return -1 as a valid priority, so errno has to be cleared before the call
    // and is the one sign of failure.
    errno = 0;
    const int usual = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // The reply runs first and the two questions follow one after the other, which fixes the order
    // of the entries in `runs()`.
    ASSERT_TRUE(fresh("hello"));
    key_facts();
    rt.block_on(cr::run_pinned_instruction_extraction({sessions, session_id, "build me a bot", home.path()}, options));
    const auto all = runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["nice"], usual) << "the reply's own child";
    // Niceness is raised by 10 and stops at 19, the highest value Linux has: a gateway at 0 gives
    // 10, one at 12 gives 19 instead of 22.
    EXPECT_EQ(all[1]["nice"], std::min(usual + 10, 19)) << "the key-fact question";
    EXPECT_EQ(all[2]["nice"], std::min(usual + 10, 19)) << "the pinned-instruction question";
}

TEST(CompressionTranscript, CutsContentAtACharacterBoundary) {
    const std::string wide(400, 'x');
    std::string cjk;
    for (int i = 0; i < 134; ++i) cjk += "中";  // 402 bytes
    EXPECT_EQ(cr::compression_transcript_line("user", wide), "[user] " + std::string(300, 'x'));
    // The limit is 300 bytes of content, without the role prefix. At three bytes each, exactly 100
    // characters fit and nothing has to be given up.
    EXPECT_EQ(cr::compression_transcript_line("user", cjk), "[user] " + cjk.substr(0, 300));
    // The leading `a` shifts each character by one byte: 1 + 99 * 3 = 298 fits, and the hundredth
    // character would end at byte 301, so it is left out whole.
    EXPECT_EQ(cr::compression_transcript_line("user", "a" + cjk), "[user] " + ("a" + cjk).substr(0, 298));
}

class SessionCompressionTask : public AfterReplyTasks {
protected:
    // The second message takes the remainder, so an odd total is not rounded down: 50001 would be
    // split into 25000 and 25001.
    void fill(std::uint32_t total) {
        ASSERT_TRUE(sessions->append_message(session_id, "user", "question", total / 2));
        ASSERT_TRUE(sessions->append_message(session_id, "assistant", "answer", total - total / 2));
    }
    void compress() { rt.block_on(cr::run_session_compression({sessions, session_id, home.path()}, options)); }
};

TEST_F(SessionCompressionTask, OnlyAboveTheThresholdAndIntoOneSystemRow) {
    answer("the summary");
    // Exactly 50000 tokens must not start a compression; the one-token message further down makes
    // it 50001, which does.
    fill(50000);
    compress();
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(sessions->get_messages(session_id)->size(), 2u);

    ASSERT_TRUE(sessions->append_message(session_id, "user", "one more", 1));
    compress();
    EXPECT_EQ(last_run()["stdin"],
              "Summarize the following conversation history concisely for use as context in future turns. Include key "
              "facts, decisions, and outcomes. Max 400 words.\n\n[user] question\n[assistant] answer\n[user] one more");
    auto left = sessions->get_messages(session_id).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].role, "system");
    EXPECT_EQ(left[0].content, "the summary");
    // The summary row adds nothing to the token total, so the count towards the next compression
    // starts again from zero.
    EXPECT_EQ(sessions->token_total(session_id).value(), 0u);
}

// Only a summary the model wrote replaces the history: a failed call keeps every message, and
// the next compression (the next reply's) summarises them.
TEST_F(SessionCompressionTask, AFailedModelCallKeepsTheHistoryForTheNextTry) {
    fail_model();
    fill(60000);
    compress();
    auto left = sessions->get_messages(session_id).value();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].content, "question");
    EXPECT_EQ(left[1].content, "answer");
    // The total has to survive along with the messages: it is still above the threshold, and that
    // is what makes the second `compress()` call the model.
    EXPECT_EQ(sessions->token_total(session_id).value(), 60000u);

    answer("the summary");
    compress();
    left = sessions->get_messages(session_id).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].content, "the summary");
}

TEST_F(SessionCompressionTask, AMessageAppendedDuringTheModelCallSurvives) {
    answer("the summary");
    // Keeps the fake's run open, so that there is a window in which to append a message while the
    // summary is being made.
    env.set("FAKE_CLAUDE_SLEEP", "1");
    fill(60000);
    // `compress()` blocks until the task is done, so it needs a thread of its own for the append
    // to fall in the middle.
    std::thread task([&] { compress(); });
    // The model call has started once the fake has logged its run.
    for (int i = 0; i < 500 && runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sessions->append_message(session_id, "user", "sent meanwhile", 12));
    task.join();
    auto left = sessions->get_messages(session_id).value();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].content, "the summary");
    // The summary takes the place of the messages the model was given; the later one follows it
    // with its 12 tokens still counted.
    EXPECT_EQ(left[1].content, "sent meanwhile");
    EXPECT_EQ(sessions->token_total(session_id).value(), 12u);
}

TEST_F(AfterReplyTasks, EachReplyRecordsTheWholeConversationOnce) {
    rt.block_on(cr::spawn_trajectory_collection({session_id, home.path(), "ops", "m", sessions}));
    EXPECT_FALSE(std::filesystem::exists(home / "rl_trajectories.jsonl"));  // no messages yet

    ASSERT_TRUE(sessions->append_message(session_id, "user", "hello", 2));
    ASSERT_TRUE(sessions->append_message(session_id, "assistant", "hi there", 2));
    log::Capture logs;
    rt.block_on(cr::spawn_trajectory_collection({session_id, home.path(), "ops", "m", sessions}));
    // The session grows between the two collections, so the second record repeats the first two
    // turns and adds a third.
    ASSERT_TRUE(sessions->append_message(session_id, "assistant", "more", 1));
    rt.block_on(cr::spawn_trajectory_collection({session_id, home.path(), "ops", "m", sessions}));

    auto records = gateway::skill_lifecycle::read_trajectories(home.path()).value();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].turns.size(), 2u);
    EXPECT_EQ(records[1].turns.size(), 3u);
    EXPECT_TRUE(records[0].trajectory_id.ends_with("_telegram"));
    EXPECT_EQ(records[0].outcome_reward, 0.7);
    EXPECT_EQ(records[0].turns[1].role, gateway::skill_lifecycle::TurnRole::AgentAction);
    EXPECT_TRUE(logs.contains("RL trajectory collected"));
    // The folder is named after the record's own creation time, so a test that runs across
    // midnight UTC still looks in the right place.
    const auto day = home / ("rl_trajectories/ops/" + core::utc_date(records[1].created_at));
    EXPECT_TRUE(std::filesystem::exists(day / (records[1].trajectory_id + ".jsonl")));

    // A session that cannot be read is skipped, not recorded as an empty conversation.
    ASSERT_TRUE(core::Db::open(home / "sessions.db").value().exec("DROP TABLE session_messages"));
    // The skip is looked for with the filter at debug, and the filter goes back to info by hand
    // right after the task.
    log::set_filter(*log::Filter::parse("debug"));
    log::Capture skipped;
    rt.block_on(cr::spawn_trajectory_collection({session_id, home.path(), "ops", "m", sessions}));
    log::set_filter(*log::Filter::parse("info"));
    EXPECT_TRUE(skipped.contains("RL collector: skip \u2014 cannot read session"));
    // Still the two records from before: the unreadable session added none.
    EXPECT_EQ(gateway::skill_lifecycle::read_trajectories(home.path())->size(), 2u);
}

TEST_F(AfterReplyTasks, TheRowsRunEachTaskFromWhatTheTurnHandsOver) {
    answer("- The user deploys on Fridays only");
    ASSERT_TRUE(sessions->append_message(session_id, "user", "deploy it", 2));
    ASSERT_TRUE(sessions->append_message(session_id, "assistant", std::string(600, 'r'), 150));
    auto input = std::make_shared<cr::AfterReplyInput>();
    input->turn_id = session_id + "#1";
    input->session_id = session_id;
    input->agent_id = "ops";
    input->model = "claude-opus";
    input->stored_user_content = "deploy it";
    input->reply = std::string(600, 'r');
    input->home = home.path();
    input->memory_db = home / "memory.db";
    input->sessions = sessions;
    // The rows find `claude` the way the gateway does: on the PATH.
    const char* path = std::getenv("PATH");
    // The fake's folder goes in front, so it is found before an installed `claude`. The whole
    // string is built before `env.set` changes the variable that `path` was read from.
    env.set("PATH", std::filesystem::path(test::fake_claude_path()).parent_path().string() + ":" + (path ? path : ""));
    auto tasks = cr::AfterReplyTasks::create(2);
    boost::asio::io_context io;
    for (auto make :
         {cr::make_trajectory_task, cr::make_pinned_task, cr::make_key_fact_task, cr::make_compression_task})
        tasks->submit(io.get_executor(), "row", make(input));
    // Returns when the context has no work left, so the checks below see finished tasks.
    io.run();
    EXPECT_EQ(tasks->pending(), 0u);

    // The same answer is kept in two forms: pinned instructions hold the text as it came, dash
    // included, while the stored fact has lost it.
    EXPECT_EQ(sessions->get_pinned(session_id).value(), "- The user deploys on Fridays only");
    auto stored = facts();
    ASSERT_EQ(stored.size(), 1u);
    // The input names neither channel nor chat, so both come from the session id.
    EXPECT_EQ(stored[0].channel, "telegram");
    EXPECT_EQ(stored[0].chat_id, "42");
    auto records = gateway::skill_lifecycle::read_trajectories(home.path()).value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model_id, "claude-opus");
    EXPECT_EQ(sessions->get_messages(session_id)->size(), 2u);  // far below the compression mark
    // The key-fact question is picked out by its opening words, so the check does not depend on
    // the order in which the rows ran.
    for (const auto& run : runs()) {
        const auto prompt = run["stdin"].get<std::string>();
        if (!prompt.starts_with("Extract 2-4")) continue;
        // The reply of 600 characters is cut to 500 for this prompt. The label directly before
        // them makes the count exact.
        EXPECT_TRUE(prompt.ends_with("Assistant: " + std::string(500, 'r')));
    }
}

}  // namespace
