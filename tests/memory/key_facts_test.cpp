/*
 * Covers key facts, the short statements an agent keeps about a user, from storing to finding,
 * counting and repeating them. store_fact adds a row each time it succeeds, while remember_fact
 * first looks for a similar fact in the same chat and bumps its count instead. search_facts looks
 * across one agent's facts and search_chat_facts within one chat of that agent. Both fall back to
 * the newest facts in their own scope when nothing matches, so several tests are arranged to tell
 * a real match from the fallback.
 */
#include "memory/fact_extraction.hpp"

#include "memory_test_support.hpp"

#include <gmock/gmock.h>

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;
using ::testing::ElementsAre;

namespace {

// Keeps the order of the results, so callers can check ranking as well as content.
std::vector<std::string> texts(const std::vector<KeyFact>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.fact);
    return out;
}

}  // namespace

TEST_F(EngineTest, FactsAreStoredWithTheirOriginAndFoundByTheirWords) {
    auto id = engine().store_fact("a", "likes green tea", "telegram", "telegram:42", "sess-1").value();
    // The same text for the same chat gives a second row with its own id. Joining repeats is the
    // work of remember_fact, not of store_fact.
    auto second = engine().store_fact("a", "likes green tea", "telegram", "telegram:42", "sess-2").value();
    EXPECT_NE(id, second);
    auto facts = engine().search_facts("a", "likes green tea", 2).value();
    ASSERT_EQ(facts.size(), 2u);
    // Both facts match equally well, so their order is not relied on; the id picks out the one
    // stored for sess-1.
    const auto& f = facts[0].id == id ? facts[0] : facts[1];
    EXPECT_EQ(f.agent_id, "a");
    EXPECT_EQ(f.channel, "telegram");
    EXPECT_EQ(f.chat_id, "telegram:42");
    EXPECT_EQ(f.source_session, "sess-1");
    EXPECT_TRUE(core::parse_rfc3339(f.timestamp));
    EXPECT_EQ(f.access_count, 0u);
}

TEST_F(EngineTest, FactSearchReadsChatTextAsWordsOnly) {
    // The older fact is the one to find: the newest-facts fallback would return the other.
    ASSERT_TRUE(engine().store_fact("a", "The user's name is Bob \"Bobby\" O'Neil.", "", "", ""));
    ASSERT_TRUE(engine().store_fact("a", "Works at: the harbour office, pier 3.", "", "", ""));
    ASSERT_TRUE(engine().store_fact("a", "Favourite drink is green tea", "", "", ""));
    struct Case {
        std::string_view query, want;
    };
    // The first four queries each match one of the two older facts. The last three use FTS5
    // operators, a column filter, a prefix star and an unbalanced parenthesis. Read as plain words
    // they match no fact, so the newest one, about the drink, comes back. For the very last query
    // the point is mostly that it raises no syntax error.
    for (auto [query, want] : {Case{"name is Bob.", "The user's name is Bob \"Bobby\" O'Neil."},
                               {"\"Bobby\" O'Neil", "The user's name is Bob \"Bobby\" O'Neil."},
                               {"Works at: the harbour", "Works at: the harbour office, pier 3."},
                               {"user's name", "The user's name is Bob \"Bobby\" O'Neil."},
                               {"name OR drink", "Favourite drink is green tea"},
                               {"harbour NOT office", "Favourite drink is green tea"},
                               {"fact: (green* AND tea", "Favourite drink is green tea"}}) {
        // With a limit of 1, a match that was missed shows up as the wrong fact and not merely as
        // a lower rank.
        auto facts = engine().search_facts("a", query, 1);
        ASSERT_TRUE(facts) << query << ": " << facts.error().to_string();
        ASSERT_EQ(facts->size(), 1u) << query;
        EXPECT_EQ(facts->front().fact, want) << query;
    }
}

TEST_F(EngineTest, FactSearchFallsBackToTheNewestFactsOfTheAgent) {
    ASSERT_TRUE(engine().store_fact("a", "first fact here", "", "", ""));
    ASSERT_TRUE(engine().store_fact("a", "second fact here", "", "", ""));
    ASSERT_TRUE(engine().store_fact("a", "third fact here", "", "", ""));
    ASSERT_TRUE(engine().store_fact("b", "fact of another agent", "", "", ""));
    // No fact holds these words, so the two newest of agent a are returned, newest first. The fact
    // of agent b is newer still and must not appear.
    EXPECT_THAT(texts(engine().search_facts("a", "nothing matches", 2).value()),
                ElementsAre("third fact here", "second fact here"));
    // A blank query takes the same fallback path and is no error.
    EXPECT_THAT(texts(engine().search_facts("a", "  ", 1).value()), ElementsAre("third fact here"));
    EXPECT_THAT(texts(engine().search_facts("b", "fact", 5).value()), ElementsAre("fact of another agent"));
    // The fallback has nothing to offer an agent without facts; the result is an empty list.
    EXPECT_TRUE(engine().search_facts("c", "fact", 5).value().empty());
}

