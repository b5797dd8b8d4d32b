// The reply context's small shared pieces and the after-reply executor.
#include "core/runtime.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/server/broadcast.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
namespace cr = gateway::channel_reply;

namespace {

TEST(ReplyContext, SessionIdSplitsAtItsFirstColon) {
    struct Case {
        std::string_view id, channel, chat;
    };
    for (auto [id, channel, chat] : {Case{"telegram:123", "telegram", "123"},
                                     {"webchat:webchat:127.0.0.1:9", "webchat", "webchat:127.0.0.1:9"},
                                     {"discord:thread:77", "discord", "thread:77"},
                                     {"lonely", "", "lonely"},
                                     {"telegram:", "telegram", ""}}) {
        EXPECT_EQ(cr::parse_session_id_parts(id), std::make_pair(channel, chat)) << id;
        EXPECT_EQ(cr::session_channel(id), id.find(':') == std::string_view::npos ? id : channel) << id;
    }
}

TEST(ReplyContext, DefaultAgentIsANonEmptyText) {
    test::TempHome home;
    struct Case {
        std::string config;
        std::optional<std::string> want;
    };
    for (const auto& [config, want] : {Case{"[general]\ndefault_agent = \"nova\"\n", "nova"},
                                       {"[general]\ndefault_agent = \"\"\n", std::nullopt},
                                       {"[general]\ndefault_agent = 3\n", std::nullopt},
                                       {"general = 1\n", std::nullopt},
                                       {"[general\n", std::nullopt}}) {
        home.write("config.toml", config);
        EXPECT_EQ(cr::get_default_agent_blocking(home.path()), want) << config;
    }
}

TEST(ReplyContext, ChannelStateIsReplacedAndAnnounced) {
    cr::ChannelStatusMap map;
    auto events = gateway::server::Broadcast::create();
    std::vector<std::string> seen;
    auto sub = events->subscribe([&](const std::string& text) { seen.push_back(text); });

    cr::set_channel_connected(map, "telegram", false, "boom", nullptr);
    cr::set_channel_connected(map, "telegram", true, std::nullopt, events.get());
    ASSERT_EQ(map.entries.size(), 1u);
    EXPECT_TRUE(map.entries.at("telegram").connected);
    EXPECT_FALSE(map.entries.at("telegram").error);
    ASSERT_EQ(seen.size(), 1u) << "only the call with an event channel announces";
    auto frame = nlohmann::json::parse(seen[0]);
    EXPECT_EQ(frame["event"], "channels.status_changed");
    EXPECT_EQ(frame["payload"]["name"], "telegram");
    EXPECT_EQ(frame["payload"]["connected"], true);
    EXPECT_TRUE(frame["payload"]["error"].is_null());
    EXPECT_TRUE(std::string(frame["payload"]["last_connected"]).ends_with("+00:00"));
}

// A burst of work runs at most `concurrency` at a time, all of it runs, and the drain returns
// only after the stop and the last task.
TEST(AfterReplyTasks, BoundsConcurrencyDropsNothingAndDrainsAtStop) {
    core::Runtime rt(4);
    auto tasks = cr::AfterReplyTasks::create(2);
    std::atomic<int> running{0}, peak{0}, done{0};
    std::stop_source stop;
    auto run = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 10; ++i) {
            tasks->submit(ex, "t", [&]() -> boost::asio::awaitable<void> {
                const int now = ++running;
                for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
                }
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
                co_await timer.async_wait(boost::asio::use_awaitable);
                --running;
                if (++done == 3) throw std::runtime_error("a failing task still counts as done");
            });
        }
        stop.request_stop();
        co_await tasks->drain(stop.get_token());
    };
    rt.block_on(run());
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(tasks->pending(), 0u);
    EXPECT_LE(peak.load(), 2);
    EXPECT_EQ(tasks->running(), 0u);
}

TEST(AfterReplyTasks, ATurnWaitsForRoomWhileTheBacklogIsFull) {
    core::Runtime rt(4);
    auto tasks = cr::AfterReplyTasks::create(1, {}, 2);
    std::atomic<bool> go{false};
    std::stop_source turn_stop;
    bool had_room_while_full = true, stopped_turn_passed = false, had_room_after = false;
    auto run = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(ex, d);
            co_await timer.async_wait(boost::asio::use_awaitable);
        };
        auto held = [&]() -> boost::asio::awaitable<void> {
            while (!go.load()) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        };
        co_await tasks->room({});  // empty: at once
        tasks->submit(ex, "a", held);
        tasks->submit(ex, "b", held);
        // Full: a turn waits, whoever it is, until its own stop.
        std::atomic<bool> passed{false};
        boost::asio::co_spawn(ex, [&]() -> boost::asio::awaitable<void> {
            co_await tasks->room({});
            passed = true;
        }, boost::asio::detached);
        co_await sleep(std::chrono::milliseconds(50));
        had_room_while_full = passed.load();
        turn_stop.request_stop();
        co_await tasks->room(turn_stop.get_token());
        stopped_turn_passed = true;
        go = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!passed.load() && std::chrono::steady_clock::now() < until) co_await sleep(std::chrono::milliseconds(1));
        had_room_after = passed.load();
        while (tasks->pending() > 0 && std::chrono::steady_clock::now() < until) co_await sleep(std::chrono::milliseconds(1));
    };
    rt.block_on(run());
    EXPECT_FALSE(had_room_while_full);
    EXPECT_TRUE(stopped_turn_passed);
    EXPECT_TRUE(had_room_after);
    EXPECT_EQ(tasks->pending(), 0u);
}

}  // namespace
