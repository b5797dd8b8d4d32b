// The gateway's threads follow the CPUs it is given, as `taskset` or a container's CPU set gives
// them: counted by kind (each kind of thread carries its name) in a running gateway.
#include "gateway_process.hpp"

#include <dirent.h>
#include <sched.h>

#include <map>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

std::map<std::string, int> threads_by_name(pid_t pid) {
    std::map<std::string, int> out;
    const auto dir = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = slurp(it->path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) ++out[name];
    }
    return out;
}

std::string listed(const std::map<std::string, int>& threads) {
    std::string out;
    for (const auto& [name, n] : threads) out += fmt::format("{} x{}\n", name, n);
    return out;
}

// Two CPUs of the test's own mask, as `taskset -c A,B` gives them to the gateway at its exec.
TEST(GatewayThreads, UnderATwoCpuMaskEachPoolIsSizedForTwoCpusEveryTime) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two), ++taken;
    if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "the test runs on one CPU";

    std::vector<std::map<std::string, int>> runs;
    for (int run = 0; run < 2; ++run) {
        TempHome home;
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}},
                   [two] { (void)::sched_setaffinity(0, sizeof two, &two); });
        ASSERT_TRUE(healthy(gw, port, std::chrono::seconds(120))) << gw.err();
        // The connections made before the start was ready ran on its io threads; the loops of
        // their own come with the connections after it.
        ASSERT_EQ(testnet::http_call(port, "GET", "/health").status, 200);
        // The io threads past the start's two come once it is ready; with two CPUs there are none.
        std::map<std::string, int> threads;
        for (int i = 0; i < 600; ++i) {
            threads = threads_by_name(gw.pid());
            if (threads["vellomar-io"] == 2 && threads["vellomar-start"] == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(threads["vellomar-io"], 2) << listed(threads);
        // A loop for each connection open at once, up to one per CPU: a connection's end and the
        // next one's arrival may overlap.
        EXPECT_GE(threads["vellomar-conn"], 1) << listed(threads);
        EXPECT_LE(threads["vellomar-conn"], 2) << listed(threads);
        // The start's pool has ended once the start is over.
        EXPECT_EQ(threads["vellomar-start"], 0) << listed(threads);
        // The process-wide pool's threads come and go with its work: never more at once than its
        // bound for two CPUs (64), and far fewer at rest.
        EXPECT_LE(threads["vellomar-pool"], 64) << listed(threads);
        threads.erase("vellomar-pool");
        threads.erase("vellomar-grow");
        threads.erase("vellomar-conn");
        runs.push_back(threads);
        gw.signal(SIGINT);
        ASSERT_EQ(gw.wait(), 0) << gw.err();
    }
    // Apart from the pool's and the connections' threads, which follow the work of the moment, the
    // same threads each time.
    EXPECT_EQ(listed(runs[0]), listed(runs[1]));
}

}  // namespace
