#include "gateway/bots/intake.hpp"

#include "core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ch = vellomar::gateway::bots;

namespace {

// An intake over a queue of one slot, whose jobs record what ran; a "long" job runs until its
// chat's stop job has run.
struct IntakeRig {
    IntakeRig()
        : queue(ch::ChatQueue::make(
              [this](std::function<boost::asio::awaitable<void>()> body) {
                  boost::asio::co_spawn(rt.io(), std::move(body), boost::asio::detached);
              },
              1)),
          intake("telegram", nullptr, queue) {}

    ch::IntakeJob job(std::string name, bool long_running = false) {
        return [this, name, long_running](ch::Claim) -> boost::asio::awaitable<void> {
            record(name + " began");
            // A word that takes a moment: a word sent after it must wait for it.
            if (name.ends_with("slowly")) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(30));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            if (long_running) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                while (!stopped) {
                    timer.expires_after(std::chrono::milliseconds(5));
                    co_await timer.async_wait(boost::asio::use_awaitable);
                }
            }
            record(name + " ended");
            if (name.starts_with("stop")) stopped = true;
        };
    }
    ch::ChatIntake::Update update(std::string key, std::string chat, std::string name, ch::Word word = ch::Word::None) {
        ch::ChatIntake::Update u{std::move(key), std::move(chat), "", job(name, name.starts_with("long")), ""};
        u.word = word;
        u.dropped = [this](std::size_t n) { dropped += n; };
        return u;
    }
    void take(std::vector<ch::ChatIntake::Update> updates) { rt.block_on(intake.take(std::move(updates))); }
    void record(std::string what) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(what));
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mu);
        return seen;
    }
    bool wait_for(const std::string& what) {
        for (int i = 0; i < 2000; ++i) {
            auto l = log();
            if (std::find(l.begin(), l.end(), what) != l.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    vellomar::core::Runtime rt{2};
    std::shared_ptr<ch::ChatQueue> queue;
    ch::ChatIntake intake;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> dropped{0};
    std::mutex mu;
    std::vector<std::string> seen;
};

}  // namespace

// A stop word does not wait behind the turn it stops: it runs while that turn runs, the chat's
// messages that waited behind the turn are dropped (and counted for the one notice), and another
// chat's waiting message is left to run.
TEST(ChatIntake, AStopWordRunsBesideTheRunningTurnAndDropsWhatWaitsBehindIt) {
    IntakeRig rig;
    rig.take({rig.update("1", "a", "long a")});
    ASSERT_TRUE(rig.wait_for("long a began"));
    rig.take({rig.update("2", "a", "a2"), rig.update("3", "a", "a3"), rig.update("4", "b", "b1")});
    rig.take({rig.update("5", "a", "stop a", ch::Word::Stop)});
    ASSERT_TRUE(rig.wait_for("b1 ended"));
    const auto log = rig.log();
    EXPECT_EQ(log, (std::vector<std::string>{"long a began", "stop a began", "stop a ended", "long a ended", "b1 began", "b1 ended"}));
    EXPECT_EQ(rig.dropped.load(), 2u);
    EXPECT_EQ(rig.queue->waiting(), 0u);

    // A chat that waits for a slot has begun nothing: all of it goes. A resume word drops nothing.
    rig.stopped = false;
    rig.take({rig.update("6", "c", "long c")});
    ASSERT_TRUE(rig.wait_for("long c began"));
    rig.take({rig.update("7", "d", "d1"), rig.update("8", "d", "d2")});
    rig.take({rig.update("9", "d", "resume d", ch::Word::Other)});
    ASSERT_TRUE(rig.wait_for("resume d ended"));
    EXPECT_EQ(rig.queue->waiting(), 2u);
    rig.take({rig.update("10", "d", "stop d", ch::Word::Stop)});
    ASSERT_TRUE(rig.wait_for("long c ended"));
    EXPECT_EQ(rig.dropped.load(), 4u);
    EXPECT_EQ(rig.queue->waiting(), 0u);
    // Two words of one chat taken together run in the order sent, one after the other.
    rig.take({rig.update("11", "e", "stop e slowly", ch::Word::Stop), rig.update("12", "e", "resume e", ch::Word::Other)});
    ASSERT_TRUE(rig.wait_for("resume e ended"));
    const auto words = rig.log();
    const auto stop_ended = std::find(words.begin(), words.end(), "stop e slowly ended");
    const auto resume_began = std::find(words.begin(), words.end(), "resume e began");
    EXPECT_LT(stop_ended - words.begin(), resume_began - words.begin());
    // The dropped keys are free again: the same update taken anew is queued.
    rig.take({rig.update("7", "d", "d1 again")});
    ASSERT_TRUE(rig.wait_for("d1 again ended"));
    const auto after = rig.log();
    EXPECT_EQ(std::count(after.begin(), after.end(), "d1 began"), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), "d2 began"), 0);
}
