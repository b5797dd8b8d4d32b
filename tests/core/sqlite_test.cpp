#include "core/sqlite.hpp"

#include "support/temp_home.hpp"

#include <sqlite3.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

using namespace vellomar::core;

TEST(Sqlite, OpensInWalWithBusyTimeoutAndABoundedPageCache) {
    vellomar::test::TempHome home;
    // A new file and an existing one take different paths through the open.
    for (const char* when : {"new", "existing"}) {
        SCOPED_TRACE(when);
        auto db = Db::open(home.path() / "x.db");
        ASSERT_TRUE(db) << db.error().to_string();
        auto st = db->prepare("PRAGMA journal_mode");
        ASSERT_TRUE(st->step().value());
        EXPECT_EQ(st->column_text(0), "wal");
        auto bt = db->prepare("PRAGMA busy_timeout");
        ASSERT_TRUE(bt->step().value());
        EXPECT_EQ(bt->column_int(0), 5000);
        // Negative: a size in KiB. The library's default (2 MB) per connection is what a gateway
        // of thirty connections kept growing into.
        const auto cache = db->int_pragma("cache_size");
        ASSERT_TRUE(cache);
        EXPECT_LT(*cache, 0);
        EXPECT_LE(-*cache, 512);
    }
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

namespace {

// The default VFS with every xSync and every rollback journal opened counted, made the default
// while a test runs.
struct SyncCounter {
    static inline std::atomic<int> syncs{0};
    static inline std::atomic<int> journals{0};
    static inline sqlite3_vfs* real = nullptr;
    static inline sqlite3_io_methods methods{};
    static inline const sqlite3_io_methods* real_methods = nullptr;
    sqlite3_vfs vfs{};

    struct File {
        sqlite3_file base;
        sqlite3_file* real;  // the real file's storage follows this struct
    };

    static int sync(sqlite3_file* f, int flags) {
        syncs.fetch_add(1);
        auto* file = reinterpret_cast<File*>(f);
        return file->real->pMethods->xSync(file->real, flags);
    }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        auto* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        if (flags & SQLITE_OPEN_MAIN_JOURNAL) journals.fetch_add(1);
        const int rc = real->xOpen(real, name, file->real, flags, out);
        if (rc != SQLITE_OK || !file->real->pMethods) {
            f->pMethods = nullptr;
            return rc;
        }
        if (real_methods != file->real->pMethods) {
            real_methods = file->real->pMethods;
            methods = *real_methods;
            // Every other method passes the real file through.
            methods.xClose = [](sqlite3_file* g) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xClose(r); };
            methods.xRead = [](sqlite3_file* g, void* b, int n, sqlite3_int64 o) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xRead(r, b, n, o); };
            methods.xWrite = [](sqlite3_file* g, const void* b, int n, sqlite3_int64 o) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xWrite(r, b, n, o); };
            methods.xTruncate = [](sqlite3_file* g, sqlite3_int64 s) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xTruncate(r, s); };
            methods.xSync = &sync;
            methods.xFileSize = [](sqlite3_file* g, sqlite3_int64* s) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xFileSize(r, s); };
            methods.xLock = [](sqlite3_file* g, int l) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xLock(r, l); };
            methods.xUnlock = [](sqlite3_file* g, int l) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xUnlock(r, l); };
            methods.xCheckReservedLock = [](sqlite3_file* g, int* o) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xCheckReservedLock(r, o); };
            methods.xFileControl = [](sqlite3_file* g, int op, void* a) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xFileControl(r, op, a); };
            methods.xSectorSize = [](sqlite3_file* g) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xSectorSize(r); };
            methods.xDeviceCharacteristics = [](sqlite3_file* g) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xDeviceCharacteristics(r); };
            methods.xShmMap = [](sqlite3_file* g, int p, int s, int e, void volatile** o) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xShmMap(r, p, s, e, o); };
            methods.xShmLock = [](sqlite3_file* g, int o, int n, int f) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xShmLock(r, o, n, f); };
            methods.xShmBarrier = [](sqlite3_file* g) { auto* r = reinterpret_cast<File*>(g)->real; r->pMethods->xShmBarrier(r); };
            methods.xShmUnmap = [](sqlite3_file* g, int d) { auto* r = reinterpret_cast<File*>(g)->real; return r->pMethods->xShmUnmap(r, d); };
            methods.iVersion = 2;  // no memory-mapped reads: they would hand out the real file
            methods.xFetch = nullptr;
            methods.xUnfetch = nullptr;
        }
        f->pMethods = &methods;
        return rc;
    }

    SyncCounter() {
        real = sqlite3_vfs_find(nullptr);
        vfs = *real;
        vfs.zName = "sync-counter";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.xOpen = &open;
        sqlite3_vfs_register(&vfs, 1);
    }
    ~SyncCounter() { sqlite3_vfs_register(real, 1), sqlite3_vfs_unregister(&vfs); }
};

}  // namespace

std::int64_t pragma(Db& db, std::string_view name) { return db.int_pragma(name).value_or(-1); }

// A new file's WAL switch and tables cost no fsync and no journal file (a gateway's first start
// makes a dozen of them); the commits after them are synced as before, with the settings they
// had, on a new file and on one that existed.
TEST(Sqlite, UnsyncedSetUpWritesAreMadeDurableByTheNextCommit) {
    vellomar::test::TempHome home;
    const SyncCounter counting;
    const auto path = home.path() / "new.db";
    {
        auto db = Db::open(path);
        ASSERT_TRUE(db) << db.error().to_string();
        EXPECT_TRUE(db->created());
        const auto level = pragma(*db, "synchronous");
        {
            const Db::UnsyncedWrites unsynced(*db);
            ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (a TEXT); CREATE INDEX IF NOT EXISTS ta ON t (a);"));
        }
        EXPECT_EQ(SyncCounter::syncs.load(), 0);
        EXPECT_EQ(SyncCounter::journals.load(), 0);
        EXPECT_EQ(pragma(*db, "synchronous"), level);
        // That the connection checkpoints again afterwards is shown by the WAL's bound over many
        // commits on a store opened this way (wal_checkpoints_test.cpp).
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('kept')"));
        EXPECT_GT(SyncCounter::syncs.load(), 0);
    }
    auto again = Db::open(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created());
    ASSERT_TRUE(again->exec("PRAGMA synchronous=NORMAL"));
    SyncCounter::syncs = 0;
    {
        const Db::UnsyncedWrites unsynced(*again);
        ASSERT_TRUE(again->exec("CREATE TABLE IF NOT EXISTS u (b TEXT)"));
    }
    EXPECT_EQ(SyncCounter::syncs.load(), 0);
    EXPECT_EQ(pragma(*again, "synchronous"), 1);
    auto rows = again->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(rows->step().value());
    EXPECT_EQ(rows->column_int(0), 1);
    // An empty file (left by a crash before its first write) counts as new.
    std::ofstream(home.path() / "empty.db").flush();
    auto empty = Db::open(home.path() / "empty.db");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->created());
    // Outside WAL mode an unsynced commit could tear the file: the guard leaves it alone.
    ASSERT_TRUE(empty->exec("PRAGMA journal_mode=DELETE"));
    {
        const Db::UnsyncedWrites unsynced(*empty);
        EXPECT_EQ(pragma(*empty, "synchronous"), 2);
    }
}
