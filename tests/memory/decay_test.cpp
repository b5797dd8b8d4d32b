/*
 * Runs decay passes against a real engine and checks what is left in the live table, its full-text
 * index and the archive. A pass first moves old, unimportant, rarely used memories into the
 * archive, then purges archive rows past their retention, and reports both counts. The tests seed
 * memories through the engine or by plain SQL, call run_decay with a fixed time, and read the
 * tables back. Every memory that moves must leave the live table and the index together.
 */
#include "memory/decay.hpp"

#include "memory_test_support.hpp"

#include <gmock/gmock.h>

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;
using core::MemoryLayer;
using ::testing::UnorderedElementsAre;

namespace {

// SQLite's own datetime text ("date time") of an instant, as archived_at holds it.
std::string sqlite_datetime(core::Timestamp t) {
    // Flooring to seconds keeps a fraction out of the text. The T at position 10 becomes a space
    // and the first 19 characters drop the zone: 2024-01-11T12:00:00Z turns into 2024-01-11
    // 12:00:00.
    auto text = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(t));
    text[10] = ' ';
    return text.substr(0, 19);
}

class DecayTest : public EngineTest {
protected:
    // Collects the first column of each row. A statement that fails to prepare or step ends the
    // loop, so an error shows up as a short or empty list.
    std::vector<std::string> column(std::string_view sql) {
        return engine().with_connection([&](core::Db& db) {
            std::vector<std::string> out;
            auto st = db.prepare(sql);
            while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
            return out;
        });
    }

    // Goes through the engine's store, so the full-text row is written too. The tag is derived
    // from the id, which lets a test recognise it in the archive.
    void seed(std::string id, MemoryLayer layer, double importance, double age_days, std::uint32_t access = 0) {
        auto e = make_entry(id, "memory " + id, importance, layer, days_ago(now_, age_days));
        e.access_count = access;
        e.tags = {"t-" + id};
        store("a", e);
    }

    // One instant per test, used both for the seeded ages and for the pass, so the time a test
    // takes cannot move a memory across a cutoff.
    const core::Timestamp now_ = core::now_utc();
};

}  // namespace

// Each seed that stays misses one default condition: importance 3.0 is not below 3, one access is
// one too many, and 29 days is too young where 31 is enough. Procedural memories decay like
// episodic ones, while a semantic one stays even at importance 0 and 400 days.
TEST_F(DecayTest, MovesExactlyTheOldUnimportantUnusedEpisodes) {
    seed("moved", MemoryLayer::Episodic, 2.9, 31);
    seed("procedural", MemoryLayer::Procedural, 0, 400);
    seed("important-enough", MemoryLayer::Episodic, 3.0, 31);
    seed("used-once", MemoryLayer::Episodic, 1, 31, 1);
    seed("too-young", MemoryLayer::Episodic, 1, 29);
    seed("semantic", MemoryLayer::Semantic, 0, 400);

    // Lets the decay module log at info level, which the summary line needs; other modules stay at
    // warn. The default filter is put back after the check.
    log::set_filter(*log::Filter::parse("warn,vellomar_memory::decay=info"));
    log::Capture logs;
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{2, 0}));
    EXPECT_TRUE(logs.contains("Memory decay completed archived=2 deleted=0"));
    log::set_filter(log::Filter{});

    EXPECT_THAT(column("SELECT id FROM memories_archive"), UnorderedElementsAre("moved", "procedural"));
    EXPECT_THAT(column("SELECT id FROM memories"),
                UnorderedElementsAre("important-enough", "used-once", "too-young", "semantic"));
    EXPECT_THAT(column("SELECT memory_id FROM memories_fts"),
                UnorderedElementsAre("important-enough", "used-once", "too-young", "semantic"));
    // The archived copy keeps the content, the tags as JSON text, the layer and the importance.
    // Each underscore in the pattern stands for one character, so it checks the form of
    // archived_at without knowing the time.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_archive WHERE id = 'moved' AND content = 'memory moved' "
                    "AND tags = '[\"t-moved\"]' AND layer = 'episodic' AND importance = 2.9 AND archived_at LIKE '____-__-__ __:__:__'"),
              1);

    // A second pass finds nothing to move, and the rows just archived are far from being purged.
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{0, 0}));
}

