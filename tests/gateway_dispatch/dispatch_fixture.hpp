// A temporary home with a runtime, captured log lines and a turn double for the dispatcher tests.
#pragma once

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/dispatch/bus_poll.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vellomar::test {

// Every log line emitted while it lives.
class LogLines {
public:
    // The tap captures `this`, so the object has to stay at one address from here until the
    // destructor. Lines may be logged on runtime threads while the test thread reads, hence the
    // mutex on both sides.
    LogLines() {
        id_ = log::add_tap([this](log::Level, std::string_view, std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    // Runs before lines_ and mu_ are destroyed, so the tap is gone by the time its targets are.
    ~LogLines() { log::remove_tap(id_); }
    // Counts lines, not occurrences: a line that holds the needle twice adds one.
    std::size_t count(std::string_view needle) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> matching(std::string_view needle) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    int id_ = 0;
};

// Answers every turn with "answer from <agent>" (or what `answer` says), counting how many run at once.
struct TurnDouble {
    std::mutex mu;
    std::vector<gateway::dispatch::TurnRequest> seen;
    std::atomic<int> running{0}, peak{0};
    std::chrono::milliseconds hold{0};
    std::function<gateway::dispatch::TextResult(const gateway::dispatch::TurnRequest&)> answer;

    // The returned callable keeps `this`, so the double must outlive the dispatcher that holds it.
    gateway::dispatch::ModeSelector selector() {
        return [this](gateway::dispatch::TurnRequest req) -> boost::asio::awaitable<gateway::dispatch::ModelResult> {
            const int now = ++running;
            int prev = peak.load();
            // A failed exchange reloads prev, so the loop ends once peak is at least now. With now
            // 3 and peak 2 it writes 3; if another turn stored 4 first, prev becomes 4 and nothing
            // is written.
            while (now > prev && !peak.compare_exchange_weak(prev, now)) {
            }
            if (hold.count() > 0) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, hold);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            // The turn leaves the count before its answer is built, so `running` can drop before
            // turns() rises.
            --running;
            gateway::dispatch::TextResult out = answer ? answer(req) : gateway::dispatch::TextResult("answer from " + req.agent_id);
            // Taken after the last co_await, so the lock is not held across a suspension. `answer`
            // has already read req by now, which lets it be moved into seen.
            std::lock_guard lock(mu);
            seen.push_back(std::move(req));
            co_return gateway::model::uncosted(std::move(out));
        };
    }
    std::size_t turns() {
        std::lock_guard lock(mu);
        return seen.size();
    }
};

}  // namespace vellomar::test
