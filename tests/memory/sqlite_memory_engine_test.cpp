/*
 * Checks the SQLite engine from opening to closing: schema, migration, index rebuild, stores,
 * phrase search, scoring, access counts and damaged rows. Tests that need a hand-made database
 * file use plain TEST and open the engine themselves, because EngineTest would already have
 * created the current schema. Many others share EngineTest's engine and look behind it with raw
 * SQL. A store writes memories and memories_fts together; search then narrows by agent, scores the
 * matches and counts the entries it returns.
 */
#include "memory/sqlite_memory_engine.hpp"

#include "memory_test_support.hpp"

#include <gmock/gmock.h>

#include <thread>

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Folds the column names into one row, so a single step is enough and the comparison covers their
// order too. EXPECT is used because ASSERT can't be used in a function that returns a value.
std::string column_names(core::Db& db, std::string_view table) {
    auto st = db.prepare(fmt::format("SELECT group_concat(name, ',') FROM pragma_table_info('{}')", table));
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->column_text(0);
}

}  // namespace

TEST_F(EngineTest, CreatesTheSchemaAndReopensUnchanged) {
    engine().with_connection([](core::Db& db) {
        // layer and the columns after it stand behind created_at. ALTER TABLE ADD COLUMN appends
        // at the end, so a migrated file gets the same order as a new one.
        EXPECT_EQ(column_names(db, "memories"),
                  "id,agent_id,content,timestamp,tags,created_at,layer,importance,access_count,last_accessed,"
                  "source_event");
        EXPECT_EQ(column_names(db, "key_facts"), "id,agent_id,fact,channel,chat_id,source_session,timestamp,access_count");
    });
    // Looks for seven exact names. The helper tables that FTS5 creates have longer names and don't
    // add to the count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_memories_agent', 'idx_memories_timestamp', "
                    "'idx_memories_layer', 'idx_memories_importance', 'idx_facts_agent', 'memories_fts', "
                    "'key_facts_fts')"),
              7);
    store("a", make_entry("m1", "kept across opening"));
    reopen();
    EXPECT_EQ(engine().search("a", "kept across", 5).value().size(), 1u);
}

TEST(EngineSchema, MigratesAnOlderFileKeepingItsRows) {
    vellomar::test::TempHome home;
    const auto path = home / "memory.db";
    {
        // The inner scope closes this connection before the engine opens the file.
        auto db = core::Db::open(path);
        ASSERT_TRUE(db);
        // The oldest layout: no layer, importance or access columns, and an index without an agent
        // key. Row old-2 is in memories but not in the index, so finding it later proves that the
        // index was rebuilt from the table and not copied from the old index.
        ASSERT_TRUE(db->exec(R"sql(
            CREATE TABLE memories (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, content TEXT NOT NULL,
                timestamp TEXT NOT NULL, tags TEXT NOT NULL DEFAULT '[]',
                created_at TEXT NOT NULL DEFAULT (datetime('now')));
            CREATE INDEX idx_memories_agent ON memories(agent_id);
            CREATE VIRTUAL TABLE memories_fts USING fts5(content, agent_id UNINDEXED, memory_id UNINDEXED,
                tokenize='unicode61');
            INSERT INTO memories (id, agent_id, content, timestamp, tags)
                VALUES ('old-1', 'a', 'the harbour opens at dawn', '2024-05-01T08:00:00+00:00', '["port"]');
            INSERT INTO memories_fts (content, agent_id, memory_id) VALUES ('the harbour opens at dawn', 'a', 'old-1');
            INSERT INTO memories (id, agent_id, content, timestamp) VALUES
                ('old-2', 'a', 'a store that never reached the index', '2024-05-02T08:00:00+00:00');
        )sql"));
    }
    // The second pass opens a file that is already migrated, where the migration must find nothing
    // to do and must not fail.
    for (int opening = 0; opening < 2; ++opening) {
        auto engine = SqliteMemoryEngine::open(path);
        ASSERT_TRUE(engine) << engine.error().to_string();
        auto found = (*engine)->get_by_id("a", "old-1").value();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->content, "the harbour opens at dawn");
        EXPECT_THAT(found->tags, ElementsAre("port"));
        // Columns added by the migration carry defaults for old rows: episodic, 5.0, a count of 0,
        // no last use and an empty source event.
        EXPECT_EQ(found->layer, core::MemoryLayer::Episodic);
        EXPECT_EQ(found->importance, 5.0);
        EXPECT_EQ(found->access_count, 0u);
        EXPECT_FALSE(found->last_accessed);
        EXPECT_EQ(found->source_event, "");
        // search_layer is used because it doesn't count accesses. With search, the second pass
        // would find an access count above 0 and fail.
        EXPECT_EQ((*engine)->search_layer("a", "harbour", core::MemoryLayer::Episodic, 5).value().size(), 1u);
        EXPECT_EQ((*engine)->search_layer("a", "never reached", core::MemoryLayer::Episodic, 5).value().size(), 1u);
        EXPECT_TRUE((*engine)->search_layer("b", "harbour", core::MemoryLayer::Episodic, 5).value().empty());
    }
}

