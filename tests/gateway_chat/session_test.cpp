/*
 * Exercises the SQLite store behind chat sessions: who owns a session, how token totals follow its
 * messages, and what hiding, compression and clean-up leave for later reads. Except for the schema
 * test, the tests call one SessionManager on a temporary database and use separate connections to
 * the same file to force states or count rows. A session has to be created with get_or_create
 * before messages can be appended. Compression takes two calls: messages_to_compress yields the
 * last id covered, and compress takes that id back so that newer messages survive.
 */
#include "gateway/chat/session.hpp"

#include "core/sqlite.hpp"
#include "support/table_columns.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>

#include <thread>

using namespace vellomar;
using namespace vellomar::gateway::chat;
using ::testing::ElementsAre;

namespace {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { sessions_ = SessionManager::open(home_ / "sessions.db").value(); }

    // Reads one integer straight from the file, past the store, so a result does not depend on the
    // code under test. A failed step and a query without rows both count as a failure.
    std::int64_t scalar(std::string_view sql) {
        auto db = core::Db::open(home_ / "sessions.db").value();
        auto st = db.prepare(sql).value();
        EXPECT_TRUE(st.step().value_or(false)) << sql;
        return st.column_int(0);
    }
    // Runs raw SQL, which may hold several statements. The ASSERT returns from this helper only,
    // so the calling test goes on after a failure.
    void exec(std::string_view sql) {
        auto db = core::Db::open(home_ / "sessions.db").value();
        ASSERT_TRUE(db.exec(sql)) << sql;
    }

    // Declared before sessions_, so it is destroyed after it and the store is gone before its
    // directory's owner is.
    test::TempHome home_;
    std::shared_ptr<SessionManager> sessions_;
};

// Flattens messages to "role:content", so that comparisons cover order, role and text but leave
// out ids, tokens and timestamps, which vary or are checked elsewhere.
std::vector<std::string> contents(const std::vector<SessionMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + ":" + m.content);
    return out;
}

}  // namespace

TEST(SessionSchema, AnOlderFileGainsTheAddedColumns) {
    // The block below closes its connection before the store opens the file, so the upgrade starts
    // from a finished older database holding one session.
    test::TempHome home;
    {
        auto db = core::Db::open(home / "sessions.db").value();
        ASSERT_TRUE(db.exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, summary TEXT DEFAULT '', "
                            "total_tokens INTEGER DEFAULT 0, last_active TEXT NOT NULL, model TEXT, created_at TEXT NOT NULL);"
                            "CREATE TABLE session_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
                            "role TEXT NOT NULL, content TEXT NOT NULL, tokens INTEGER DEFAULT 0, timestamp TEXT NOT NULL);"
                            "INSERT INTO sessions VALUES ('s', 'a', '', 3, '2025-01-01T00:00:00+00:00', 'm', "
                            "'2025-01-01T00:00:00+00:00');"));
    }
    // The first opening has to add the columns and the second has to cope with finding them there,
    // since SQLite refuses to add a column that exists. The stored total of 3 must survive both,
    // although the session has no messages.
    for (int opening = 0; opening < 2; ++opening) {
        auto sessions = SessionManager::open(home / "sessions.db").value();
        EXPECT_EQ(sessions->get_pinned("s").value(), "");
        auto prior = sessions->get_summary("s").value();
        EXPECT_EQ(prior.text, "");
        EXPECT_EQ(prior.through_turn, 0u);
        EXPECT_EQ(sessions->get_or_create("s", "a").value().total_tokens, 3u);
    }
    // A new file is made with the columns the older one was given.
    (void)SessionManager::open(home / "new.db").value();
    // The number is how many columns are compared, counted from the end. The tail is used because
    // SQLite puts a column added to an existing table last, so a new file must declare its columns
    // in the same order.
    for (const auto& [table, added] : {std::pair{"sessions", 5}, std::pair{"session_messages", 1}}) {
        const auto upgraded = test::table_columns(home / "sessions.db", table);
        const auto made = test::table_columns(home / "new.db", table);
        ASSERT_EQ(upgraded.size(), made.size()) << table;
        EXPECT_EQ(std::vector(upgraded.end() - added, upgraded.end()), std::vector(made.end() - added, made.end())) << table;
        // The text before the first space is the column's name. This pins the last column of each
        // table, so adding another one means changing the counts above as well.
        EXPECT_EQ(upgraded.back().substr(0, upgraded.back().find(' ')),
                  std::string(table) == "sessions" ? "agent_incarnation" : "hidden");
    }
}

