// The gateway's maintenance loops. Each takes its timing as parameters (the gateway passes the
// production values; tests pass milliseconds) and ends soon after the stop is requested.
#pragma once

#include "core/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <filesystem>
#include <memory>
#include <stop_token>

namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::gateway::runner {
struct RunnerContext;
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
boost::asio::awaitable<void> session_cleanup_loop(std::shared_ptr<chat::SessionManager> sessions,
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

namespace vellomar::gateway::assembly {

// The daily wiki janitor. The trust store and the janitor itself come from the wiki trust
// component; the loop only needs these four operations of theirs. Without `prune_retention` and
// `run_once` (a build without the janitor's work) a pass only records its time.
struct WikiJanitorOps {
    // The stored "last_janitor_run_at" (RFC 3339), none when absent; an error reads as absent.
    std::function<std::expected<std::optional<std::string>, std::string>()> read_last_run;
    std::function<std::expected<void, std::string>(const std::string& rfc3339)> write_last_run;
    // Prunes the trust store's retention tables: rows removed from history, rate, conversation cap.
    std::function<std::expected<std::array<std::uint64_t, 3>, std::string>()> prune_retention;
    // Tidies one agent's wiki: corrected, archived, snapshots.
    std::function<std::array<std::uint64_t, 3>(const std::filesystem::path& wiki, const std::string& agent)> run_once;
};

// How long after a start the first pass waits, given the stored last run: a day minus the time
// since it, none when that is a day or more, unknown, unparsable, or in the future.
Duration janitor_first_delay(const std::optional<std::string>& last_run, core::Timestamp now, Duration period);

// One pass over <agents_dir>/*/wiki. An unreadable agents directory skips the whole pass.
void run_wiki_janitor_pass(const std::filesystem::path& agents_dir, const WikiJanitorOps& ops);

boost::asio::awaitable<void> wiki_janitor_loop(std::filesystem::path agents_dir, WikiJanitorOps ops, Duration period,
                                               std::stop_token stop);

struct AdaptiveRoutingTiming {
    Duration first_delay = std::chrono::seconds(600);
    Duration period = std::chrono::hours(1);
};

// The hourly adaptive routing check (the turn runner's cost telemetry module): the last hour's
// cache efficiency moves agents in and out of the runner's local-preference set that its turns
// consult, then usage rows older than 30 days go. A pass finds the runner's cost store, or sets
// it up from <home>/cost_telemetry.db; without one it does nothing.
void adaptive_routing_pass(const std::filesystem::path& home, runner::RunnerContext& runner);  // blocking
boost::asio::awaitable<void> adaptive_routing_loop(std::filesystem::path home, std::shared_ptr<runner::RunnerContext> runner,
                                                   AdaptiveRoutingTiming timing, std::stop_token stop);

}  // namespace vellomar::gateway::assembly
