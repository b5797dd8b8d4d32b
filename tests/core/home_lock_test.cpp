// Who serves a home is read off the kernel's locks: the look must find a live holder however
// many other locks come and go on the machine meanwhile, and must find none once it is gone.

#include "core/home_lock.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

// Locks taken and let go all the time, as a busy machine's databases do: the kernel's list of
// locks grows past a page and its lines keep moving while it is read.
class LockChurn {
public:
    explicit LockChurn(const std::filesystem::path& dir) {
        for (int t = 0; t < 3; ++t)
            threads_.emplace_back([this, dir, t] {
                std::vector<int> fds;
                for (int i = 0; i < 120; ++i)
                    fds.push_back(::open((dir / ("churn-" + std::to_string(t) + "-" + std::to_string(i))).c_str(),
                                         O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                for (std::size_t i = 0; !done_.load(); ++i) {
                    ::flock(fds[i % fds.size()], LOCK_EX | LOCK_NB);
                    ::flock(fds[(i + fds.size() / 2) % fds.size()], LOCK_UN);
                }
                for (int fd : fds) ::close(fd);
            });
    }
    ~LockChurn() {
        done_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

TEST(HomeLock, TheHolderIsFoundWhileOtherLocksComeAndGoAndNoneOnceItIsGone) {
    test::TempHome home;
    const auto holder = test::fork_stand_in([&](int report) {
        auto lock = core::take_home_lock(home.path(), "http://127.0.0.1:1");
        if (!lock) ::_exit(2);
        test::report_line(report, "ready");
        for (;;) ::pause();
    });
    ASSERT_EQ(test::read_report_line(holder.report), "ready");
    {
        LockChurn churn(home.path());
        int missed = 0;
        for (int i = 0; i < 400; ++i) {
            const auto found = core::home_lock_holder(home.path());
            if (!found || found->pid != holder.pid || found->address != "http://127.0.0.1:1") ++missed;
        }
        EXPECT_EQ(missed, 0) << "looks that did not find the home's live gateway";
    }
    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
    ::close(holder.report);
    EXPECT_FALSE(core::home_lock_holder(home.path())) << "a killed holder still reads as the home's gateway";
    // A look leaves the lock free for the next start.
    EXPECT_TRUE(core::take_home_lock(home.path(), "http://127.0.0.1:2"));
}

}  // namespace
}  // namespace vellomar
