#include "security/key_file.hpp"

#include "core/fs.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::security;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::string as_text(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

}  // namespace

TEST(KeyFile, CreatesOwnerOnlyKeyOnceAndReusesIt) {
    test::TempHome home;
    const auto dir = home.path() / "nested" / "home";
    auto first = open_or_create_keyfile(dir);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(mode_of(keyfile_path(dir)), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(core::read_file(keyfile_path(dir)).value(), as_text(first->key));

    auto second = open_or_create_keyfile(dir);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(second->key, first->key);
}

TEST(KeyFile, NeverReplacesAnExistingFileThatIsNotAKey) {
    test::TempHome home;
    for (std::size_t len : {0u, 31u, 33u, 64u}) {
        const std::string content(len, 'k');
        home.write(".keyfile", content);
        auto r = open_or_create_keyfile(home.path());
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error().kind, KeyFileError::Kind::Unusable);
        EXPECT_NE(r.error().to_string().find(keyfile_path(home.path()).string()), std::string::npos) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find(std::to_string(len) + " bytes"), std::string::npos) << r.error().to_string();
        EXPECT_EQ(home.read(".keyfile"), content);
        auto read = read_keyfile(keyfile_path(home.path()));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, KeyFileProblem::Kind::WrongLength);
        EXPECT_EQ(read.error().actual_len, len);
    }

    // Unreadable even for root: a directory where the file should be.
    std::filesystem::remove(keyfile_path(home.path()));
    std::filesystem::create_directory(keyfile_path(home.path()));
    auto r = open_or_create_keyfile(home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeyFileError::Kind::Unusable);
    EXPECT_TRUE(std::filesystem::is_directory(keyfile_path(home.path())));
}

// Processes that start at the same moment must agree on one key, or values sealed by one of
// them could never be opened by the others.
TEST(KeyFile, RacingProcessesEndWithOneKey) {
    constexpr int PROCS = 8;
    for (int round = 0; round < 10; ++round) {
        test::TempHome home;
        int go[2], results[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < PROCS; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1);  // returns when the parent closes the pipe
                auto r = open_or_create_keyfile(home.path());
                std::string line = r ? std::string(1, r->created ? 'C' : 'R') + as_text(r->key) : std::string(33, 'E');
                (void)!::write(results[1], line.data(), line.size());
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(go[1]);  // start them all at once
        std::string all;
        char buf[512];
        for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        ::close(results[0]);
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        ASSERT_EQ(all.size(), static_cast<std::size_t>(PROCS) * 33) << "round " << round;
        std::set<std::string> keys;
        int creators = 0;
        for (int i = 0; i < PROCS; ++i) {
            const auto rec = all.substr(static_cast<std::size_t>(i) * 33, 33);
            ASSERT_NE(rec[0], 'E') << "round " << round;
            creators += rec[0] == 'C';
            keys.insert(rec.substr(1));
        }
        EXPECT_EQ(keys.size(), 1u) << "round " << round;
        EXPECT_EQ(creators, 1) << "round " << round;
        EXPECT_EQ(home.read(".keyfile"), *keys.begin());
        EXPECT_EQ(mode_of(home / ".keyfile"), 0600u);
    }
}
