#include "core/fs.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar::core;
namespace fs = std::filesystem;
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
void touch(const fs::path& p, std::chrono::seconds age = {}) {
    std::ofstream(p) << "partial";
    if (age.count() == 0) return;
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}
// A pid that was in use a moment ago and is free now.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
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

// A writer killed between creating its temp file and the rename leaves the temp file behind; the
// next write of that file sweeps such leftovers, but never the file of a writer still at work.
TEST(AtomicWrite, NextWriteRemovesLeftoversOfGoneOrOldWritersOnly) {
    TempHome home;
    auto p = home.path() / "a.txt";
    const auto dir = home.path();
    const auto dead = std::to_string(dead_pid()), live = std::to_string(::getpid());
    const std::chrono::seconds two_hours{7200};
    struct Case { std::string name; std::chrono::seconds age; bool removed; };
    const Case cases[] = {
        {".a.txt." + dead + "-0123abcd.tmp", {}, true},         // writer gone
        {".a.txt." + live + "-0123abcd.tmp", {}, false},        // writer alive: maybe at work
        {".a.txt." + live + "-89abcdef.tmp", two_hours, true},  // alive pid, but untouched for hours
        {".a.txt.0123abcd.tmp", {}, false},                     // earlier form, no pid: age decides
        {".a.txt.89abcdef.tmp", two_hours, true},
        {".b.txt." + dead + "-0123abcd.tmp", two_hours, false},  // another file's
        {".a.txt.backup.tmp", two_hours, false},                 // not a temp name of ours
        {".a.txt." + dead + "-0123ABCD.tmp", two_hours, false},
    };
    for (const auto& c : cases) touch(dir / c.name, c.age);
    fs::create_directory(dir / (".a.txt." + dead + "-deadbeef.tmp"));

    ASSERT_TRUE(atomic_write(p, "new"));
    EXPECT_EQ(*read_file(p), "new");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / (".a.txt." + dead + "-deadbeef.tmp")));
    EXPECT_EQ(entries(dir), 1u + std::size(cases) - 3u + 1u);
}

