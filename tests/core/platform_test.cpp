/*
 * Runs the platform wrappers against the real system: environment variables, modes of files in a
 * temporary home, advisory locks on one file, and signals sent to child processes. The calls that
 * change something return an error code, so EXPECT_FALSE on one means success and a failure is
 * compared with std::errc. State that would outlast a test is put back: EnvVar restores variables,
 * and the signal test reaps its children.
 */
#include "core/platform.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::core;
using namespace std::chrono_literals;

namespace {

// Remembers a variable at construction and puts it back at destruction, so a changed HOME does not
// reach later tests. An unset variable is kept apart from an empty one and is unset again at the
// end.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const std::optional<std::string>& v) {
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name has to outlive the object; string literals
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// Follows symbolic links, since it uses stat and not lstat. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits.
mode_t platform_mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The caller has to collect the child with waitpid. The 30 seconds bound its life if no signal
// ends it.
pid_t spawn_sleeper() {
    pid_t pid = -1;
    char sleep_arg[] = "sleep", thirty[] = "30";
    char* argv[] = {sleep_arg, thirty, nullptr};
    ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
    return pid;
}

}  // namespace

TEST(HomeDir, HomeThenUserprofileWithEmptyCountingAsSet) {
    EnvVar home("HOME"), profile("USERPROFILE");
    struct Case {
        std::optional<std::string> home, profile;
        std::string want;
    };
    // An empty HOME gives an empty path even though USERPROFILE is set. A HOME with the byte 0xff,
    // which is not valid UTF-8, is passed over as if unset.
    for (const auto& c : {Case{"/home/a", "/users/b", "/home/a"}, Case{"", "/users/b", ""},
                          Case{std::nullopt, "/users/b", "/users/b"}, Case{std::nullopt, std::nullopt, ""},
                          Case{"/home/\xff", "/users/b", "/users/b"}, Case{"/home/\xff", std::nullopt, ""}}) {
        home.set(c.home);
        profile.set(c.profile);
        EXPECT_EQ(platform::home_dir(), std::filesystem::path(c.want))
            << c.home.value_or("<unset>") << " / " << c.profile.value_or("<unset>");
    }
}

TEST(Permissions, WorldWritableOwnerOnlyAndExecutable) {
    test::TempHome home;
    auto dir = home / "d";
    std::filesystem::create_directory(dir);
    // Write permission for the group counts as well as for others: 0775 has bit 020 and 0757 has
    // bit 002, while 0755 and 0700 have neither.
    for (auto [mode, want] : {std::pair{0775, true}, {0755, false}, {0757, true}, {0700, false}}) {
        ::chmod(dir.c_str(), static_cast<mode_t>(mode));
        EXPECT_EQ(platform::is_world_writable(dir), want) << std::oct << mode;
    }
    EXPECT_FALSE(platform::is_world_writable(home / "missing"));

    home.write("target", "x");
    ::chmod((home / "target").c_str(), 0666);
    std::filesystem::create_symlink(home / "target", home / "link");
    // Both setters act through the link: the target goes from 0666 to 0600, then to 0755.
    EXPECT_FALSE(platform::set_owner_only(home / "link"));
    EXPECT_EQ(platform_mode_of(home / "target"), 0600u);
    EXPECT_FALSE(platform::set_executable(home / "link"));
    EXPECT_EQ(platform_mode_of(home / "target"), 0755u);
    EXPECT_EQ(platform::set_owner_only(home / "missing"), std::errc::no_such_file_or_directory);
}

TEST(Flock, ExclusiveWaitsUntilTheHolderClosesAndSharedLocksCoexist) {
    test::TempHome home;
    home.write("lockfile", "");
    const auto path = (home / "lockfile").string();
    // A flock belongs to the open file description, so two separate opens conflict even within one
    // process; a duplicated descriptor would share the lock.
    int a = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    int b = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_FALSE(platform::flock_exclusive(a));
    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        EXPECT_FALSE(platform::flock_exclusive(b));
        granted = true;
    });
    // Gives the waiter time to block in its call; a lock granted too early shows up in the next
    // check.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(granted);
    ::close(a);
    waiter.join();
    EXPECT_TRUE(granted);
    ::close(b);

    int c = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Both shared locks are taken on this one thread, so if they excluded each other the test
    // would hang here.
    EXPECT_FALSE(platform::flock_shared(c));
    EXPECT_FALSE(platform::flock_shared(d));
    ::close(c);
    ::close(d);
    EXPECT_EQ(platform::flock_exclusive(-1), std::errc::bad_file_descriptor);
}

TEST(Signals, TerminateKillAndMissingProcesses) {
    pid_t child = spawn_sleeper();
    ASSERT_GT(child, 0);
    ASSERT_FALSE(platform::terminate_process(child));
    int status = 0;
    // Fetches the status that tells which signal ended the child, and reaps it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    child = spawn_sleeper();
    ASSERT_FALSE(platform::kill_process(child));
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The reaped pid no longer names a process.
    EXPECT_EQ(platform::kill_process(child), std::errc::no_such_process);
    // 0 and -1 would signal our own group or every process of the user.
    EXPECT_EQ(platform::kill_process(0), std::errc::invalid_argument);
    EXPECT_EQ(platform::terminate_process(-1), std::errc::invalid_argument);
}