// A file from before scoped words: the content itself indexed, beside the agent key, and facts
// indexed without their agent. More rows than one rebuild batch holds.
TEST(EngineSchema, IndexesOfWholeWordsAreRebuiltWithScopedWords) {
    vellomar::test::TempHome home;
    const auto path = home / "memory.db";
    constexpr int ROWS = 4500;
    {
        auto db = core::Db::open(path).value();
        ASSERT_TRUE(db.exec(R"sql(
            CREATE TABLE memories (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, content TEXT NOT NULL,
                timestamp TEXT NOT NULL, tags TEXT NOT NULL DEFAULT '[]',
                created_at TEXT NOT NULL DEFAULT (datetime('now')), layer TEXT NOT NULL DEFAULT 'episodic',
                importance REAL NOT NULL DEFAULT 5.0, access_count INTEGER NOT NULL DEFAULT 0,
                last_accessed TEXT, source_event TEXT DEFAULT '');
            CREATE VIRTUAL TABLE memories_fts USING fts5(content, agent_id UNINDEXED, memory_id UNINDEXED, agent_key,
                tokenize='unicode61');
            CREATE TABLE key_facts (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, fact TEXT NOT NULL,
                channel TEXT DEFAULT '', chat_id TEXT DEFAULT '', source_session TEXT DEFAULT '',
                timestamp TEXT NOT NULL, access_count INTEGER DEFAULT 0);
            CREATE VIRTUAL TABLE key_facts_fts USING fts5(fact, tokenize='unicode61');
        )sql"));
        // One transaction around about 9000 inserts; without it each insert would be a commit of
        // its own and the setup very slow.
        core::Db::Transaction tx(db);
        auto mem = db.prepare("INSERT INTO memories (id, agent_id, content, timestamp) VALUES (?1, ?2, ?3, "
                              "'2025-01-01T00:00:00+00:00')")
                       .value();
        // Old agent keys are k followed by the agent's name in hex: a gives k61, b gives k62.
        auto fts = db.prepare("INSERT INTO memories_fts (rowid, content, agent_id, memory_id, agent_key) "
                              "VALUES (?1, ?2, ?3, ?4, 'k' || hex(?3))")
                       .value();
        for (int i = 0; i < ROWS; ++i) {
            // Even rows go to a and odd ones to b, 2250 each, so the last row, m4499, is b's.
            const auto agent = i % 2 ? "b" : "a";
            const auto content = fmt::format("note {} about the Harbour", i);
            mem.bind_all(fmt::format("m{}", i), agent, content);
            ASSERT_TRUE(mem.run());
            // The rowid must be read right after the memory is inserted and before the index
            // insert runs, which would change it. It ties the index row to its memory.
            fts.bind_all(db.last_insert_rowid(), content, agent, fmt::format("m{}", i));
            ASSERT_TRUE(fts.run());
        }
        ASSERT_TRUE(db.exec("INSERT INTO key_facts (id, agent_id, fact, timestamp) VALUES "
                            "('f1', 'a', 'likes green tea', '2025-01-01T00:00:00+00:00'), "
                            "('f2', 'b', 'likes green tea too', '2025-01-02T00:00:00+00:00'); "
                            "INSERT INTO key_facts_fts (rowid, fact) SELECT rowid, fact FROM key_facts;"));
        ASSERT_TRUE(tx.commit());
    }
    auto engine = SqliteMemoryEngine::open(path).value();
    // EngineTest's helper of the same name isn't available here, since this test builds its file
    // before an engine exists.
    auto count = [&](std::string_view sql) {
        return engine->with_connection([&](core::Db& db) {
            auto st = db.prepare(sql).value();
            EXPECT_TRUE(st.step().value_or(false));
            return st.column_int(0);
        });
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_fts"), ROWS);
    // The rebuild must clean up after itself: nothing with "scoped" in its name may stay in the
    // schema.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_scoped%'"), 0);
    // The last row written, so a rebuild that stopped after its first batch would miss it. The
    // content column must still hold the text as it was, capital letter included.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_fts WHERE memory_id = 'm4499' AND agent_key = 'k62' "
                    "AND content = 'note 4499 about the Harbour'"),
              1);
    // Matches "note 4499 about the Harbour" although the query has a small h: case is folded on
    // both sides.
    auto found = engine->search("b", "4499 about the harbour", 5).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "m4499");
    EXPECT_TRUE(engine->search("a", "4499 about", 5).value().empty());
    // The limit of 10'000 lies above the 2250 rows of agent a, so the size is the true number of
    // matches.
    EXPECT_EQ(engine->search_layer("a", "harbour", core::MemoryLayer::Episodic, 10'000).value().size(), ROWS / 2);
    // Both facts contain "green tea", but only f2 is b's. The old index held no agent, so this
    // fails if the facts were not indexed anew.
    auto facts = engine->search_facts("b", "green tea", 5).value();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].id, "f2");
}

