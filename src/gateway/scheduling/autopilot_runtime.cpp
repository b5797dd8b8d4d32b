#include "gateway/scheduling/autopilot_runtime.hpp"

#include "core/async.hpp"
#include "core/file_stamp.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "stores/event_bus_store.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::scheduling {

namespace {

constexpr std::string_view POLL_TARGET = "vellomar_gateway::autopilot_engine";

}  // namespace

std::optional<AutopilotEvent> row_to_event(std::string_view event, std::string_view payload) {
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    if (event == "task.created") return AutopilotEvent::task_created(std::move(value));
    if (event == "task.updated") return AutopilotEvent::task_updated(std::move(value));
    if (event == "activity.new") return AutopilotEvent::activity_new(std::move(value));
    return std::nullopt;
}

EventBusPoller::EventBusPoller(std::shared_ptr<stores::EventBusStore> store, std::shared_ptr<AutopilotChannel> channel,
                               MonoClock clock)
    : store_(std::move(store)), channel_(std::move(channel)), clock_(std::move(clock)), pruned_at_(clock_()) {}

bool EventBusPoller::tick() {
    if (!last_seen_) {
        auto seed = store_->max_id();
        if (!seed) {
            log::emit(log::Level::Warn, POLL_TARGET, "events.db starting point unknown, retrying", {{"error", seed.error()}});
            return true;
        }
        last_seen_ = *seed;
        log::emit(log::Level::Info, POLL_TARGET, "events.db poll task started", {{"seed_id", std::to_string(*seed)}});
        return false;
    }
    bool found = false;
    if (auto rows = store_->fetch_since(*last_seen_, BATCH); !rows) {
        log::emit(log::Level::Warn, POLL_TARGET, "events_store.fetch_since failed", {{"error", rows.error()}});
    } else if (!rows->empty()) {
        for (const auto& row : *rows)
            if (auto e = row_to_event(row.event, row.payload)) channel_->send(std::move(*e));
        last_seen_ = rows->back().id;
        found = true;
        log::emit(log::Level::Debug, POLL_TARGET, "events.db poll tick",
                  {{"batch_size", std::to_string(rows->size())}, {"last_seen_id", std::to_string(*last_seen_)}});
    }
    if (clock_() - pruned_at_ >= PRUNE_EVERY) {
        auto cutoff = core::to_rfc3339(core::now_utc() - std::chrono::duration_cast<core::Timestamp::duration>(KEEP_FOR));
        if (auto pruned = store_->prune_before(cutoff); !pruned)
            log::emit(log::Level::Warn, POLL_TARGET, "prune events failed", {{"error", pruned.error()}});
        else if (*pruned > 0)
            log::emit(log::Level::Debug, POLL_TARGET, "pruned old events", {{"deleted", std::to_string(*pruned)}});
        pruned_at_ = clock_();
    }
    return found;
}

void drain(AutopilotChannel& channel, AutopilotEngine& engine) {
    while (auto next = channel.try_receive()) {
        if (auto* lag = std::get_if<AutopilotChannel::Lagged>(&*next)) {
            engine.report_lag(lag->dropped);
            continue;
        }
        const auto& event = std::get<AutopilotEvent>(*next);
        if (auto done = engine.process_event(event); !done)
            log::emit(log::Level::Warn, POLL_TARGET, "autopilot: process_event failed",
                      {{"event", std::string(kind_name(event.kind))}, {"error", done.error()}});
    }
}

boost::asio::awaitable<void> run_autopilot(std::shared_ptr<EventBusPoller> poller, std::shared_ptr<AutopilotChannel> channel,
                                           std::shared_ptr<AutopilotEngine> engine, std::chrono::milliseconds period,
                                           std::stop_token stop) {
    log::info(POLL_TARGET, "AutopilotEngine started");
    // The starting point is taken now, so rows written while the gateway starts are not lost.
    if (poller) {
        auto seed = [&poller] { poller->tick(); };
        co_await core::on_blocking_pool(std::move(seed));
    }
    // Rows from another process (the MCP tools) are found within the backed-off pause, rows
    // appended in this process at once; an idle gateway then reads events.db twice a minute.
    core::PollBackoff pause(period, period * AUTOPILOT_IDLE_PAUSE_FACTOR);
    std::optional<core::FileWatch> files;
    if (poller && !poller->watched_files().empty()) files.emplace(poller->watched_files());
    while (!stop.stop_requested()) {
        const bool rung = co_await core::sleep_until(pause.wake_at(), stop, stores::event_bus_doorbell());
        if (stop.stop_requested()) break;
        // A stat of the store's files decides whether a pass can find a row; the look runs every
        // time, so the stamps stay current.
        const bool written = !poller || !files || files->changed();
        if (!rung && !written && !poller->must_read() && channel->empty()) {
            pause.after_pass(false);
            continue;
        }
        bool found = false;
        auto work = [&poller, &channel, &engine, &found] {
            if (poller) found = poller->tick();
            drain(*channel, *engine);
        };
        co_await core::on_blocking_pool(std::move(work));
        pause.after_pass(found);
    }
}

}  // namespace vellomar::gateway::scheduling
