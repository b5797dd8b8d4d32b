#include "core/file_stamp.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

using vellomar::core::FileWatch;
using vellomar::test::TempHome;

namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Moves the file's times an hour back, out of the window in which a stamp is not trusted.
void age(const std::filesystem::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= 3600;
    times[1].tv_sec -= 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(FileWatch, SeesWritesCreationAndRemovalAndTrustsOnlyOldStamps) {
    TempHome home;
    const auto db = home.path() / "store.db";
    const auto wal = home.path() / "store.db-wal";
    FileWatch watch({db, wal});
    EXPECT_TRUE(watch.changed());  // the first look
    EXPECT_FALSE(watch.changed());  // neither file there, still

    write(db, "one");
    EXPECT_TRUE(watch.changed());
    // Written just now: a write in the same clock tick could hide behind the same stamp.
    EXPECT_TRUE(watch.changed());
    age(db);
    EXPECT_TRUE(watch.changed());  // the times moved
    EXPECT_FALSE(watch.changed());

    write(wal, "x");  // the second file counts as much as the first
    age(wal);
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());

    write(db, "two");  // same size, rewritten in place
    age(db);
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());

    std::filesystem::remove(wal);
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
}