// Searches only read; their counts reach the file from the engine's writer within its interval,
// and whatever is left when the engine closes.
TEST(EngineAccessCounts, ReachOtherEnginesWithinTheIntervalAndOnClose) {
    vellomar::test::TempHome home;
    const auto path = home / "memory.db";
    auto engine = SqliteMemoryEngine::open(path).value();
    // A second engine on the same file sees only what has been written there. Asking the first
    // engine would prove nothing, because EngineTest shows a search's counts through the engine's
    // own connection at once.
    auto other = SqliteMemoryEngine::open(path).value();
    ASSERT_TRUE(engine->store("a", make_entry("m1", "river walk at noon")));
    auto counted = [&] {
        return other->with_connection([&](core::Db& db) {
            auto st = db.prepare("SELECT access_count FROM memories WHERE id = 'm1'").value();
            EXPECT_TRUE(st.step().value_or(false));
            return st.column_int(0);
        });
    };

    ASSERT_EQ(engine->search("a", "river walk", 5).value().size(), 1u);
    // Ten intervals of patience for a slow machine; the loop ends as soon as the count arrives.
    const auto deadline = std::chrono::steady_clock::now() + 10 * SqliteMemoryEngine::ACCESS_FLUSH_INTERVAL;
    while (counted() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(counted(), 1);

    // A search returns the count as it stood before that search: 1 after the one above, then 2.
    // The second value is expected at once, so counts not yet in the file must be included.
    EXPECT_EQ(engine->search("a", "river walk", 5).value().at(0).access_count, 1u);
    EXPECT_EQ(engine->search("a", "river walk", 5).value().at(0).access_count, 2u);
    // Drops the only owner, which closes the engine. Three searches returned m1, and the two since
    // the last check must reach the file now, without waiting for the interval.
    engine.reset();
    EXPECT_EQ(counted(), 3);
}

TEST(EngineSchema, AMigrationThatCannotRunFailsTheOpening) {
    vellomar::test::TempHome home;
    const auto path = home / "memory.db";
    {
        auto db = core::Db::open(path);
        // A view takes the name memories. SQLite can't add a column to a view, so the first ALTER
        // TABLE fails.
        ASSERT_TRUE(db->exec("CREATE TABLE base (id TEXT); CREATE VIEW memories AS SELECT id FROM base;"));
    }
    // Must exist before the engine is opened, or the messages of the failed migration would not be
    // captured.
    log::Capture logs;
    auto engine = SqliteMemoryEngine::open(path);
    ASSERT_FALSE(engine);
    EXPECT_THAT(engine.error().to_string(), HasSubstr("Migration failed: "));
    EXPECT_TRUE(logs.contains("Memory schema migration failed:"));
    EXPECT_TRUE(logs.contains("SQL: ALTER TABLE memories ADD COLUMN layer TEXT NOT NULL DEFAULT 'episodic'"));
}

TEST(EngineStore, AFailedFullTextRowLeavesNoMemoryBehind) {
    vellomar::test::TempHome home;
    const auto path = home / "memory.db";
    {
        // A stand-in full-text table that refuses one text, so the second insert of a store fails.
        auto db = core::Db::open(path);
        // The table has the columns the engine writes, so ordinary texts go in and only those
        // containing "poison" fail the CHECK.
        ASSERT_TRUE(db->exec("CREATE TABLE memories_fts (content TEXT CHECK (content NOT LIKE '%poison%'), "
                             "agent_id TEXT, memory_id TEXT, agent_key TEXT, terms TEXT)"));
    }
    auto engine = SqliteMemoryEngine::open(path).value();
    auto rows = [&](std::string_view table) {
        return engine->with_connection([&](core::Db& db) {
            auto st = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
            st->step();
            return st->column_int(0);
        });
    };

    // The memory row and its index row stand or fall together: when the index refuses the text,
    // memories must be empty again.
    EXPECT_FALSE(engine->store("a", make_entry("p", "poison apple")));
    EXPECT_EQ(rows("memories"), 0);

    std::vector<core::MemoryEntry> batch{make_entry("1", "first"), make_entry("2", "second"),
                                         make_entry("3", "poison pear"), make_entry("4", "fourth")};
    // Stops at the third entry. The first two stay stored, and the fourth, which would pass the
    // CHECK, is not stored. The caller learns from stored = 2 how far it got.
    auto outcome = engine->store_many("a", batch);
    EXPECT_EQ(outcome.stored, 2u);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(rows("memories"), 2);
    EXPECT_EQ(rows("memories_fts"), 2);
}

TEST_F(EngineTest, StoreFilesUnderTheGivenAgentAndRefusesADuplicateId) {
    auto e = make_entry("m1", "tea with lemon");
    // The agent passed to store wins; the one in the entry is ignored, so an entry can't file
    // itself under someone else.
    e.agent_id = "someone-else";
    e.tags = {"drink", "茶"};
    e.source_event = "mcp_internal";
    e.last_accessed = core::parse_rfc3339("2025-01-02T03:04:05.5+00:00");
    store("a", e);
    // The id is the primary key, so the second store fails as a whole and must not add an index
    // row either.
    EXPECT_FALSE(engine().store("a", e));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_fts"), 1);

    auto back = engine().get_by_id("a", "m1").value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->agent_id, "a");
    EXPECT_THAT(back->tags, ElementsAre("drink", "茶"));
    EXPECT_EQ(back->source_event, "mcp_internal");
    EXPECT_EQ(back->last_accessed, e.last_accessed);
    // Pins the stored text itself: tags as JSON without spaces and with non-ASCII letters
    // unescaped, times with three decimals, so 05.5 becomes 05.500.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE tags = '[\"drink\",\"茶\"]' "
                    "AND last_accessed = '2025-01-02T03:04:05.500+00:00'"),
              1);
}

