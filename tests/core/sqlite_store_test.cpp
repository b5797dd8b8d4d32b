/*
 * Checks a SQLite store guarded by a single connection and a pool that lends out several, against
 * real files and in-memory databases. A schema is applied in a fixed order, tables, then added
 * columns, then indexes, and the error that comes back names the step that stopped it. Work
 * reaches a connection through a callback passed to `with`, and statements, transactions and row
 * collection are used inside that callback. The pool tests use latches, promises and a condition
 * variable to pin down which thread holds a connection before they assert anything about waiting.
 */
#include "core/sqlite_store.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace vellomar::core;

namespace {

// Neither column is in the CREATE TABLE text of SCHEMA, so a new file gets them through ALTER
// TABLE just as an old one does. SQLite refuses to add a NOT NULL column without a non-null
// default, so `pinned` has to carry one.
constexpr Migration MIGRATIONS[] = {{"notes", "pinned INTEGER NOT NULL DEFAULT 0"}, {"notes", "owner TEXT"}};
// The index names `pinned`, which exists only after the migrations have run; built straight after
// the tables, it would fail on an unknown column.
constexpr Schema SCHEMA{"CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, body TEXT NOT NULL)", MIGRATIONS,
                        "CREATE INDEX IF NOT EXISTS idx_notes_pinned ON notes(pinned)"};

struct Note {
    std::string id, body;
    std::int64_t pinned;
};

// Column numbers start at 0 and follow the SELECT list in all_notes, so a change to one needs the
// same change in the other.
Note read_note(const Statement& row) { return {row.column_text(0), row.column_text(1), row.column_int(2)}; }

// Rows are collected before the callback returns, while the statement handle is still held. Each
// Note owns its strings, so the vector can leave the callback.
SqliteResult<std::vector<Note>> all_notes(SqliteStore& store) {
    return store.with([](SqliteStore::Conn& c) -> SqliteResult<std::vector<Note>> {
        auto st = c.statement("SELECT id, body, pinned FROM notes ORDER BY id");
        if (!st) return std::unexpected(st.error());
        return collect(**st, read_note);
    });
}

}  // namespace

TEST(SqliteStore, MigratesAnOlderFileThenBuildsIndexesOnTheNewColumns) {
    vellomar::test::TempHome home;
    {
        // The inner block closes this connection before the store opens the file. The table has
        // the old two-column shape and one row, which the migration must keep.
        auto db = Db::open(home / "notes.db");
        ASSERT_TRUE(db->exec("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL);"
                             "INSERT INTO notes VALUES ('n1', 'kept');"));
    }
    // The first pass alters the old table; the second meets a file that already has the columns
    // and the index, and must change nothing.
    for (int opening = 0; opening < 2; ++opening) {
        auto db = SqliteStore::open_db(home.path(), "notes.db", SCHEMA);
        ASSERT_TRUE(db) << db.error().to_string();
        EXPECT_TRUE(db->has_column("notes", "owner"));
        auto idx = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_notes_pinned'");
        ASSERT_TRUE(idx->step().value());
        EXPECT_EQ(idx->column_int(0), 1);
        SqliteStore store(std::move(*db));
        auto notes = all_notes(store);
        ASSERT_TRUE(notes);
        ASSERT_EQ(notes->size(), 1u);
        EXPECT_EQ((*notes)[0].body, "kept");
        // The row predates the column, so the 0 comes from the default in the migration.
        EXPECT_EQ((*notes)[0].pinned, 0);
    }
}

TEST(SqliteStore, AColumnTheTableWasMadeWithIsNotAddedAgain) {
    vellomar::test::TempHome home;
    // Here the table text already makes `pinned` while MIGRATIONS still lists it. Adding it
    // blindly would fail as a duplicate column, so the open has to look at the table first. The
    // index text is left out.
    constexpr Schema WITH_PINNED{"CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
                                 "pinned INTEGER NOT NULL DEFAULT 0)",
                                 MIGRATIONS};
    auto db = SqliteStore::open_db(home.path(), "notes.db", WITH_PINNED);
    ASSERT_TRUE(db) << db.error().to_string();
    // Only the missing column was altered in: ALTER TABLE appends its definition to the text.
    auto sql = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'notes'").value();
    ASSERT_TRUE(sql.step().value());
    // SQLite stores the statement without IF NOT EXISTS, and `owner` appears once at the end as
    // the only column that was altered in.
    EXPECT_EQ(sql.column_text(0), "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
                                  "pinned INTEGER NOT NULL DEFAULT 0, owner TEXT)");
}

