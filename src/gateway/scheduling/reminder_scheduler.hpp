// Delivers the reminders of reminders.jsonl when they come due: one loop sleeps until the
// earliest pending reminder (at most max_wait, so reminders the MCP tools write meanwhile are
// seen), hands each due one to a delivery of its own (at most four at a time), and writes the
// outcomes back in one batch. A delivery posts a fixed text, or the agent's answer to the
// reminder's prompt, to Telegram, Discord or LINE, and tries a failed send once more.
#pragma once

#include "core/time.hpp"
#include "gateway/scheduling/cron_scheduler.hpp"
#include "net/http_client.hpp"
#include "stores/reminders.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::scheduling {

using Outcome = std::expected<void, std::string>;

inline constexpr int IDLE_PAUSE_FACTOR = 3;

struct ReminderTiming {
    // The file is read again after max_wait; while it stays unchanged the pause doubles, up to
    // IDLE_PAUSE_FACTOR times max_wait, and a write in this process ends it at once.
    std::chrono::steady_clock::duration max_wait = std::chrono::seconds(10);
    std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(2);
    std::chrono::steady_clock::duration first_cleanup = std::chrono::seconds(600);
    std::chrono::steady_clock::duration cleanup_every = std::chrono::hours(6);
    std::chrono::seconds keep_finished = std::chrono::hours(24);
    std::function<core::Timestamp()> clock = core::now_utc;
};

struct ReminderDeps {
    std::filesystem::path home;
    scheduling::TurnFn turn;
    net::HttpClient http;
    ReminderTiming timing;
    // Where a callback's turn is held, so that the stop words and the failsafe's halt end it and
    // refuse it while they hold, as they refuse a direct reminder; none: nothing stops it but the
    // gateway's stop.
    std::shared_ptr<runner::RunningTurns> stops;
    // The clean-up pass, run on the blocking pool (tests make it fail).
    std::function<stores::ReminderResult<std::size_t>(const std::filesystem::path&, core::Timestamp)> gc = stores::run_gc;
};

// One request to the chat service, with the token of config.toml's [channels].
boost::asio::awaitable<Outcome> send_channel_message(const std::filesystem::path& home, const net::HttpClient& http,
                                                     std::string channel, std::string chat_id, std::string text);

// The text of the reminder (fixed, or the agent's answer), sent with one retry.
boost::asio::awaitable<Outcome> deliver_reminder(const ReminderDeps& deps, stores::Reminder r);

class ReminderScheduler : public std::enable_shared_from_this<ReminderScheduler> {
public:
    ReminderScheduler(boost::asio::any_io_executor ex, ReminderDeps deps);

    // Until the stop; the clean-up of finished reminders runs beside it and has ended when it returns.
    boost::asio::awaitable<void> run(std::stop_token stop);
    // Rebuilds the pending map from the file, leaving out the reminders in flight; true when the
    // pending reminders differ from the last reload's.
    boost::asio::awaitable<bool> reload();
    // Delivers every reminder due now and saves the outcomes; returns how many were due.
    boost::asio::awaitable<std::size_t> fire_due_reminders();

private:
    // The delivery loop, without the clean-up beside it.
    boost::asio::awaitable<void> deliver_until(std::stop_token stop);

    boost::asio::any_io_executor ex_;
    ReminderDeps deps_;
    std::shared_ptr<scheduling::RunLimit> permits_;
    std::mutex mu_;
    std::map<core::Timestamp, std::vector<stores::Reminder>> scheduled_;
    std::set<std::string> in_flight_;
    std::vector<std::pair<std::string, core::Timestamp>> last_pending_;
};

}  // namespace vellomar::gateway::scheduling