TEST_F(EngineTest, StoreSucceedsWhenItsFullTextRowidIsTaken) {
    store("a", make_entry("m1", "first note"));
    // A stray full-text row under the rowid the next memory will get.
    exec("INSERT INTO memories_fts (rowid, content, agent_id, memory_id, agent_key) "
         "VALUES ((SELECT MAX(rowid) + 1 FROM memories), 'stray', 'a', 'gone', 'k61')");
    // m1 has rowid 1, so m2 gets 2, where the stray row already sits. A plain insert under that
    // rowid would break the index's key and fail the store.
    store("a", make_entry("m2", "second note"));
    EXPECT_EQ(ids(engine().search("a", "second note", 5).value()), std::vector<std::string>{"m2"});
}

TEST_F(EngineTest, SearchNeverReturnsAnotherAgentsMemory) {
    store("alice", make_entry("a1", "the secret code is blue"));
    store("bob", make_entry("b1", "the secret code is blue"));
    store("bob", make_entry("b2", "the secret code is green"));
    // Agent names that a tokenizer could confuse: folding case turns Alice into alice, and
    // splitting at the hyphen finds alice in alice-2. In hex the names stay apart, since A is 41
    // and a is 61.
    store("Alice", make_entry("A1", "the secret code is red"));
    store("alice-2", make_entry("a2", "the secret code is red"));
    EXPECT_THAT(ids(engine().search("alice", "secret code", 10).value()), ElementsAre("a1"));
    EXPECT_THAT(ids(engine().search_layer("alice", "secret code", core::MemoryLayer::Episodic, 10).value()),
                ElementsAre("a1"));
    // Entries from make_entry have importance 5, which is just enough to be listed here.
    EXPECT_THAT(engine().search_successful_conversations("alice", "secret code", 10).value(),
                ElementsAre("the secret code is blue"));
    EXPECT_EQ(engine().search("bob", "secret code", 10).value().size(), 2u);
    EXPECT_TRUE(engine().search("carol", "secret code", 10).value().empty());
}