// Tables, added columns and indexes go in as one transaction: a step that fails leaves none.
TEST(SqliteStore, ANewFilesSchemaGoesInWholeOrNotAtAll) {
    vellomar::test::TempHome home;
    // The first entry succeeds and the second names a table that does not exist, so the failure
    // arrives when there is already a table and a column to undo.
    static constexpr Migration BAD[] = {{"notes", "owner TEXT"}, {"absent", "x TEXT"}};
    static constexpr Schema schema{"CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY)", BAD,
                            "CREATE INDEX IF NOT EXISTS idx_notes_owner ON notes(owner)"};
    auto failed = SqliteStore::open_db(home.path(), "notes.db", schema);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().op, SqliteOp::Migration);
    EXPECT_EQ(failed.error().doing, "ALTER TABLE absent ADD COLUMN x TEXT");
    // A plain open applies no schema, so the count shows what the failed attempt left. Had the
    // table survived, it would be 2: `notes` and the automatic index behind its TEXT primary key.
    auto db = Db::open(home / "notes.db").value();
    auto count = db.prepare("SELECT COUNT(*) FROM sqlite_master").value();
    ASSERT_TRUE(count.step().value());
    EXPECT_EQ(count.column_int(0), 0);
}

TEST(SqliteStore, AFailedStepSaysWhichAndCarriesSqlitesCodes) {
    vellomar::test::TempHome home;
    {
        auto db = Db::open(home / "notes.db");
        // A view called `notes` makes CREATE TABLE IF NOT EXISTS do nothing, so the tables step
        // passes. The first ALTER TABLE then fails, because SQLite cannot add a column to a view.
        ASSERT_TRUE(db->exec("CREATE TABLE base (id TEXT); CREATE VIEW notes AS SELECT id, id AS body FROM base;"));
    }
    auto failed = SqliteStore::open_db(home / "notes.db", SCHEMA);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().op, SqliteOp::Migration);
    EXPECT_EQ(failed.error().doing, "ALTER TABLE notes ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0");
    // No area of its own: each store names its area when it maps the error.
    EXPECT_EQ(failed.error().to_string().find("memory"), std::string::npos);

    SqliteStore store(SqliteStore::open_db(home / "other.db", SCHEMA).value());
    auto dup = store.with([](SqliteStore::Conn& c) -> SqliteResult<void> {
        // The first round inserts the row; the second repeats its primary key, and that error is
        // returned out of `with`.
        for (int i = 0; i < 2; ++i) {
            auto st = c.statement("INSERT INTO notes (id, body) VALUES ('same', 'x')");
            if (auto r = (*st)->run(); !r) return r;
        }
        return {};
    });
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().op, SqliteOp::Step);
    EXPECT_EQ(dup.error().code, 19);             // SQLITE_CONSTRAINT
    // An extended code keeps the primary code in its low byte: 6 * 256 + 19 = 1555.
    EXPECT_EQ(dup.error().extended_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
    EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos) << dup.error().message;
}

TEST(SqliteStore, CachedStatementsArePreparedOnceAndComeBackClean) {
    SqliteStore store(Db::open_in_memory().value());
    // An ASSERT here returns from the lambda only, not from the test, and it needs the lambda to
    // return void.
    store.with([](SqliteStore::Conn& c) {
        const Statement* first = nullptr;
        {
            // Two rows, so a single step leaves the statement with one still pending.
            auto st = c.statement("SELECT ?1 UNION ALL SELECT 2");
            ASSERT_TRUE(st);
            // The address is kept only to be compared once the handle has gone back, to tell a
            // reused statement from a newly prepared one.
            first = &**st;
            (*st)->bind(1, std::int64_t{41});
            ASSERT_TRUE((*st)->step().value());  // left mid-way: the handle resets it
            EXPECT_EQ((*st)->column_int(0), 41);
        }
        auto again = c.statement("SELECT ?1 UNION ALL SELECT 2");
        EXPECT_EQ(&**again, first);
        // Without the reset this step would move on to the pending row and read 2; with the reset
        // but the old binding kept, it would read 41.
        ASSERT_TRUE((*again)->step().value());
        EXPECT_TRUE((*again)->is_null(0));  // the old binding is gone
        EXPECT_FALSE(c.statement("SELEC nonsense"));
    });
}

