// The gateway's maintenance loops. Each takes its timing as parameters (the gateway passes the
// production values; tests pass milliseconds) and ends soon after the stop is requested.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>

namespace vellomar::gateway::session {
class SessionManager;
}

namespace vellomar::gateway::assembly {

using Duration = std::chrono::steady_clock::duration;

// Runs `pass` after `first_delay`, then on a fixed grid of `period` counted from that first pass;
// ticks missed while a pass ran are taken at once, one after the other.
boost::asio::awaitable<void> run_on_grid(Duration first_delay, Duration period, std::stop_token stop,
                                         std::function<boost::asio::awaitable<void>()> pass);

struct SessionCleanupTiming {
    Duration period = std::chrono::hours(6);
    std::int64_t max_age_hours = 72;
};

// Deletes sessions inactive for longer than the maximum age, with their messages, at start and
// then every period.
boost::asio::awaitable<void> session_cleanup_loop(std::shared_ptr<session::SessionManager> sessions,
                                                  SessionCleanupTiming timing, std::stop_token stop);

struct MemoryDecayTiming {
    Duration first_delay = std::chrono::seconds(300);
    Duration period = std::chrono::hours(24);
};

// Archives old, unimportant, unused memories of <home>/memory.db and purges old archive rows,
// on its own connection on the blocking pool.
boost::asio::awaitable<void> memory_decay_loop(std::filesystem::path home, MemoryDecayTiming timing,
                                               std::stop_token stop);

}  // namespace vellomar::gateway::assembly