TEST_F(SessionTest, ASessionBelongsToTheAgentThatMadeIt) {
    auto first = sessions_->get_or_create("telegram:1", "alice").value();
    EXPECT_EQ(first.model, "claude-sonnet-4-6");
    EXPECT_EQ(first.total_tokens, 0u);
    // Asking again returns the same row and does not refresh last_active.
    auto again = sessions_->get_or_create("telegram:1", "alice").value();
    EXPECT_EQ(again.last_active, first.last_active);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);

    // The session id alone is the key: a second agent gets an error naming the owner, not a
    // session of its own.
    auto other = sessions_->get_or_create("telegram:1", "bob");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "gateway error: Session 'telegram:1' belongs to agent 'alice', not 'bob'");
}

TEST_F(SessionTest, MessagesAddUpAndHiddenOnesAreOnlyCounted) {
    sessions_->get_or_create("s", "a").value();
    for (auto [text, tokens] : {std::pair{"one", 5u}, {"two", 7u}, {"three", 11u}}) {
        ASSERT_TRUE(sessions_->append_message("s", "user", text, tokens));
    }
    // The total is the sum 5 + 7 + 11 = 23.
    EXPECT_EQ(sessions_->get_or_create("s", "a").value().total_tokens, 23u);
    // Sets the flag directly instead of calling hide_message, so only the effect of the flag on
    // reads is tested here.
    exec("UPDATE session_messages SET hidden = 1 WHERE content = 'two'");
    EXPECT_THAT(contents(sessions_->get_messages("s").value()), ElementsAre("user:one", "user:three"));
    // Asking for more turns than exist gives all the visible ones, and asking for 0 gives an empty
    // text, not an error.
    EXPECT_EQ(sessions_->read_first_n_turns_text("s", 5).value(), "user: one\nuser: three\n");
    EXPECT_EQ(sessions_->read_first_n_turns_text("s", 0).value(), "");
    auto candidates = sessions_->list_summary_candidates().value();
    ASSERT_EQ(candidates.size(), 1u);
    // Three, not two: this count includes the hidden message, unlike the reads above.
    EXPECT_EQ(candidates[0].turn_count, 3u);
    // The session has never been summarized, so there is no age, which is different from an age of
    // zero.
    EXPECT_FALSE(candidates[0].secs_since_last_summary);
}

// A turn run again after a restart finds its message stored by the run the restart cut short
// and keeps it once; the same words sent again in this run, or after an answer, are stored anew.
TEST_F(SessionTest, AMessageStoredBeforeTheRestartIsKeptOnceByItsTurnRunAgain) {
    sessions_->get_or_create("s", "a").value();
    const auto first = sessions_->append_message("s", "user", "hello", 3).value();
    // The cutoff lies one millisecond ahead, so that the message just stored counts as older than
    // the restart even if both times fall in the same millisecond.
    const auto restart = core::now_utc() + std::chrono::milliseconds(1);
    // Waits until the cutoff has passed, so that whatever is stored from here on is newer than the
    // restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Returning the first id shows that the stored row was reused and no second one was added.
    EXPECT_EQ(sessions_->append_message_once("s", "user", "hello", 3, restart).value(), first);
    ASSERT_TRUE(sessions_->append_message("s", "assistant", "hi", 1));
    // After an answer, and sent again in this run: messages of their own.
    const auto later = core::now_utc() + std::chrono::seconds(1);
    // With a cutoff in the future every stored row counts as older, so time cannot be the reason
    // for a new row. The newest message is the assistant's, and that alone makes this "hello" a
    // new message.
    EXPECT_NE(sessions_->append_message_once("s", "user", "hello", 3, later).value(), first);
    // Now the newest message is the same "hello" from the user, but it was stored after the
    // cutoff, so the text is stored again.
    const auto again = sessions_->append_message_once("s", "user", "hello", 3, restart).value();
    EXPECT_NE(again, first);
    EXPECT_THAT(contents(sessions_->get_messages("s").value()), ElementsAre("user:hello", "assistant:hi", "user:hello", "user:hello"));
    // The reused message is counted once: 3 + 1 + 3 + 3 = 10.
    EXPECT_EQ(sessions_->get_or_create("s", "a").value().total_tokens, 3u + 1u + 3u + 3u);
}

