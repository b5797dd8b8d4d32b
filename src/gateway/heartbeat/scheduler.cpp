// The heartbeat scheduler's loop, its view of the agents and the two dashboard operations.
#include "core/async.hpp"
#include "core/cron_tz.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/heartbeat/heartbeat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace vellomar::gateway::heartbeat {

namespace asio = boost::asio;

AgentDefinition AgentDefinition::of(const core::AgentConfig& config) {
    return {config.agent.name, config.agent.status, config.heartbeat, config.evolution.max_silence_hours};
}

// Without a schedule the agent runs on its interval, so none is the answer for a blank expression
// and for an invalid one, which is also logged. Five fields get a leading seconds field of 0: "30
// 9 * * *" is parsed as "0 30 9 * * *".
std::optional<core::CronSchedule> parse_cron(std::string_view expression) {
    const auto trimmed = core::utf8::trim(expression);
    if (trimmed.empty()) return std::nullopt;
    const auto text = core::utf8::split_white_space(trimmed).size() == 5 ? fmt::format("0 {}", trimmed) : std::string(trimmed);
    auto parsed = core::CronSchedule::parse(text);
    if (!parsed) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("Invalid cron expression: {}", parsed.error()),
                  {{"cron", std::string(trimmed)}});
        return std::nullopt;
    }
    return std::move(*parsed);
}

// None for a blank or unknown zone, and next_fire then counts in UTC; only the unknown one is
// logged.
std::optional<core::TimeZone> resolve_cron_tz(std::string_view agent_id, std::string_view zone) {
    const auto trimmed = core::utf8::trim(zone);
    if (trimmed.empty()) return std::nullopt;
    if (auto tz = core::parse_timezone(trimmed)) return tz;
    log::emit(log::Level::Warn, HEARTBEAT_TARGET, core::UNKNOWN_HEARTBEAT_TIMEZONE_WARNING,
              {{"agent", std::string(agent_id)}, {"cron_timezone", std::string(trimmed)}});
    return std::nullopt;
}

LiveAgent LiveAgent::from_definition(const AgentDefinition& def, core::Timestamp now) {
    LiveAgent a;
    a.agent_id = def.name;
    // agent_id has to be set before this call, as the time zone warning in it names the agent.
    a.update_from(def);
    // At least one permit: with none, tick() would skip the agent each time it was due.
    a.permits = std::make_shared<AgentPermits>(std::max<std::uint32_t>(def.heartbeat.max_concurrent_runs, 1));
    a.last_evolution_trigger = now;
    return a;
}

// Runs for a new agent and again at each sync for a held one. last_run and total_runs are left
// alone, so a sync restarts no interval; the cron text and zone are parsed anew, so a bad one is
// logged each time.
void LiveAgent::update_from(const AgentDefinition& def) {
    cron = def.heartbeat.cron;
    cron_timezone = def.heartbeat.cron_timezone;
    interval_seconds = def.heartbeat.interval_seconds;
    max_concurrent_runs = def.heartbeat.max_concurrent_runs;
    enabled = def.heartbeat.enabled;
    max_silence_hours = def.max_silence_hours;
    schedule = parse_cron(cron);
    tz = resolve_cron_tz(agent_id, cron_timezone);
}

namespace {

// A value over the cap counts as 0, which lets the agent be due again at the next tick and makes
// next_fire return its base.
std::chrono::seconds effective_interval(std::uint64_t seconds) {
    return std::chrono::seconds(seconds > MAX_INTERVAL_SECONDS ? 0 : static_cast<std::int64_t>(seconds));
}

}  // namespace