TEST_F(DecayTest, QuietPassLogsNothing) {
    seed("young", MemoryLayer::Episodic, 1, 1);
    log::set_filter(*log::Filter::parse("warn,vellomar_memory::decay=info"));
    log::Capture logs;
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{0, 0}));
    EXPECT_FALSE(logs.contains("Memory decay completed"));
    log::set_filter(log::Filter{});
}

TEST_F(DecayTest, AMemoryWhoseIdIsArchivedAlreadyStaysWhereItIs) {
    seed("again", MemoryLayer::Episodic, 1, 40);
    ASSERT_EQ(run_decay(engine(), DecayConfig{}, now_).archived, 1u);
    // The same id stored once more, e.g. by a second import.
    seed("again", MemoryLayer::Episodic, 1, 35);
    // The id is in the archive already, so the new row is not copied, and a row that was not
    // copied must not be deleted either.
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{0, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE id = 'again'"), 1);

    // Another memory decaying in the same pass does not take it along uncopied.
    seed("other", MemoryLayer::Episodic, 1, 40);
    // With "other" moving, the delete step does run. It has to be limited to rows copied in this
    // pass, or "again" would be lost here.
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{1, 0}));
    EXPECT_THAT(column("SELECT id FROM memories"), UnorderedElementsAre("again"));
    EXPECT_THAT(column("SELECT memory_id FROM memories_fts"), UnorderedElementsAre("again"));
}

TEST_F(DecayTest, PurgesArchiveRowsPastRetentionByCalendarDay) {
    seed("trigger", MemoryLayer::Episodic, 5, 1);
    // Importance 5 at one day old keeps this memory in place, so the pass reports nothing. The
    // archive table must exist before the insert below.
    ASSERT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{0, 0}));
    const auto cutoff = days_ago(now_, 90);
    // The cutoff's own calendar day at its last second: later than the cutoff, purged all the same.
    auto same_day = sqlite_datetime(cutoff).substr(0, 10) + " 23:59:59";
    exec(fmt::format(
        "INSERT INTO memories_archive (id, agent_id, content, timestamp, archived_at) VALUES "
        "('d91', 'a', 'x', 't', '{}'), ('d89', 'a', 'x', 't', '{}'), ('same-day', 'a', 'x', 't', '{}')",
        sqlite_datetime(days_ago(now_, 91)), sqlite_datetime(days_ago(now_, 89)), same_day));
    // Retention compares days, not times: with the cutoff at 11 January 12:00, a row archived on
    // 11 January at 23:59:59 is purged. So "d91" and "same-day" go, and "d89" stays.
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{0, 2}));
    EXPECT_THAT(column("SELECT id FROM memories_archive"), UnorderedElementsAre("d89"));
}

TEST_F(DecayTest, AFailedArchivePhaseLeavesEverythingAsItWas) {
    seed("victim", MemoryLayer::Episodic, 1, 60);
    // The trigger fires on the delete from memories, when the copy into the archive has already
    // been made. The pass must then undo that copy and any change to the index.
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON memories BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    log::Capture logs;
    // The failure is not returned to the caller: the result shows zero counts and the reason goes
    // to the log.
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{0, 0}));
    EXPECT_TRUE(logs.contains("Archive phase failed: Archive DELETE failed:"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE id = 'victim'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_fts WHERE memory_id = 'victim'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_archive"), 0);

    // The engine stays usable, and the next pass does the work.
    exec("DROP TRIGGER refuse_delete");
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_).archived, 1u);
}