TEST_F(EngineTest, SearchMatchesTheQueryAsOnePhrase) {
    store("a", make_entry("in-order", "I will say hello now to everyone"));
    store("a", make_entry("shuffled", "now say hello"));
    store("a", make_entry("syntax", "NEAR the column: content OR more"));
    // The quotes only separate words, so the query is the phrase "say hello now". The shuffled
    // entry has the same three words in another order and must not match.
    EXPECT_THAT(ids(engine().search("a", "say \"hello\" now", 10).value()), ElementsAre("in-order"));
    // Text that means something to FTS5 is only ever words to match.
    for (std::string_view q : {"\"", "\"\"\"", "content: OR", "NEAR(say hello)", "hello*", "-now", "(", "a AND"}) {
        // Only success is checked here; what these odd queries find doesn't matter.
        auto r = engine().search("a", q, 10);
        EXPECT_TRUE(r) << q << ": " << r.error().to_string();
    }
    EXPECT_THAT(ids(engine().search("a", "column: content OR", 10).value()), ElementsAre("syntax"));
}

TEST_F(EngineTest, SearchLooksAtTheFirstFiveHundredCharactersOnly) {
    store("a", make_entry("m", "alpha"));
    // 5 letters and 495 spaces make 500 characters, so "zulu" begins just past the cut and the
    // query is "alpha" alone.
    const std::string query = "alpha" + std::string(495, ' ') + "zulu";
    EXPECT_THAT(ids(engine().search("a", query, 5).value()), ElementsAre("m"));
    // With one space less, the z is character 500 and stays. The phrase is now "alpha z", which
    // the entry doesn't contain.
    EXPECT_TRUE(engine().search("a", "alpha" + std::string(494, ' ') + "zulu", 5).value().empty());
}

TEST_F(EngineTest, SearchCountsEachReturnedEntryOnce) {
    store("a", make_entry("m1", "river walk at noon"));
    store("a", make_entry("m2", "river walk in rain"));
    store("a", make_entry("m3", "mountain hike"));

    // A blank query and a limit of 0 both succeed with nothing, and neither counts an access.
    EXPECT_TRUE(engine().search("a", "   ", 5).value().empty());
    EXPECT_TRUE(engine().search("a", "river walk", 0).value().empty());
    EXPECT_EQ(count("SELECT SUM(access_count) FROM memories"), 0);

    auto found = engine().search("a", "river walk", 5).value();
    ASSERT_EQ(found.size(), 2u);
    for (const auto& e : found) {
        // The returned entries show their state before this search, although the database already
        // reports the new count.
        EXPECT_EQ(e.access_count, 0u);
        EXPECT_FALSE(e.last_accessed);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE access_count = 1 AND last_accessed IS NOT NULL"), 2);
    // All entries of one search share a single time of use.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT last_accessed) FROM memories WHERE last_accessed IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'm3'"), 0);

    auto again = engine().search("a", "river walk", 1).value();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].access_count, 1u);
    // The limit was 1, so only the entry handed out was counted: 2 + 1 = 3. The other match stays
    // at 1.
    EXPECT_EQ(count("SELECT SUM(access_count) FROM memories"), 3);
}

TEST(SearchScore, WeighsRecencyImportanceAndPosition) {
    const auto now = core::now_utc();
    struct Case {
        double importance;
        std::size_t position;
        core::Timestamp used;
        double want;
    };
    // The score is 0.25 * 0.995^hours + 0.35 * importance / 10 + 0.4 / (position + 1). For
    // importance 1 at position 1, used now, that is 0.25 + 0.035 + 0.2 = 0.485. Hours are whole:
    // 119 minutes count as 1. A time in the future counts as 0 hours, so it earns no more than
    // "now".
    const Case cases[] = {
        {10, 2, now, 0.25 + 0.35 + 0.4 / 3},
        {1, 1, now, 0.25 + 0.035 + 0.2},
        {0, 3, now, 0.25 + 0.1},
        {0, 0, now - std::chrono::hours(100), 0.25 * std::pow(0.995, 100) + 0.4},
        {0, 0, now - std::chrono::minutes(119), 0.25 * 0.995 + 0.4},
        {0, 0, now + std::chrono::hours(48), 0.25 + 0.4},
    };
    for (const auto& c : cases) {
        auto e = make_entry("x", "x", c.importance, core::MemoryLayer::Episodic, c.used);
        EXPECT_NEAR(search_score(e, c.position, now), c.want, 1e-12) << c.importance << " @" << c.position;
    }
    // The last use counts, not the storing time.
    auto e = make_entry("x", "x", 0, core::MemoryLayer::Episodic, now - std::chrono::hours(1000));
    e.last_accessed = now;
    // 0.25 + 0 + 0.4 = 0.65. Had the storing time counted, recency would have shrunk to about
    // 0.002.
    EXPECT_NEAR(search_score(e, 0, now), 0.65, 1e-12);
}

