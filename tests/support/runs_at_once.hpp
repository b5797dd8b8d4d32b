// Many calls started at once on one runtime, to show that none of them waits for a thread
// another holds: every one is under way before any is let go.
#pragma once

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vellomar::test {

// Starts `count` calls at once on `rt` (`start(i)` makes the i-th), expects `under_way()` to
// reach `count` while none has ended, then calls `release()` and gives back what each call ended
// with, in the order they ended.
template <class Result, class Start, class UnderWay, class Release>
std::vector<Result> run_all_at_once(core::Runtime& rt, int count, Start start, UnderWay under_way, Release release) {
    using namespace std::chrono_literals;
    std::mutex mu;
    std::vector<Result> ended;
    for (int i = 0; i < count; ++i)
        boost::asio::co_spawn(rt.io(), start(i), [&](std::exception_ptr e, Result r) {
            EXPECT_FALSE(e);
            std::lock_guard lock(mu);
            ended.push_back(std::move(r));
        });
    auto ended_count = [&] {
        std::lock_guard lock(mu);
        return static_cast<int>(ended.size());
    };
    const auto limit = std::chrono::steady_clock::now() + 240s;
    while (under_way() < count && ended_count() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(under_way(), count) << "every call got under way while the others still waited";
    EXPECT_EQ(ended_count(), 0) << "none ended before it was let go";
    release();
    while (ended_count() < count && std::chrono::steady_clock::now() < limit + 60s) std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(static_cast<int>(ended.size()), count);
    return ended;
}

// The runs the fake `claude` has logged under `home` (FAKE_CLAUDE_LOG = home/claude.log): whole
// lines only, since a child may be writing its own while this reads.
inline int fake_claude_runs(const TempHome& home) {
    const auto log = home / "claude.log";
    return std::filesystem::exists(log) ? static_cast<int>(std::ranges::count(home.read("claude.log"), '\n')) : 0;
}

// run_all_at_once over fake `claude` children that never finish: under way once each has logged
// its run, let go through `stop`.
template <class Result, class Start>
std::vector<Result> run_all_then_stop(core::Runtime& rt, const TempHome& home, int count, std::stop_source& stop, Start start) {
    return run_all_at_once<Result>(rt, count, start, [&] { return fake_claude_runs(home); }, [&] { stop.request_stop(); });
}

}  // namespace vellomar::test