// Counts from the last run, or from now before the first one: a run at 12:00:00 with an interval
// of 300 seconds gives 12:05:00. The result can lie in the past when the agent is disabled or was
// held back.
std::optional<core::Timestamp> LiveAgent::next_fire(core::Timestamp now) const {
    const auto base = last_run.value_or(now);
    if (!schedule) {
        // Past the year 2262 a nanosecond instant overflows: no next time is shown then. Compared
        // in seconds, as a long interval in nanoseconds would overflow first.
        const auto step = effective_interval(interval_seconds);
        if (step > std::chrono::floor<std::chrono::seconds>(core::Timestamp::max() - base)) return std::nullopt;
        return base + step;
    }
    return schedule->next_after(base, tz.value_or(core::TimeZone::utc()));
}

HeartbeatScheduler::HeartbeatScheduler(asio::any_io_executor ex, std::filesystem::path home, RegistrySource registry,
                                       std::shared_ptr<const HeartbeatEnv> env, HeartbeatTiming timing)
    : ex_(ex), home_(std::move(home)), registry_(std::move(registry)), env_(std::move(env)), timing_(timing),
      global_(std::make_shared<GlobalPermits>(ex, GLOBAL_RUN_PERMITS)),
      board_files_(core::database_files({home_ / "tasks.db", home_ / "message_queue.db"})) {
    if (!env_) env_ = std::make_shared<HeartbeatEnv>();
    // run() takes the tick count modulo this value, so zero is replaced.
    if (timing_.sync_every == 0) timing_.sync_every = SYNC_EVERY_TICKS;
}

HeartbeatScheduler::~HeartbeatScheduler() = default;

void HeartbeatScheduler::set_silence_channel(std::shared_ptr<SilenceChannel> channel) {
    std::unique_lock lock(mu_);
    silence_ = std::move(channel);
}

std::size_t HeartbeatScheduler::held() const {
    std::shared_lock lock(mu_);
    return agents_.size();
}

// Brings the held agents in line with the registry. The definitions are read before the lock is
// taken, so a slow source holds up neither status() nor trigger(). Without a source the list is
// empty and every agent is dropped.
void HeartbeatScheduler::sync_from_registry() {
    auto defs = registry_ ? registry_() : std::vector<AgentDefinition>{};
    const auto now = env_->wall();
    std::unique_lock lock(mu_);
    std::erase_if(agents_, [&](const auto& entry) {
        return std::none_of(defs.begin(), defs.end(), [&](const AgentDefinition& d) { return d.name == entry.first; });
    });
    for (const auto& def : defs) {
        auto it = agents_.find(def.name);
        if (def.status == core::AgentStatus::Terminated) {
            if (it != agents_.end()) agents_.erase(it);
        } else if (it != agents_.end()) {
            it->second.update_from(def);
        } else {
            agents_.emplace(def.name, LiveAgent::from_definition(def, now));
        }
    }
    // Makes the next tick poll the board even if its files did not change, so agents just added
    // are covered.
    board_poll_due_ = true;
    const auto active = std::count_if(agents_.begin(), agents_.end(), [](const auto& e) { return e.second.enabled; });
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat registry synced",
              {{"active", std::to_string(active)}, {"total", std::to_string(agents_.size())}});
}

namespace {

// Keeps a count of the detached work of the scheduler, so tests and benchmarks can wait for it.
struct InFlight {
    std::shared_ptr<std::atomic<std::size_t>> n;
    explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> c) : n(std::move(c)) { n->fetch_add(1); }
    // The moved-from guard holds null and skips the decrement, so a count is given back once
    // however often the closure is moved.
    InFlight(InFlight&& o) noexcept : n(std::move(o.n)) {}
    ~InFlight() {
        if (n) n->fetch_sub(1);
    }
};

}  // namespace

void HeartbeatScheduler::spawn_poll(std::string agent_id, core::Timestamp now) {
    auto poll = [home = home_, agent_id = std::move(agent_id), now, guard = InFlight(in_flight_)]() -> asio::awaitable<void> {
        auto work = [&home, &agent_id, now] { return poll_assigned_tasks(home, agent_id, now); };
        std::expected<void, std::string> polled;
        // Nobody awaits the detached coroutine, so a thrown error is turned into the same logged
        // result as a returned one.
        try {
            polled = co_await core::on_blocking_pool(work);
        } catch (const std::exception& e) {
            polled = std::unexpected(fmt::format("spawn_blocking: {}", e.what()));
        }
        if (!polled)
            log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Task board poll skipped", {{"agent", agent_id}, {"error", polled.error()}});
    };
    asio::co_spawn(ex_, std::move(poll), asio::detached);
}