// A stopped turn's message: out of every reading and off the total; only its own session's row
// is touched.
TEST_F(SessionTest, AHiddenMessageIsNoLongerReadOrCounted) {
    sessions_->get_or_create("s", "a").value();
    sessions_->get_or_create("t", "a").value();
    const auto first = sessions_->append_message("s", "user", "keep me", 5).value();
    const auto stopped = sessions_->append_message("s", "user", "stopped one", 7).value();
    EXPECT_GT(stopped, first);
    ASSERT_TRUE(sessions_->append_message("t", "user", "elsewhere", 3));

    // The id belongs to session s, but the call names t. It reports success and changes nothing,
    // so the total stays at 5 + 7 = 12.
    ASSERT_TRUE(sessions_->hide_message("t", stopped));
    EXPECT_EQ(sessions_->token_total("s").value(), 12u) << "another session's id changes nothing";
    ASSERT_TRUE(sessions_->hide_message("s", stopped));
    // Hiding twice is allowed and must not take the 7 tokens off again; the total ends at 12 - 7 =
    // 5.
    ASSERT_TRUE(sessions_->hide_message("s", stopped));
    EXPECT_THAT(contents(sessions_->get_messages("s").value()), ElementsAre("user:keep me"));
    // The three readers are checked one by one, because a hidden message that reached the model's
    // history or a compression would be back in use.
    EXPECT_THAT(contents(sessions_->recent_history("s", 10, false).value().recent), ElementsAre("user:keep me"));
    EXPECT_THAT(contents(sessions_->messages_to_compress("s").value().messages), ElementsAre("user:keep me"));
    EXPECT_EQ(sessions_->token_total("s").value(), 5u) << "taken off once";
    EXPECT_THAT(contents(sessions_->get_messages("t").value()), ElementsAre("user:elsewhere"));
}

TEST_F(SessionTest, CompressionLeavesOneSystemMessageAndKeepsTheSummariesOfThePast) {
    sessions_->get_or_create("s", "a").value();
    // Ten messages of 6000 tokens make the 60000 that force_compress returns, which is the total
    // before it clears the history.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sessions_->append_message("s", "user", "m", 6000));
    ASSERT_TRUE(sessions_->set_summary("s", "- earlier", 4));
    ASSERT_TRUE(sessions_->set_pinned("s", "be brief"));

    EXPECT_EQ(sessions_->force_compress("s").value(), 60000u);
    EXPECT_THAT(contents(sessions_->get_messages("s").value()),
                ElementsAre("system:[Session force-compressed \u2014 history cleared to free token budget]"));
    // The notice left by the forced compression is itself covered by through_id, so T replaces it
    // instead of joining it.
    ASSERT_TRUE(sessions_->compress("s", "T", sessions_->messages_to_compress("s").value().through_id));
    EXPECT_THAT(contents(sessions_->get_messages("s").value()), ElementsAre("system:T"));
    auto s = sessions_->get_or_create("s", "a").value();
    EXPECT_EQ(s.summary, "T");
    // The system message that compression leaves adds nothing to the total.
    EXPECT_EQ(s.total_tokens, 0u);
    // Compression changes the session's summary text but not how far the earlier summary reached,
    // nor the pinned text.
    EXPECT_EQ(sessions_->get_summary("s").value().through_turn, 4u);
    EXPECT_EQ(sessions_->get_pinned("s").value(), "be brief");
    // Messages need their session, on every pooled connection alike.
    EXPECT_FALSE(sessions_->force_compress("missing"));
    EXPECT_FALSE(sessions_->append_message("missing", "user", "x", 1));
}