// A chat's facts are its own: neither a match in another chat nor another chat's newest facts
// reach it, and a fact stored without its chat reaches none.
TEST_F(EngineTest, AChatIsGivenOnlyItsOwnFacts) {
    ASSERT_TRUE(engine().store_fact("scout", "The user earns 9000 crowns a month", "webchat", "webchat:10.0.0.1:aa", "s-admin"));
    ASSERT_TRUE(engine().store_fact("scout", "The user earns nothing from the side project", "telegram", "42", "telegram:42"));
    ASSERT_TRUE(engine().store_fact("scout", "The user deploys on Fridays", "telegram", "77", "telegram:77"));
    ASSERT_TRUE(engine().store_fact("scout", "The user earns a bonus in spring", "", "", ""));
    // Same channel and chat id as the Fridays fact but under another agent. A lookup by chat alone
    // would return this one for "user earns" and hide the fallback.
    ASSERT_TRUE(engine().store_fact("other", "The user earns a pension", "telegram", "77", "telegram:77"));
    struct Case {
        FactChat chat;
        std::string_view query;
        std::vector<std::string> want;
    };
    // No chat asked about here holds more than one fact of scout, so the limit of 3 leaves room
    // for a fact leaking in from elsewhere to be seen.
    const Case cases[] = {
        {{"webchat", "webchat:10.0.0.1:aa"}, "what does the user earn", {"The user earns 9000 crowns a month"}},
        {{"telegram", "42"}, "user earns", {"The user earns nothing from the side project"}},
        // No match in the chat: its own newest facts, never the agent's.
        {{"telegram", "77"}, "user earns", {"The user deploys on Fridays"}},
        // The same chat id under another channel is another chat.
        {{"line", "42"}, "user earns", {}},
        {{"telegram", "99"}, "anything", {}},
        {{"", ""}, "user earns", {}},
    };
    for (const auto& c : cases) {
        auto facts = engine().search_chat_facts("scout", c.chat, c.query, 3);
        ASSERT_TRUE(facts) << c.chat.channel << ":" << c.chat.chat_id << " " << facts.error().to_string();
        EXPECT_EQ(texts(*facts), c.want) << c.chat.channel << ":" << c.chat.chat_id;
    }
}

TEST_F(EngineTest, BumpingAFactCountsItsReuse) {
    auto id = engine().store_fact("a", "prefers mornings", "", "", "").value();
    ASSERT_TRUE(engine().bump_fact_access(id));
    ASSERT_TRUE(engine().bump_fact_access(id));
    // Bumping an unknown id succeeds and changes nothing, so a caller can't learn from the result
    // whether the fact exists.
    ASSERT_TRUE(engine().bump_fact_access("no-such-fact"));
    EXPECT_EQ(engine().get_recent_facts("a", 1).value().at(0).access_count, 2u);
}

TEST_F(EngineTest, AFactWithANullColumnFailsTheRead) {
    // Raw SQL is used to get a NULL into channel. One such row fails the whole read; it is neither
    // skipped nor filled with a default, unlike a memory whose source_event is NULL.
    exec("INSERT INTO key_facts (id, agent_id, fact, channel, timestamp) VALUES ('f', 'a', 'x', NULL, 't')");
    EXPECT_FALSE(engine().get_recent_facts("a", 5));
}

TEST_F(EngineTest, RememberingAFactAgainOnlyCountsItsReuse) {
    const std::string fact = "The user lives in Tainan, near the old fort.";
    EXPECT_EQ(remember_fact(engine(), "a", fact, "line", "line:1", "s"), FactOutcome::Stored);
    // The repeat finds the stored fact and bumps it: still one row, with an access count of 1,
    // since the first saying counts as 0.
    EXPECT_EQ(remember_fact(engine(), "a", fact, "line", "line:1", "s"), FactOutcome::Reinforced);
    EXPECT_EQ(count("SELECT COUNT(*) FROM key_facts"), 1);
    EXPECT_EQ(count("SELECT access_count FROM key_facts"), 1);

    // Said in another chat, it is that chat's fact.
    EXPECT_EQ(remember_fact(engine(), "a", fact, "line", "line:2", "s"), FactOutcome::Stored);
    EXPECT_EQ(count("SELECT COUNT(*) FROM key_facts WHERE chat_id = 'line:2'"), 1);

    // Four of five words shared: similarity exactly 0.8 is a new fact, not the same one.
    ASSERT_TRUE(engine().store_fact("b", "one two three four", "line", "line:1", ""));
    // Four shared words out of five distinct ones give 4 / 5 = 0.8. The similarity must be above
    // that limit to count as the same fact, so changing the comparison to include 0.8 would make
    // this Reinforced.
    EXPECT_EQ(remember_fact(engine(), "b", "one two three four five", "line", "line:1", ""), FactOutcome::Stored);
    EXPECT_EQ(count("SELECT COUNT(*) FROM key_facts WHERE agent_id = 'b'"), 2);
}