TEST_F(DecayTest, CustomThresholdsApply) {
    seed("used-twice", MemoryLayer::Episodic, 6, 10, 2);
    seed("used-thrice", MemoryLayer::Episodic, 6, 10, 3);
    // The access limit is inclusive: with a maximum of 2, two accesses still decay and three do
    // not.
    DecayConfig config{.importance_threshold = 7, .max_age_days = 5, .max_access_count = 2, .archive_retention_days = 90};
    EXPECT_EQ(run_decay(engine(), config, now_).archived, 1u);
    EXPECT_THAT(column("SELECT id FROM memories_archive"), UnorderedElementsAre("used-twice"));
    // Far-off cutoffs neither overflow nor match anything.
    DecayConfig forever{.max_age_days = 4'000'000'000u, .archive_retention_days = 4'000'000'000u};
    // Four billion days are about 3.5e14 seconds, which fits in 64 bits, but counted in
    // nanoseconds they would not. The row archived just above must also survive this pass.
    EXPECT_EQ(run_decay(engine(), forever, now_), (DecayResult{0, 0}));
}

TEST_F(DecayTest, MovesBacklogsLargerThanOneChunk) {
    // A year of never-decayed memories, written straight into the file.
    exec("BEGIN");
    // All inserts run in one transaction, since committing each of them separately would be slow.
    engine().with_connection([&](core::Db& db) {
        auto mem = db.prepare("INSERT INTO memories (id, agent_id, content, timestamp, importance) VALUES (?1, 'a', ?2, ?3, 1)");
        auto fts = db.prepare("INSERT INTO memories_fts (rowid, content, agent_id, memory_id, agent_key) "
                              "VALUES (?1, ?2, 'a', ?3, 'k61')");
        const auto old = core::to_rfc3339(days_ago(now_, 200));
        for (int i = 0; i < 12'345; ++i) {
            const auto id = fmt::format("old-{}", i);
            mem->bind_all(id, "backlog memory " + id, old);
            ASSERT_TRUE(mem->run());
            // The full-text row takes the rowid of the memory just inserted, so it must be read
            // before the second insert runs and changes it.
            fts->bind_all(db.last_insert_rowid(), "backlog memory " + id, id);
            ASSERT_TRUE(fts->run());
        }
    });
    exec("COMMIT");
    seed("kept", MemoryLayer::Episodic, 5, 200);
    // A single call has to clear the whole backlog and report the sum, not the size of one chunk.
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_), (DecayResult{12'345, 0}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_archive"), 12'345);
    EXPECT_THAT(column("SELECT id FROM memories"), UnorderedElementsAre("kept"));
    EXPECT_THAT(column("SELECT memory_id FROM memories_fts"), UnorderedElementsAre("kept"));
}

TEST_F(DecayTest, FullTextRowsUnderOtherRowidsAreFoundByMemoryId) {
    seed("swap-a", MemoryLayer::Episodic, 1, 60);
    seed("swap-b", MemoryLayer::Episodic, 9, 60);
    // As after a VACUUM: each memory's full-text row sits under the other's rowid.
    exec(R"sql(
        UPDATE memories_fts SET rowid = -rowid;
        UPDATE memories_fts SET rowid = (SELECT m.rowid FROM memories m WHERE m.id != memories_fts.memory_id)
    )sql");
    // Confirms that the swap took effect. Negating the rowids first frees the old numbers, so rows
    // 1 and 2 go to -1 and -2 and then to 2 and 1 without colliding. It relies on there being
    // exactly two memories.
    ASSERT_EQ(count("SELECT COUNT(*) FROM memories_fts f JOIN memories m ON m.rowid = f.rowid AND m.id = f.memory_id"), 0);
    EXPECT_EQ(run_decay(engine(), DecayConfig{}, now_).archived, 1u);
    // Deleting by rowid would have removed the index row of "swap-b", which sits under the rowid
    // of "swap-a".
    EXPECT_THAT(column("SELECT memory_id FROM memories_fts"), UnorderedElementsAre("swap-b"));
    EXPECT_EQ(engine().search("a", "memory swap-b", 5).value().size(), 1u);
}