// A scheduled run first waits for one of the permits shared by all agents; a triggered one has no
// global and starts without.
void HeartbeatScheduler::spawn_run(std::string agent_id, std::shared_ptr<AgentPermits> permits, bool scheduled) {
    auto run = [home = home_, agent_id = std::move(agent_id), permits = std::move(permits), states = states_,
                global = scheduled ? global_ : nullptr, env = env_, guard = InFlight(in_flight_)]() -> asio::awaitable<void> {
        // A refused run returns before Release exists and so gives back no permit it never had;
        // after that the destructor returns the permit on every way out, exceptions included.
        if (global && !co_await global->acquire()) co_return;
        struct Release {
            GlobalPermits* g;
            ~Release() {
                if (g) g->release();
            }
        } release{global.get()};
        co_await execute_heartbeat(home, agent_id, permits, states, env);
    };
    asio::co_spawn(ex_, std::move(run), asio::detached);
}

// One pass over the agents: task polls first, then due heartbeats. Both collect their targets
// under the lock and spawn after it is released. The ids returned are those whose run was spawned,
// which may still be waiting for a global permit.
std::vector<std::string> HeartbeatScheduler::tick() {
    const auto now = env_->wall();
    std::vector<std::string> poll_targets;
    {
        // The stat runs at every tick, so the stamps stay current; a quiet board is polled
        // without the blocking pool only at the recheck.
        std::unique_lock lock(mu_);
        const bool written = board_files_.changed();
        // Also true before the first poll and when the wall clock was set back, which would
        // otherwise put the recheck off until the clock caught up.
        const bool recheck = !board_polled_at_ || now - *board_polled_at_ >= TASK_RECHECK_EVERY || now < *board_polled_at_;
        if (written || recheck || board_poll_due_) {
            board_poll_due_ = false;
            board_polled_at_ = now;
            poll_targets.reserve(agents_.size());
            for (const auto& [id, agent] : agents_) poll_targets.push_back(agent.agent_id);
        }
    }
    for (auto& id : poll_targets) spawn_poll(std::move(id), now);

    struct Due {
        std::string agent_id;
        std::shared_ptr<AgentPermits> permits;
    };
    std::vector<Due> due;
    {
        std::unique_lock lock(mu_);
        for (auto& [id, agent] : agents_) {
            if (!agent.enabled) continue;
            const auto silent_secs = std::chrono::duration_cast<std::chrono::seconds>(now - agent.last_evolution_trigger).count();
            // Whole minutes as hours: 5430 seconds are 90 minutes, 1.5 hours. The limit has to be
            // exceeded, so with a limit of 1.5 this stays quiet and 91 minutes warn.
            const double hours = static_cast<double>(silent_secs / 60) / 60.0;
            if (hours > agent.max_silence_hours) {
                log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Silence breaker: no evolution trigger for too long",
                          {{"agent", agent.agent_id}, {"hours", fmt::format("{:.1f}", hours)}});
                // Reset at the warning, so it comes back after another full period of silence and
                // not at every tick.
                agent.last_evolution_trigger = now;
                if (silence_ && !silence_->send({agent.agent_id, hours, now}))
                    log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Silence breaker channel closed: receiver is gone",
                              {{"agent", agent.agent_id}});
            }
            bool is_due = false;
            // The first run is due at once. Elapsed time is floored to whole seconds: 299.9
            // seconds of a 300 second interval count as 299, so the agent waits for a later tick.
            if (!agent.schedule)
                is_due = !agent.last_run ||
                         std::chrono::floor<std::chrono::seconds>(now - *agent.last_run) >= effective_interval(agent.interval_seconds);
            else
                is_due = core::should_fire_in_tz(*agent.schedule, agent.last_run, now, agent.tz);
            if (!is_due) continue;
            // Only a look: the permits go on to execute_heartbeat. last_run stays as it was, so an
            // interval agent is still due at the next tick.
            if (agent.permits->available() == 0) {
                log::emit(log::Level::Debug, HEARTBEAT_TARGET, "Heartbeat skipped: max concurrent runs reached",
                          {{"agent", agent.agent_id}});
                continue;
            }
            log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat firing",
                      {{"agent", agent.agent_id}, {"run", std::to_string(agent.total_runs + 1)}});
            // Set when the run is handed out, not when it ends. The interval thus counts from
            // start to start, and a run still waiting for a global permit does not look overdue at
            // the next tick.
            agent.last_run = now;
            ++agent.total_runs;
            due.push_back({agent.agent_id, agent.permits});
        }
    }
    std::vector<std::string> started;
    started.reserve(due.size());
    for (auto& d : due) {
        started.push_back(d.agent_id);
        spawn_run(std::move(d.agent_id), std::move(d.permits), true);
    }
    return started;
}