// A real leftover: the writer dies in the middle of writing its temp file (the file size limit
// kills it with SIGXFSZ). The name is long, as the temp name must still fit the file system.
TEST(AtomicWrite, AKilledWritersTempFileGoesWithTheNextWrite) {
    TempHome home;
    auto p = home.path() / std::string(250, 'n');
    ASSERT_TRUE(atomic_write(p, "one")) << "a name the file system takes must be writable";
    pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit small {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)atomic_write(p, std::string(1 << 20, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(home.path())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(*read_file(p), "one");

    ASSERT_TRUE(atomic_write(p, "two"));
    EXPECT_EQ(*read_file(p), "two");
    EXPECT_EQ(entries(home.path()), 1u);
    const auto& leftover = names[0] == p.filename() ? names[1] : names[0];
    EXPECT_NE(leftover.find("." + std::to_string(pid) + "-"), std::string::npos) << leftover;
}

// The write itself fails (the file size limit stands in for a full disk): the old content stays
// and the temp file is gone.
TEST(AtomicWrite, FailedWriteRemovesItsTempFile) {
    TempHome home;
    auto p = home.path() / "big.bin";
    ASSERT_TRUE(atomic_write(p, "old"));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto r = atomic_write(p, std::string(1 << 20, 'x'));
        ::_exit(!r && r.error().detail().starts_with("cannot write") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(*read_file(p), "old");
    EXPECT_EQ(entries(home.path()), 1u);
}

// Several processes rewrite one file while it is read: every write succeeds, every read sees one
// whole version, and no writer's sweep takes away another writer's temp file.
TEST(AtomicWrite, ConcurrentWritersEachSucceedAndReadersSeeWholeVersions) {
    TempHome home;
    auto p = home.path() / "shared.json";
    constexpr int WRITERS = 4, ROUNDS = 60;
    constexpr size_t SIZE = 64 * 1024;
    ASSERT_TRUE(atomic_write(p, std::string(SIZE, '0'), {.fsync = false}));
    pid_t pids[WRITERS];
    for (int i = 0; i < WRITERS; ++i) {
        pids[i] = ::fork();
        if (pids[i] == 0) {
            int failures = 0;
            for (int r = 0; r < ROUNDS; ++r)
                failures += !atomic_write(p, std::string(SIZE, static_cast<char>('a' + i)), {.fsync = false});
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    int torn = 0;
    for (int r = 0; r < 400; ++r) {
        auto content = read_file(p);
        ASSERT_TRUE(content) << content.error().to_string();
        torn += content->size() != SIZE || *content != std::string(SIZE, (*content)[0]);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a writer failed";
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(entries(home.path()), 1u);
}

TEST(ReadFile, StopsAtTheLimitWithAClearError) {
    TempHome home;
    auto p = home.path() / "agent.toml";
    std::ofstream(p) << std::string(100, 'x');
    EXPECT_EQ(read_file(p, 100).value().size(), 100u);
    EXPECT_EQ(read_file(p, 99).error().detail(), "file too large: " + p.string() + " is 100 bytes, the limit is 99");
    EXPECT_EQ(read_bytes(p, 99).error().message(), "file too large: 100 bytes, the limit is 99");
    EXPECT_EQ(read_file(home.path() / "missing").error().detail(),
              "cannot read " + (home.path() / "missing").string() + ": No such file or directory");
    EXPECT_EQ(read_bytes(home.path()).error().message(), "Is a directory");

    // The stated size is only a hint: /proc files say 0 and still hold text, and a file may grow
    // while it is read. Reading itself stops one byte past the limit.
    auto proc = read_bytes("/proc/self/status", 16);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().kind, ReadError::Kind::TooLarge);
    EXPECT_EQ(proc.error().size, 17u);
    EXPECT_TRUE(read_bytes("/proc/self/status"));
}

// A FIFO would block the reader (at open without a writer, at read with a silent one) and a
// device like /dev/zero never ends: neither is read.
TEST(ReadFile, RefusesFifosAndDevicesWithoutWaiting) {
    TempHome home;
    auto fifo = home.path() / "SOUL.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_file(fifo).error().detail(), "not a regular file: " + fifo.string());
    // A writer that holds the FIFO open and never writes.
    int silent_writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(silent_writer, 0);
    EXPECT_EQ(read_bytes(fifo).error().kind, ReadError::Kind::NotRegular);
    ::close(silent_writer);
    EXPECT_EQ(read_bytes("/dev/zero").error().message(), "not a regular file");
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

// Staged apart from its publishing (a first run syncs the config file beside the agent's):
// nothing shows at the path until published, and one dropped unpublished leaves nothing behind.
TEST(ExclusiveCreate, AStagedFileShowsOnlyWhenPublished) {
    TempHome home;
    auto p = home.path() / "config.toml";
    {
        auto dropped = StagedFile::stage(p, "never");
        ASSERT_TRUE(dropped);
        EXPECT_FALSE(fs::exists(p));
    }
    EXPECT_EQ(entries(home.path()), 0u);
    auto staged = StagedFile::stage(p, "kept");
    ASSERT_TRUE(staged);
    auto published = staged->publish();
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->created);
    EXPECT_EQ(mode_of(p), 0600u);
    auto late = StagedFile::stage(p, "late");
    ASSERT_TRUE(late);
    auto second = late->publish();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(*read_file(p), "kept");
    EXPECT_EQ(entries(home.path()), 1u);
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
    EXPECT_EQ(checked_join(base, std::string("sales\0/../x", 11)).error(), JoinError::ControlCharacter);
    EXPECT_EQ(checked_join(base, "sales/a\nb").error(), JoinError::ControlCharacter);
    EXPECT_EQ(checked_join(base, "/etc/passwd").error(), JoinError::Absolute);
    EXPECT_EQ(checked_join(base, "../config.toml").error(), JoinError::ParentComponent);
    EXPECT_EQ(checked_join(base, "sales/../../x").error(), JoinError::ParentComponent);
    EXPECT_EQ(checked_join(base, "link/secret").error(), JoinError::Escapes);
    EXPECT_EQ(checked_join(home.path() / "missing", "x").error(), JoinError::Unresolvable);
}
