#include "core/fs.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar::core;
using vellomar::test::TempHome;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

TEST(AtomicWrite, ReplacesContentAndLeavesNoTempFile) {
    TempHome home;
    auto p = home.path() / "a.txt";
    ASSERT_TRUE(atomic_write(p, "one"));
    ASSERT_TRUE(atomic_write(p, "two", {.mode = 0600}));
    EXPECT_EQ(*read_file(p), "two");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(entries(home.path()), 1u);
}

TEST(AtomicWrite, FailureKeepsOldFileAndRemovesTemp) {
    TempHome home;
    auto dir = home.path() / "d";
    fs::create_directories(dir);
    auto p = dir / "a.txt";
    ASSERT_TRUE(atomic_write(p, "old"));
    // A directory in the way of the rename makes the last step fail.
    auto blocked = dir / "sub";
    fs::create_directories(blocked / "x");
    auto r = atomic_write(blocked, "new");
    EXPECT_FALSE(r);
    EXPECT_EQ(*read_file(p), "old");
    EXPECT_EQ(entries(dir), 2u);  // a.txt and sub; no temp file left
}

TEST(ExclusiveCreate, OwnerOnlyAndNeverOverwrites) {
    TempHome home;
    auto p = home.path() / ".keyfile";
    auto first = create_exclusive_owner_only(p, "secret-1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    EXPECT_EQ(mode_of(p), 0600u);
    auto second = create_exclusive_owner_only(p, "secret-2");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(*read_file(p), "secret-1");
}

TEST(ExclusiveCreate, RacingProcessesAgreeOnOneContent) {
    TempHome home;
    auto p = home.path() / "race";
    constexpr int N = 8;
    pid_t pids[N];
    for (int i = 0; i < N; ++i) {
        pids[i] = ::fork();
        if (pids[i] == 0) {
            auto r = create_exclusive_owner_only(p, std::string(4096, static_cast<char>('a' + i)));
            ::_exit(r && r->created ? 10 : r ? 11 : 12);
        }
    }
    int winners = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 12);
        winners += WEXITSTATUS(status) == 10;
    }
    EXPECT_EQ(winners, 1);
    auto content = *read_file(p);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content, std::string(4096, content[0]));
    EXPECT_EQ(entries(home.path()), 1u);
}

TEST(CheckedJoin, RefusesEscapes) {
    TempHome home;
    auto base = home.path() / "agents";
    fs::create_directories(base / "sales");
    fs::create_directories(home.path() / "outside");
    fs::create_directory_symlink(home.path() / "outside", base / "link");

    EXPECT_EQ(checked_join(base, "sales").value(), base / "sales");
    EXPECT_EQ(checked_join(base, "sales/new/file.md").value(), base / "sales/new/file.md");
    EXPECT_EQ(checked_join(base, "").error(), JoinError::Empty);
    EXPECT_EQ(checked_join(base, "/etc/passwd").error(), JoinError::Absolute);
    EXPECT_EQ(checked_join(base, "../config.toml").error(), JoinError::ParentComponent);
    EXPECT_EQ(checked_join(base, "sales/../../x").error(), JoinError::ParentComponent);
    EXPECT_EQ(checked_join(base, "link/secret").error(), JoinError::Escapes);
    EXPECT_EQ(checked_join(home.path() / "missing", "x").error(), JoinError::Unresolvable);
}