asio::awaitable<void> HeartbeatScheduler::run() {
    sync_from_registry();
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat scheduler started");
    std::uint64_t ticks = 0;
    for (;;) {
        // On the grid the other idle loops of the process share, so one expiry wakes them all.
        co_await core::sleep_until(core::aligned_wake(timing_.tick), env_->stop);
        if (env_->stop.stop_requested()) break;
        // Before tick(), so changed definitions count in the same round; with sync_every at 10
        // that is rounds 10, 20 and so on.
        if (++ticks % timing_.sync_every == 0) sync_from_registry();
        tick();
    }
    // Scheduled runs still waiting for a permit end now instead of starting after the stop.
    global_->close();
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat scheduler stopped");
}

nlohmann::ordered_json HeartbeatScheduler::status() const {
    const auto now = env_->wall();
    auto out = nlohmann::ordered_json::array();
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : agents_) {
        const std::uint32_t max_concurrent = std::max<std::uint32_t>(a.max_concurrent_runs, 1);
        const auto free = std::min<std::uint64_t>(a.permits->available(), std::numeric_limits<std::uint32_t>::max());
        // Three allowed and one free make two active. More free than allowed gives 0, as the
        // unsigned subtraction would wrap.
        const std::uint32_t active = free >= max_concurrent ? 0 : max_concurrent - static_cast<std::uint32_t>(free);
        const auto next = a.next_fire(now);
        nlohmann::ordered_json s;
        s["agent_id"] = a.agent_id;
        s["enabled"] = a.enabled;
        s["interval_seconds"] = a.interval_seconds;
        s["cron"] = a.cron;
        s["cron_timezone"] = a.cron_timezone;
        s["last_run"] = a.last_run ? nlohmann::ordered_json(core::to_rfc3339(*a.last_run)) : nlohmann::ordered_json(nullptr);
        s["next_run"] = next ? nlohmann::ordered_json(core::to_rfc3339(*next)) : nlohmann::ordered_json(nullptr);
        s["total_runs"] = a.total_runs;
        s["active_runs"] = active;
        s["max_concurrent"] = max_concurrent;
        out.push_back(std::move(s));
    }
    return out;
}

// Spawns a run without asking whether the agent is enabled, due or has a free permit. It also
// counts as the last run, so the interval starts over from here. False means that no agent of this
// id is held.
bool HeartbeatScheduler::trigger(std::string_view agent_id) {
    std::unique_lock lock(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return false;
    it->second.last_run = env_->wall();
    ++it->second.total_runs;
    spawn_run(it->second.agent_id, it->second.permits, false);
    return true;
}

}  // namespace vellomar::gateway::heartbeat
