// The home's lock names the gateway that holds it, however busy the machine's other locks are:
// the kernel's list of locks changes while it is read, and a holder it passes over would read as
// no gateway (and `vellomar status` would take away a running gateway's record).
#include "core/home_lock.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

TEST(HomeLock, TheHolderIsFoundWhileOtherLocksComeAndGo) {
    test::TempHome home;
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto lock = core::take_home_lock(home.path(), "http://127.0.0.1:1");
        const char word = lock ? 'y' : 'n';
        (void)::write(ready[1], &word, 1);
        char done;
        (void)::read(release[0], &done, 1);
        ::_exit(0);
    }
    char word = 0;
    ASSERT_EQ(::read(ready[0], &word, 1), 1);
    ASSERT_EQ(word, 'y');

    // Byte-range locks taken and dropped on many files, as SQLite's are: the list's lines shift
    // under its reader.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t)
        churn.emplace_back([&, t] {
            std::vector<int> fds;
            for (int i = 0; i < 40; ++i)
                fds.push_back(::open((home / ("churn-" + std::to_string(t) + "-" + std::to_string(i))).c_str(),
                                     O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            while (!stop) {
                for (int fd : fds) {
                    struct flock range{.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = t, .l_len = 1};
                    (void)::fcntl(fd, F_OFD_SETLK, &range);
                }
                for (int fd : fds) {
                    struct flock range{.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = t, .l_len = 1};
                    (void)::fcntl(fd, F_OFD_SETLK, &range);
                }
            }
            for (int fd : fds) ::close(fd);
        });
    int missed = 0;
    for (int i = 0; i < 300; ++i) {
        const auto found = core::home_lock_holder(home.path());
        if (!found || found->pid != holder || found->address != "http://127.0.0.1:1") ++missed;
    }
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(missed, 0) << "of 300 looks";

    (void)::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_FALSE(core::home_lock_holder(home.path())) << "a home whose holder ended has none";
    // A look leaves the lock free for the next start.
    EXPECT_TRUE(core::take_home_lock(home.path(), "http://127.0.0.1:2"));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace vellomar
