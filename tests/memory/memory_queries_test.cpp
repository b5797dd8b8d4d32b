/*
 * Covers the reads that sit beside plain search: recent entries, lookup by id, search within a
 * layer, and the figures drawn from episodic and semantic entries. Each test stores a few entries
 * that should count, plus some that differ in just one respect, such as agent, layer, age or
 * importance. These reads look at memories without using them, so the tests of list_recent and
 * search_layer also check that access counts stay at 0.
 */
#include "memory_test_support.hpp"

#include <gmock/gmock.h>

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;
using ::testing::ElementsAre;
using core::MemoryLayer;

TEST_F(EngineTest, ListRecentIsNewestFirstAndOwnAgentOnly) {
    const auto now = core::now_utc();
    // Stored out of time order, so sorting by insertion would put "mid" first and be caught.
    store("a", make_entry("old", "one", 5, MemoryLayer::Episodic, now - std::chrono::hours(3)));
    store("a", make_entry("new", "two", 5, MemoryLayer::Episodic, now - std::chrono::hours(1)));
    store("a", make_entry("mid", "three", 5, MemoryLayer::Episodic, now - std::chrono::hours(2)));
    store("b", make_entry("other", "four", 5, MemoryLayer::Episodic, now));
    EXPECT_THAT(ids(engine().list_recent("a", 2).value()), ElementsAre("new", "mid"));
    EXPECT_EQ(count("SELECT SUM(access_count) FROM memories"), 0);

    EXPECT_TRUE(engine().get_by_id("a", "old").value());
    // An id that belongs to another agent looks just like an unknown id: the call succeeds with an
    // empty optional and gives no hint that the entry exists.
    EXPECT_FALSE(engine().get_by_id("b", "old").value());
    EXPECT_FALSE(engine().get_by_id("a", "missing").value());
}

TEST_F(EngineTest, LayerSearchKeepsToItsLayer) {
    // The episodic entry repeats the words and has the higher importance. If the layer were
    // ignored it would come back as well.
    store("a", make_entry("ep", "garden roses garden roses", 9, MemoryLayer::Episodic));
    store("a", make_entry("sem", "the garden roses bloom in spring every year", 1, MemoryLayer::Semantic));
    EXPECT_THAT(ids(engine().search_layer("a", "garden roses", MemoryLayer::Semantic, 5).value()),
                ElementsAre("sem"));
    EXPECT_THAT(ids(engine().search_layer("a", "garden roses", MemoryLayer::Episodic, 5).value()),
                ElementsAre("ep"));
    EXPECT_TRUE(engine().search_layer("a", " ", MemoryLayer::Episodic, 5).value().empty());
    EXPECT_TRUE(engine().search_layer("b", "garden", MemoryLayer::Episodic, 5).value().empty());
    EXPECT_EQ(count("SELECT SUM(access_count) FROM memories"), 0);
}

TEST_F(EngineTest, EpisodicPressureSumsRecentEpisodicImportance) {
    const auto now = core::now_utc();
    store("a", make_entry("1", "x", 8, MemoryLayer::Episodic, now));
    store("a", make_entry("2", "y", 7, MemoryLayer::Episodic, now - std::chrono::hours(1)));
    store("a", make_entry("3", "z", 9, MemoryLayer::Semantic, now));
    store("a", make_entry("4", "w", 9, MemoryLayer::Episodic, now - std::chrono::hours(30)));
    store("b", make_entry("5", "v", 9, MemoryLayer::Episodic, now));
    // Only entries 1 and 2 count: (8 + 7) / 10 = 1.5. Entry 3 is semantic, entry 4 lies before the
    // given start and entry 5 belongs to another agent.
    EXPECT_DOUBLE_EQ(engine().episodic_pressure("a", now - std::chrono::hours(2)), 1.5);
    EXPECT_DOUBLE_EQ(engine().episodic_pressure("nobody", now - std::chrono::hours(2)), 0.0);
    // The method returns a bare double with no room for an error, so a failed query reads as no
    // pressure.
    exec("DROP TABLE memories_fts; DROP TABLE memories;");
    EXPECT_DOUBLE_EQ(engine().episodic_pressure("a", now - std::chrono::hours(2)), 0.0);
}

TEST_F(EngineTest, SemanticConflictCountWeighsImportantEpisodesAgainstRules) {
    const auto now = core::now_utc();
    // Ten episodes, the first at exactly 7.0, which still counts as important. The entry at 6.9
    // and the one nine days old are left out.
    for (int i = 0; i < 10; ++i) store("a", make_entry(fmt::format("e{}", i), "x", i == 0 ? 7.0 : 8.0));
    store("a", make_entry("low", "x", 6.9));
    store("a", make_entry("old", "x", 9, MemoryLayer::Episodic, now - std::chrono::hours(24 * 9)));
    store("a", make_entry("s1", "x", 5, MemoryLayer::Semantic));
    store("a", make_entry("s2", "x", 5, MemoryLayer::Semantic));
    // The figures fit ten episodes less three for each semantic entry: 10 - 2 * 3 = 4. With four
    // semantic entries 10 - 12 would be negative, and the result stops at 0.
    EXPECT_EQ(engine().semantic_conflict_count("a"), 4u);
    store("a", make_entry("s3", "x", 5, MemoryLayer::Semantic));
    store("a", make_entry("s4", "x", 5, MemoryLayer::Semantic));
    EXPECT_EQ(engine().semantic_conflict_count("a"), 0u);
}

TEST_F(EngineTest, SuccessfulConversationsAreImportantEpisodesNewestFirst) {
    const auto now = core::now_utc();
    store("a", make_entry("older", "refund handled smoothly", 6, MemoryLayer::Episodic, now - std::chrono::hours(5)));
    // Importance 5 is just enough and 4.9 is not. This entry is less important than "older" but
    // comes first, so time decides the order.
    store("a", make_entry("newer", "second refund handled well", 5, MemoryLayer::Episodic, now));
    store("a", make_entry("weak", "refund handled badly", 4.9, MemoryLayer::Episodic, now));
    store("a", make_entry("rule", "refund handled per policy", 9, MemoryLayer::Semantic, now));
    auto found = engine().search_successful_conversations("a", "refund handled", 10).value();
    EXPECT_THAT(found, ElementsAre("second refund handled well", "refund handled smoothly"));
    EXPECT_TRUE(engine().search_successful_conversations("a", "", 10).value().empty());
}