TEST(SqliteStore, TransactionsRollBackOnFailureAndOnThrow) {
    SqliteStore store(Db::open_in_memory().value());
    ASSERT_TRUE(store.with([](SqliteStore::Conn& c) { return apply_schema(c.db(), SCHEMA); }));
    auto insert = [](SqliteStore::Conn& c, std::string_view id) {
        auto st = c.statement("INSERT INTO notes (id, body) VALUES (?1, 'b')");
        return (*st)->bind(1, id).run();
    };
    store.with([&](SqliteStore::Conn& c) {
        // The body fails with a string, so a second callable turns SQLite's own errors into that
        // type. The calls below, whose bodies return SqliteResult, pass none.
        auto failed = c.transaction([&]() -> std::expected<int, std::string> {
            EXPECT_TRUE(insert(c, "lost"));
            return std::unexpected("changed my mind");
        }, [](const SqliteError& e) { return e.to_string(); });
        EXPECT_EQ(failed.error(), "changed my mind");
        // The insert succeeds before the throw, so there is a row to roll back. SQLite does not
        // nest transactions, so one left open here would also spoil the next call.
        EXPECT_THROW(c.transaction([&]() -> SqliteResult<void> {
            EXPECT_TRUE(insert(c, "thrown"));
            throw std::runtime_error("boom");
        }),
                     std::runtime_error);
        auto kept = c.transaction([&] { return insert(c, "kept"); });
        EXPECT_TRUE(kept);
    });
    auto notes = all_notes(store);
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0].id, "kept");
}

TEST(SqliteStore, CollectStopsAtTheFirstBadRowOrStep) {
    SqliteStore store(Db::open_in_memory().value());
    store.with([](SqliteStore::Conn& c) {
        ASSERT_TRUE(c.db().exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (-2), (3);"));
        auto st = c.statement("SELECT v FROM t ORDER BY rowid");
        auto positive = [](const Statement& row) -> std::expected<int, std::string> {
            if (row.column_int(0) < 0) return std::unexpected("negative");
            return static_cast<int>(row.column_int(0));
        };
        auto as_text = [](const SqliteError& e) { return e.to_string(); };
        // Row 1 is accepted, -2 ends the collection with the reader's own error, and 3 is not
        // reached. The mapping plays no part, since no step failed.
        EXPECT_EQ(collect(**st, positive, as_text).error(), "negative");

        // A failing step becomes the caller's error through the mapping.
        auto bad = c.statement("SELECT abs(-9223372036854775807 - 1)");
        // The argument is the smallest 64-bit integer, whose absolute value does not fit, so the
        // statement prepares and then fails when stepped. This reader returns a plain value, which
        // collect accepts as well as an expected.
        auto mapped = collect(**bad, [](const Statement& row) { return row.column_int(0); },
                              [](const SqliteError& e) { return "mapped: " + e.message; });
        EXPECT_EQ(mapped.error(), "mapped: integer overflow");
    });
}

TEST(SqlitePool, EachCallerHasAConnectionOfItsOwnAndTheNextWaitsForOneGivenBack) {
    vellomar::test::TempHome home;
    auto dbs = SqlitePool<2>::open_connections(home / "notes.db", SCHEMA, "PRAGMA foreign_keys=ON;");
    ASSERT_TRUE(dbs) << dbs.error().to_string();
    std::atomic<int> stalls = 0;
    // The counter is atomic because waiting threads may report while this one reads it, and it is
    // declared before the pool so that it outlives the callback's reference.
    SqlitePool<2> pool(std::move(*dbs), [&] { ++stalls; });

    // The setup ran on every connection, not only the one that applied the schema.
    {
        std::mutex mu;
        std::condition_variable cv;
        int inside = 0;
        std::vector<std::jthread> holders;
        std::vector<std::int64_t> keys(2);
        for (int k = 0; k < 2; ++k) {
            holders.emplace_back([&, k] {
                pool.with([&](SqliteStore::Conn& c) {
                    auto st = c.statement("PRAGMA foreign_keys");
                    if (st && (*st)->step().value_or(false)) keys[k] = (**st).column_int(0);
                    // The mutex guards `inside`. If the pool lent one connection at a time, the
                    // first holder would wait here for ever, so that fault shows as a hang.
                    std::unique_lock lock(mu);
                    ++inside;
                    cv.notify_all();
                    // Both are inside at once: two connections, not one behind a lock.
                    cv.wait(lock, [&] { return inside >= 2; });
                });
            });
        }
        // Destroying a jthread joins it, so both writes to `keys` are finished before they are
        // read.
        holders.clear();
        EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 1}));
    }

    // With both lent out, a caller with a deadline gives up; one without waits for a give-back.
    std::promise<void> release;
    // A shared future lets one set_value free both holders.
    auto released = release.get_future().share();
    std::latch both_lent(2);
    std::vector<std::jthread> holders;
    for (int k = 0; k < 2; ++k) {
        holders.emplace_back([&] {
            pool.with([&](SqliteStore::Conn&) {
                both_lent.count_down();
                released.wait();
            });
        });
    }
    // The deadline is timed only once both connections are known to be out; otherwise the caller
    // below might get one at once.
    both_lent.wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.with_until(start + std::chrono::milliseconds(50), [](SqliteStore::Conn&) { return 1; }));
    // Only the lower bound is checked, since how late the thread wakes depends on the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    std::jthread waiter([&] { EXPECT_EQ(pool.with([](SqliteStore::Conn&) { return 7; }), 7); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_GE(stalls.load(), 1);  // a caller waiting a whole second is reported
    // The release has to come before the join, because the waiter can finish only when a holder
    // gives its connection back.
    release.set_value();
    waiter.join();
    holders.clear();
}

