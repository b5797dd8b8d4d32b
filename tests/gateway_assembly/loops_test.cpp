#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/assembly/loops.hpp"
#include "gateway/chat/session.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <mutex>

#include <thread>

namespace {

namespace ga = vellomar::gateway::assembly;
using namespace std::chrono_literals;
using vellomar::core::Timestamp;

TEST(WikiJanitorLoop, FirstDelayFollowsTheStoredLastRun) {
    const auto now = *vellomar::core::parse_rfc3339("2026-12-17T12:00:00Z");
    const ga::Duration day = 24h;
    const std::pair<std::optional<std::string>, ga::Duration> cases[] = {
        {"2026-12-17T02:00:00Z", 14h},  // 10 hours ago
        {"2026-12-16T06:00:00Z", 0h},   // 30 hours ago
        {"2026-12-18T12:00:00Z", 0h},   // in the future
        {std::nullopt, 0h},
        {"yesterday", 0h},
    };
    for (const auto& [stored, delay] : cases) EXPECT_EQ(ga::janitor_first_delay(stored, now, day), delay) << stored.value_or("none");
}

TEST(WikiJanitorLoop, PassVisitsAgentWikisOnly) {
    vellomar::test::TempHome home;
    home.write("agents/a/wiki/x.md", "x");
    home.write("agents/b/agent.toml", "");
    home.write("agents/stray.txt", "");
    std::vector<std::string> visited;
    int pruned = 0;
    ga::WikiJanitorOps ops;
    ops.prune_retention = [&]() -> std::expected<std::array<std::uint64_t, 3>, std::string> {
        ++pruned;
        return std::array<std::uint64_t, 3>{0, 0, 0};
    };
    ops.run_once = [&](const std::filesystem::path&, const std::string& agent) {
        visited.push_back(agent);
        return std::array<std::uint64_t, 3>{1, 0, 0};
    };
    ga::run_wiki_janitor_pass(home / "agents", ops);
    EXPECT_EQ(visited, std::vector<std::string>{"a"});
    EXPECT_EQ(pruned, 1);
    // Without an agents directory the whole pass, pruning included, is skipped.
    ga::run_wiki_janitor_pass(home / "missing", ops);
    EXPECT_EQ(pruned, 1);
}

TEST(SessionCleanupLoop, FirstPassRunsAtStartAndKeepsRecentSessions) {
    vellomar::test::TempHome home;
    auto sessions = *vellomar::gateway::chat::SessionManager::open(home / "sessions.db");
    for (const char* id : {"old", "recent"}) {
        ASSERT_TRUE(sessions->get_or_create(id, "nimo"));
        ASSERT_TRUE(sessions->append_message(id, "user", "hi", 1));
    }
    {
        auto db = *vellomar::core::Db::open(home / "sessions.db");
        auto at = [](std::chrono::hours ago) { return vellomar::core::to_rfc3339(vellomar::core::now_utc() - ago); };
        auto st = *db.prepare("UPDATE sessions SET last_active = ?2 WHERE id = ?1");
        st.bind_all("old", at(73h));
        ASSERT_TRUE(st.step());
        st.reset();
        st.bind_all("recent", at(71h));
        ASSERT_TRUE(st.step());
    }
    vellomar::core::Runtime rt(2);
    std::stop_source stop;
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && !sessions->get_messages("old")->empty())
            std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    rt.block_on(ga::session_cleanup_loop(sessions, {1h, 72}, stop.get_token()));
    stopper.join();
    EXPECT_TRUE(sessions->get_messages("old")->empty());
    EXPECT_EQ(sessions->get_messages("recent")->size(), 1u);
}

TEST(Grid, MissedTicksAreTakenAtOnceAndStopEndsTheLoop) {
    vellomar::core::Runtime rt(2);
    std::stop_source stop;
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::chrono::steady_clock::time_point first_end;
    auto pass = [&]() -> boost::asio::awaitable<void> {
        bool first = false;
        {
            std::lock_guard lock(mu);
            starts.push_back(std::chrono::steady_clock::now());
            first = starts.size() == 1;
        }
        if (first) {
            std::this_thread::sleep_for(650ms);  // overruns the ticks at 200, 400 and 600 ms
            std::lock_guard lock(mu);
            first_end = std::chrono::steady_clock::now();
        }
        co_return;
    };
    // Stops once four passes have begun, so a slow machine only makes the test longer.
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mu);
                if (starts.size() >= 4) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        stop.request_stop();
    });
    rt.block_on(ga::run_on_grid(0ms, 200ms, stop.get_token(), pass));
    stopper.join();
    std::lock_guard lock(mu);
    ASSERT_GE(starts.size(), 4u);
    // The three missed ticks ran back to back, well before the next tick at 800 ms.
    EXPECT_LT(starts[3] - first_end, 120ms);
}

}  // namespace