TEST_F(EngineTest, SearchRanksImportantAndRecentlyUsedMemoriesFirst) {
    const auto now = core::now_utc();
    // Equal text, so full-text rank barely separates them; importance and recency decide.
    store("a", make_entry("minor", "ferry timetable", 1));
    store("a", make_entry("major", "ferry timetable", 10));
    // The limit applies after scoring. Even if "minor" came first in the index, it would score
    // 0.25 + 0.035 + 0.4 = 0.685 against 0.25 + 0.35 + 0.2 = 0.8 for "major".
    EXPECT_THAT(ids(engine().search("a", "ferry", 1).value()), ElementsAre("major"));

    store("b", make_entry("stale", "lantern festival", 5, core::MemoryLayer::Episodic, now - std::chrono::hours(2000)));
    store("b", make_entry("fresh", "lantern festival", 5, core::MemoryLayer::Episodic, now));
    // After 2000 hours recency is worth almost nothing. At best "stale" gets 0.175 + 0.4 = 0.575,
    // and "fresh" in second place still gets 0.25 + 0.175 + 0.2 = 0.625.
    EXPECT_THAT(ids(engine().search("b", "lantern", 2).value()), ElementsAre("fresh", "stale"));
}

TEST_F(EngineTest, DamagedRowsReadWithDefaults) {
    exec(R"sql(
        INSERT INTO memories (id, agent_id, content, timestamp, tags, layer, importance, access_count,
                              last_accessed, source_event)
        VALUES ('bad', 'a', 'odd row', 'yesterday-ish', 'not json', 'Semantic', 4.5, -3, 'never', NULL),
               ('proc', 'a', 'procedure', '2025-01-01T00:00:00+00:00', '["x", 1]', 'procedural', 2,
                5000000000, NULL, 'x'),
               ('text', 'a', 'words where numbers belong', '2025-01-01T00:00:00+00:00', '[]', 'episodic',
                'very', 'often', NULL, '');
    )sql");
    log::Capture logs;
    // Taken before the read, so that the replacement for the unreadable timestamp can be
    // recognised: it can't be earlier than this.
    const auto before = core::now_utc();
    auto bad = engine().get_by_id("a", "bad").value().value();
    EXPECT_GE(bad.timestamp, before);
    EXPECT_TRUE(bad.tags.empty());
    // Layer names are matched exactly; "Semantic" with a capital is unknown and reads as Episodic.
    EXPECT_EQ(bad.layer, core::MemoryLayer::Episodic);
    EXPECT_EQ(bad.importance, 4.5);
    EXPECT_EQ(bad.access_count, 0u);
    EXPECT_FALSE(bad.last_accessed);
    EXPECT_EQ(bad.source_event, "");
    EXPECT_TRUE(logs.contains("failed to parse memory timestamp, falling back to now timestamp=yesterday-ish"));
    EXPECT_TRUE(logs.contains("failed to parse memory tags JSON, falling back to empty tags_json=not json"));

    auto proc = engine().get_by_id("a", "proc").value().value();
    EXPECT_EQ(proc.layer, core::MemoryLayer::Procedural);
    // One element that isn't a string spoils the whole list, so the valid "x" is dropped too.
    EXPECT_TRUE(proc.tags.empty());
    // 5000000000 is more than 32 bits can hold. Like the negative count above, it reads as 0 and
    // is not cut to some other number.
    EXPECT_EQ(proc.access_count, 0u);

    // SQLite keeps a text it cannot convert in a REAL or INTEGER column; it reads as the default.
    auto text = engine().get_by_id("a", "text").value().value();
    EXPECT_EQ(text.importance, 5.0);
    EXPECT_EQ(text.access_count, 0u);
}
