// Compression replaces exactly the messages it summarised: whatever lands meanwhile stays, and
// the token total is what remains.
#include "gateway/chat/session.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vellomar;
using gateway::chat::SessionManager;

// Every test starts with one session, "web:1", holding m0, m1 and m2 at 100 tokens each, so its
// total is 300 before anything is compressed.
class SessionCompress : public ::testing::Test {
protected:
    SessionCompress() {
        sessions = SessionManager::open(home / "sessions.db").value();
        EXPECT_TRUE(sessions->get_or_create("web:1", "ops"));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(sessions->append_message("web:1", i % 2 ? "assistant" : "user", "m" + std::to_string(i), 100));
    }
    test::TempHome home;
    std::shared_ptr<SessionManager> sessions;
};

TEST_F(SessionCompress, AMessageArrivingAfterTheReadSurvivesInItsPlace) {
    auto source = sessions->messages_to_compress("web:1");
    ASSERT_TRUE(source);
    ASSERT_EQ(source->messages.size(), 3u);
    ASSERT_TRUE(sessions->append_message("web:1", "user", "late", 7));

    // The id from the earlier read marks how far the summary reaches. "late" was appended after
    // that read, so it lies beyond the id and must stay behind the summary.
    ASSERT_TRUE(sessions->compress("web:1", "summary", source->through_id));
    auto left = sessions->get_messages("web:1").value();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].role, "system");
    EXPECT_EQ(left[0].content, "summary");
    EXPECT_EQ(left[1].content, "late");
    // The three summarised messages take their 300 tokens with them and the summary adds none,
    // which leaves the 7 of "late".
    EXPECT_EQ(sessions->token_total("web:1").value(), 7u);
}

TEST_F(SessionCompress, AMissingSessionHasNothingToCompress) {
    // The outer value succeeds and the inner one is empty, so an unknown session is an answer and
    // not an error.
    EXPECT_FALSE(sessions->token_total("web:none").value().has_value());
    EXPECT_FALSE(sessions->messages_to_compress("web:none"));
}

}  // namespace