// The pool opens its other connections only when they are needed, so one that cannot be opened
// then must leave the pool smaller, not fail the caller.
TEST(SqlitePool, AConnectionThatCannotOpenLaterLeavesTheCallerWaitingForTheOpenOne) {
    vellomar::test::TempHome home;
    // The database gets a directory of its own, so one rename takes it away together with any
    // files SQLite keeps beside it.
    std::filesystem::create_directories(home / "sub");
    auto start = SqlitePool<2>::open_connections(home / "sub" / "notes.db", SCHEMA);
    ASSERT_TRUE(start) << start.error().to_string();
    SqlitePool<2> pool(std::move(*start));
    // The file can no longer be opened by its path; the first connection still works.
    std::filesystem::rename(home / "sub", home / "moved");
    EXPECT_EQ(pool.with([](SqliteStore::Conn&) { return 1; }), 1);

    std::promise<void> release;
    std::latch first_in(1);
    std::atomic<int> inside = 0;
    std::jthread holder([&] {
        pool.with([&](SqliteStore::Conn&) {
            ++inside;
            first_in.count_down();
            release.get_future().wait();
            // Lowered before the callback returns, and so before the connection is given back:
            // whoever borrows it next must read 0.
            --inside;
        });
    });
    first_in.wait();
    std::jthread second([&] {
        // Opening the second connection fails; this waits for the first, alone inside.
        EXPECT_EQ(pool.with([&](SqliteStore::Conn& c) {
            auto st = c.statement("SELECT count(*) FROM notes");
            return inside.load() == 0 && st && (*st)->step().value_or(false);
        }), true);
    });
    // Gives the second thread time to try its own connection and start waiting while the first is
    // still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    second.join();
    holder.join();
}

TEST(SqlitePool, AFailedOpenSaysWhichStep) {
    vellomar::test::TempHome home;
    auto setup = SqlitePool<2>::open_connections(home / "a.db", SCHEMA, "PRAGMA no_such_thing = ; nonsense");
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().op, SqliteOp::Exec);
    EXPECT_EQ(setup.error().doing, "connection setup");
    // SQLite creates a missing file but not missing directories, so this fails at the open, before
    // any SQL runs.
    auto missing_dir = SqlitePool<2>::open_connections(home / "no/such/dir/a.db", SCHEMA);
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().op, SqliteOp::Open);
    // The statement is cut off after the bracket, so it fails to parse in the tables step, with no
    // migrations or indexes given.
    constexpr Schema BROKEN{"CREATE TABLE broken ("};
    auto schema = SqlitePool<2>::open_connections(home / "b.db", BROKEN);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().op, SqliteOp::Tables);
}
