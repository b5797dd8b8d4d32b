#include "gateway/scheduling/cron_scheduler.hpp"

#include "core/async.hpp"
#include "core/file_stamp.hpp"
#include "core/cron.hpp"
#include "core/cron_tz.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <map>

namespace vellomar::gateway::scheduling {

namespace {

namespace asio = boost::asio;
constexpr std::string_view CRON_LOOP_TARGET = "vellomar_gateway::cron_scheduler";

}  // namespace

struct CronScheduler::LiveTask {
    core::CronSchedule schedule;
    CronTaskRow row;
    std::optional<core::Timestamp> last_check;
    std::optional<core::TimeZone> zone;
};

struct CronScheduler::Signal {
    // Holds at most one wake-up while nobody waits.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    explicit Signal(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
};

std::optional<core::TimeZone> resolve_task_cron_tz(const CronTaskRow& row) {
    const std::string stored = row.cron_timezone.value_or("");
    const auto name = core::utf8::trim(stored);
    if (name.empty()) return std::nullopt;
    if (auto zone = core::parse_timezone(name)) return zone;
    log::emit(log::Level::Warn, CRON_LOOP_TARGET, core::UNKNOWN_CRON_TASK_TIMEZONE_WARNING,
              {{"id", row.id}, {"name", row.name}, {"cron_timezone", std::string(name)}});
    return std::nullopt;
}

CronScheduler::CronScheduler(asio::any_io_executor ex, CronRunContext run, CronTiming timing)
    : ex_(ex), run_(std::move(run)), timing_(std::move(timing)), signal_(std::make_unique<Signal>(ex)) {
    if (!run_.permits) run_.permits = std::make_shared<RunLimit>(ex);
    if (!timing_.clock) timing_.clock = core::now_utc;
}

CronScheduler::~CronScheduler() = default;

void CronScheduler::reload_now() { signal_->wake.try_send(boost::system::error_code{}); }

std::size_t CronScheduler::live_count() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
}

asio::awaitable<void> CronScheduler::reload() {
    auto read = [store = run_.store] { return store->list_enabled(); };
    auto rows = co_await core::on_blocking_pool(std::move(read));
    if (!rows) {
        log::warn(CRON_LOOP_TARGET, "failed to load cron tasks from store: {}", rows.error());
        co_return;
    }
    std::lock_guard lock(mu_);
    std::map<std::string, core::Timestamp> remembered;
    for (const auto& t : tasks_)
        if (t.last_check) remembered[t.row.id] = *t.last_check;
    std::vector<LiveTask> fresh;
    fresh.reserve(rows->size());
    for (auto& row : *rows) {
        auto schedule = core::CronSchedule::parse(stores::normalise_cron(row.cron));
        if (!schedule) {
            log::emit(log::Level::Warn, CRON_LOOP_TARGET, fmt::format("invalid cron expression: {}", schedule.error()),
                      {{"id", row.id}, {"cron", row.cron}});
            continue;
        }
        std::optional<core::Timestamp> last_check;
        if (row.last_run_at) last_check = core::parse_rfc3339(*row.last_run_at);
        if (auto it = remembered.find(row.id); it != remembered.end() && (!last_check || it->second > *last_check))
            last_check = it->second;
        auto zone = resolve_task_cron_tz(row);
        fresh.push_back(LiveTask{std::move(*schedule), std::move(row), last_check, zone});
    }
    tasks_ = std::move(fresh);
    log::emit(log::Level::Info, CRON_LOOP_TARGET, "cron tasks loaded", {{"count", std::to_string(tasks_.size())}});
}

asio::awaitable<std::vector<CronTaskRow>> CronScheduler::evaluate() {
    co_await reload();
    co_return fire_due();
}

std::vector<CronTaskRow> CronScheduler::fire_due() {
    const auto now = timing_.clock();
    std::vector<CronTaskRow> due;
    {
        std::lock_guard lock(mu_);
        for (auto& t : tasks_) {
            if (!core::should_fire_in_tz(t.schedule, t.last_check, now, t.zone)) continue;
            log::emit(log::Level::Info, CRON_LOOP_TARGET, "cron task firing",
                      {{"id", t.row.id}, {"name", t.row.name}, {"agent", t.row.agent_id}});
            t.last_check = now;
            due.push_back(t.row);
        }
    }
    for (const auto& row : due) asio::co_spawn(ex_, execute_cron_task(run_, row), asio::detached);
    return due;
}

asio::awaitable<void> CronScheduler::run(std::stop_token stop) {
    // Other processes (the MCP tools) write the store too: a tick reads it again only when a
    // stat of its files shows a write since the last read. Stamped before the first read, so a
    // write after the stamp is read at the next tick.
    core::FileWatch store_files(core::database_files({run_.home / "cron_tasks.db"}));
    (void)store_files.changed();
    auto migrate = [store = run_.store, home = run_.home] { return store->migrate_from_jsonl(home); };
    if (auto migrated = co_await core::on_blocking_pool(std::move(migrate)); !migrated)
        log::warn(CRON_LOOP_TARGET, "cron JSONL migration failed: {}", migrated.error());
    co_await reload();
    // The stop request ends the wait at once: it closes the wake-up channel.
    auto self = shared_from_this();
    std::stop_callback on_stop(stop, [self] { asio::post(self->ex_, [self] { self->signal_->wake.close(); }); });
    while (!stop.stop_requested()) {
        using namespace asio::experimental::awaitable_operators;
        // On the grid the other idle loops of the process share, so one expiry wakes them all.
        asio::steady_timer timer(ex_, core::aligned_wake(timing_.tick));
        boost::system::error_code timer_ec, wake_ec;
        auto woke = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)) ||
                              signal_->wake.async_receive(asio::redirect_error(asio::use_awaitable, wake_ec)));
        if (stop.stop_requested()) break;
        if (woke.index() == 1) {
            if (wake_ec) break;
            log::info(CRON_LOOP_TARGET, "cron scheduler hot-reload signal received");
        }
        const bool written = store_files.changed();
        if (woke.index() == 1 || written) co_await evaluate();
        else fire_due();
    }
}

}  // namespace vellomar::gateway::scheduling