TEST_F(SessionTest, DeletingAndCleaningUpRemoveSessionsWithTheirMessages) {
    for (auto id : {"old-1", "old-2", "new"}) {
        sessions_->get_or_create(id, "a").value();
        ASSERT_TRUE(sessions_->append_message(id, "user", "hi", 1));
    }
    // Moves two of the three sessions far into the past; the third keeps its fresh time and must
    // survive the clean-up.
    exec("UPDATE sessions SET last_active = '2020-01-01T00:00:00+00:00' WHERE id LIKE 'old-%'");
    EXPECT_EQ(sessions_->cleanup_inactive(24).value(), 2u);
    // A second pass finds nothing and reports 0 as a success. The one message left below is the
    // fresh session's, so the messages of the removed sessions went with them.
    EXPECT_EQ(sessions_->cleanup_inactive(24).value(), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_messages"), 1);

    // Deleting an id that does not exist is a success, so callers need not check first.
    ASSERT_TRUE(sessions_->delete_session("nothing-here"));
    ASSERT_TRUE(sessions_->delete_session("new"));
    // Counts cannot be negative, so a sum of zero means that both tables are empty.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions") + scalar("SELECT COUNT(*) FROM session_messages"), 0);
}

TEST_F(SessionTest, SummaryAgeIsAbsentWhenUnreadableAndZeroWhenInTheFuture) {
    for (auto id : {"future", "garbled"}) sessions_->get_or_create(id, "a").value();
    // One time lies ahead of the clock and the other is no time at all. The first must give an age
    // of 0 and not a negative or wrapped number; the second must give no age and not fail the
    // listing for the other sessions.
    exec("UPDATE sessions SET last_summarized_at = '2200-01-01T00:00:00+00:00' WHERE id = 'future';"
         "UPDATE sessions SET last_summarized_at = 'yesterday' WHERE id = 'garbled'");
    const auto candidates = sessions_->list_summary_candidates().value();
    ASSERT_EQ(candidates.size(), 2u);
    // Finds the sessions by id, so the order of the list does not matter.
    for (const auto& c : candidates) {
        if (c.session_id == "future") { EXPECT_EQ(c.secs_since_last_summary, 0u); }
        if (c.session_id == "garbled") { EXPECT_FALSE(c.secs_since_last_summary); }
    }
}

// More callers than pooled connections: each waits for a free one and nothing is lost.
TEST_F(SessionTest, ManyCallersShareThePool) {
    sessions_->get_or_create("s", "a").value();
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        // Twelve threads append 20 one-token messages each, 240 in all. If two callers read and
        // rewrote the total without excluding each other, it would fall short even with every row
        // present, which is why both the total and the row count are checked.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(sessions_->append_message("s", "user", "x", 1));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sessions_->get_or_create("s", "a").value().total_tokens, 240u);
    EXPECT_EQ(sessions_->get_messages("s").value().size(), 240u);
}

// The reply turn's read of a long session gives what slicing the whole session gave: the last
// non-empty system text, the count of the other messages and the last `keep` of them, before
// the newest message or with it.
TEST_F(SessionTest, RecentHistoryIsTheTailOfTheWholeSession) {
    ASSERT_TRUE(sessions_->get_or_create("s", "a"));
    // The plain but slow answer, used as the model: it reads every message and slices in memory.
    auto whole = [&](std::size_t keep, bool before_newest) {
        auto messages = sessions_->get_messages("s").value();
        // The newest message goes before the roles are split, so it may be a system message, which
        // then cannot supply the prior text.
        if (before_newest && !messages.empty()) messages.pop_back();
        RecentHistory want;
        std::vector<SessionMessage> turns;
        for (auto& m : messages) {
            if (m.role == "system") {
                // A later non-empty system text replaces an earlier one, while an empty one leaves
                // it as it was.
                if (!m.content.empty()) want.prior = m.content;
            } else {
                turns.push_back(m);
            }
        }
        want.turn_count = turns.size();
        // The sizes are unsigned, so subtracting without the test would wrap when there are fewer
        // turns than keep. With 51 turns and keep 20 the slice starts at 31; with 2 turns and keep
        // 3 it starts at 0.
        const std::size_t first = turns.size() > keep ? turns.size() - keep : 0;
        want.recent.assign(turns.begin() + static_cast<std::ptrdiff_t>(first), turns.end());
        return want;
    };
    auto check = [&](std::string_view when) {
        // One small and one larger limit, each with and without the newest message, so that short
        // sessions fall under the limit and long ones exceed it.
        for (std::size_t keep : {3u, 20u})
            for (bool before_newest : {false, true}) {
                const auto got = sessions_->recent_history("s", keep, before_newest).value();
                const auto want = whole(keep, before_newest);
                EXPECT_EQ(got.prior, want.prior) << when << " keep " << keep << " before_newest " << before_newest;
                EXPECT_EQ(got.turn_count, want.turn_count) << when << " keep " << keep << " before_newest " << before_newest;
                EXPECT_EQ(contents(got.recent), contents(want.recent)) << when << " keep " << keep << " before_newest " << before_newest;
            }
    };
    check("empty");
    for (int i = 0; i < 60; ++i) {
        // Every seventh message from the fourth on is a system one: 3, 10, 17 and so on up to 59.
        const char* role = i % 7 == 3 ? "system" : i % 2 ? "assistant" : "user";
        // Empty system messages carry no prior text; the newest may itself be a system row.
        const std::string content = std::string(role) == "system" && i % 3 == 0 ? "" : "m" + std::to_string(i);
        ASSERT_TRUE(sessions_->append_message("s", role, content, 1));
        // Message 1 leaves fewer turns than keep 3 and message 2 exactly three. Message 24 is an
        // empty system row, so the prior text is still m17. Message 59 is a system row with text,
        // so leaving out the newest moves the prior text back to m52.
        if (i == 1 || i == 2 || i == 24 || i == 59) check("after message " + std::to_string(i));
    }
    // Hidden rows are not part of the session, the newest among them.
    exec("UPDATE session_messages SET hidden = 1 WHERE content IN ('m40', 'm59')");
    check("with hidden rows");
    // A compression's summary takes the place of what it covers, ahead of later messages.
    const auto source = sessions_->messages_to_compress("s").value();
    // Appended between reading the source and compressing, so its id is above through_id and it
    // has to remain after the summary.
    ASSERT_TRUE(sessions_->append_message("s", "user", "after the read", 1));
    ASSERT_TRUE(sessions_->compress("s", "the summary", source.through_id));
    check("after a compression");
    // Another session's messages are not this one's.
    ASSERT_TRUE(sessions_->get_or_create("t", "a"));
    ASSERT_TRUE(sessions_->append_message("t", "system", "other prior", 1));
    ASSERT_TRUE(sessions_->append_message("t", "user", "other", 1));
    check("beside another session");
    // The idle time's read: the newest visible message of the session, as the whole read has it.
    EXPECT_EQ(sessions_->last_message_time("s").value(), sessions_->get_messages("s").value().back().timestamp);
    // The timestamp is replaced with a word that is no date, which shows that the stored text is
    // returned as it is and makes the row easy to recognise.
    exec("UPDATE session_messages SET timestamp = 'newest' WHERE id = (SELECT MAX(id) FROM session_messages WHERE session_id = 's')");
    EXPECT_EQ(sessions_->last_message_time("s").value(), std::optional<std::string>("newest"));
    // Hiding that row must move the answer back to the message before it, as the full read does.
    exec("UPDATE session_messages SET hidden = 1 WHERE timestamp = 'newest'");
    EXPECT_NE(sessions_->last_message_time("s").value(), std::optional<std::string>("newest"));
    EXPECT_EQ(sessions_->last_message_time("s").value(), sessions_->get_messages("s").value().back().timestamp);
    // A session that does not exist has no last message time, which is an empty value and not an
    // error.
    EXPECT_EQ(sessions_->last_message_time("none").value(), std::nullopt);
}
