#include "core/wal_checkpoints.hpp"

#include "core/sqlite_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

using namespace vellomar::core;
namespace wal = vellomar::core::wal_checkpoints;

namespace {

constexpr Schema BLOB_SCHEMA{"CREATE TABLE IF NOT EXISTS blobs (id INTEGER PRIMARY KEY, b BLOB NOT NULL)"};
// A WAL frame: a page and its header.
constexpr std::int64_t WAL_FRAME = 4096 + 24;

struct BlobStore {
    vellomar::test::TempHome home;
    std::filesystem::path path = home.path() / "blobs.db";
    Db db = [this] {
        // Through the store's open: the schema goes in unsynced, and the checkpoints must be
        // handed back afterwards.
        auto opened = SqliteStore::open_db(path, BLOB_SCHEMA);
        EXPECT_TRUE(opened.has_value());
        (void)opened->exec("PRAGMA synchronous=NORMAL");
        return std::move(*opened);
    }();

    // Commits of about four pages each; the largest the WAL file was after any of them.
    std::int64_t commit(int times) {
        std::int64_t largest = 0;
        for (int i = 0; i < times; ++i) {
            EXPECT_TRUE(db.exec("INSERT INTO blobs(b) VALUES (randomblob(12000))").has_value());
            std::error_code none;
            largest = std::max(largest, static_cast<std::int64_t>(std::filesystem::file_size(path.string() + "-wal", none)));
        }
        return largest;
    }
};

struct BackgroundStopped {
    ~BackgroundStopped() { wal::stop_background(); }
};

TEST(WalCheckpoints, TheWalStaysBoundedOverManyCommitsWithOrWithoutTheBackground) {
    // 3,000 commits write some 12,000 pages: a WAL nobody checkpointed would hold them all.
    struct Case {
        bool background;
        std::int64_t bound_pages;
    };
    for (const Case c : {Case{false, wal::WAL_CHECKPOINT_PAGES}, Case{true, wal::WAL_BOUND_PAGES}}) {
        SCOPED_TRACE(c.background ? "background" : "on the committing thread");
        const BackgroundStopped stop;
        if (c.background) wal::start_background();
        const auto runs_before = wal::background_runs();
        BlobStore store;
        EXPECT_LE(store.commit(3000), (c.bound_pages + 16) * WAL_FRAME);
        if (c.background) {
            // The background took the checkpoints: it has run at least once.
            while (wal::background_runs() == runs_before) std::this_thread::yield();
        } else {
            EXPECT_EQ(wal::background_runs(), runs_before);
        }
    }
}

TEST(WalCheckpoints, ABackgroundCheckpointCopiesThePagesIntoTheDatabaseFile) {
    // Its connection is a new one, which knows nothing of the WAL until it has read the file:
    // a checkpoint through it alone copied nothing, and every WAL grew to the bound.
    const BackgroundStopped stop;
    wal::start_background();
    BlobStore store;
    const auto runs_before = wal::background_runs();
    const auto wal_bytes = [&] { return static_cast<std::int64_t>(std::filesystem::file_size(store.path.string() + "-wal")); };
    while (wal_bytes() < wal::WAL_CHECKPOINT_PAGES * WAL_FRAME) (void)store.commit(1);
    while (wal::background_runs() == runs_before) std::this_thread::yield();
    // Every run follows a commit that took the WAL past its first thousand pages, and the rows
    // are all in the WAL until a checkpoint copies them: most of those pages are now in the file.
    EXPECT_GT(static_cast<std::int64_t>(std::filesystem::file_size(store.path)), wal::WAL_CHECKPOINT_PAGES / 2 * 4096);
}

TEST(WalCheckpoints, NoBackgroundCheckpointRunsOnceTheStopHasReturned) {
    BlobStore store;
    {
        const BackgroundStopped stop;
        wal::start_background();
        const auto before = wal::background_runs();
        while (wal::background_runs() == before) store.commit(50);
    }
    const auto stopped_at = wal::background_runs();
    // Far past the point where a checkpoint is due, many times over: the commits run their own.
    (void)store.commit(3000);
    EXPECT_EQ(wal::background_runs(), stopped_at);
}

}  // namespace
