#include "core/sqlite.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

TEST(Sqlite, OpensInWalWithBusyTimeout) {
    vellomar::test::TempHome home;
    auto db = Db::open(home.path() / "x.db");
    ASSERT_TRUE(db) << db.error().to_string();
    auto st = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_text(0), "wal");
    auto bt = db->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(bt->step().value());
    EXPECT_EQ(bt->column_int(0), 5000);
}

TEST(Sqlite, BoundParametersAreNeverSql) {
    auto db = Db::open_in_memory();
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (name TEXT, n INTEGER, x REAL)"));
    auto ins = db->prepare("INSERT INTO t (name, n, x) VALUES (?1, ?2, ?3)");
    std::string hostile = "x'); DROP TABLE t; --";
    ASSERT_TRUE(ins->bind_all(hostile, 42, 1.5).run());
    ASSERT_TRUE(ins->bind_all("second", std::int64_t{-1}, 0.0).run());
    auto sel = db->prepare("SELECT name, n, x FROM t ORDER BY rowid");
    ASSERT_TRUE(sel->step().value());
    EXPECT_EQ(sel->column_text(0), hostile);
    EXPECT_EQ(sel->column_int(1), 42);
    EXPECT_DOUBLE_EQ(sel->column_double(2), 1.5);
    ASSERT_TRUE(sel->step().value());
    EXPECT_FALSE(sel->step().value());
}

TEST(Sqlite, AddColumnMigrationIsIdempotentAndKeepsData) {
    auto db = Db::open_in_memory();
    ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept');"));
    ASSERT_TRUE(db->add_column("t", "b INTEGER DEFAULT 7"));
    ASSERT_TRUE(db->add_column("t", "b INTEGER DEFAULT 7"));
    EXPECT_TRUE(db->has_column("t", "b"));
    auto st = db->prepare("SELECT a, b FROM t");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_text(0), "kept");
    EXPECT_EQ(st->column_int(1), 7);
    EXPECT_FALSE(db->add_column("missing_table", "c TEXT"));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    auto db = Db::open_in_memory();
    ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT)"));
    {
        Db::Transaction tx(*db);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('lost')"));
    }
    {
        Db::Transaction tx(*db);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('kept')"));
        ASSERT_TRUE(tx.commit());
    }
    auto st = db->prepare("SELECT group_concat(a) FROM t");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_text(0), "kept");
}
