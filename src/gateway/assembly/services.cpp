/*
 * Brings up the gateway's background components and gathers them into the bundle that the start
 * sequence works through. A service's start reads the shared ServiceContext, moves blocking set-up
 * off the I/O threads, may leave a result in the context for later steps, and passes ctx.spawn a
 * closure that runs its loop. Those closures hold copies of context members, mostly shared
 * pointers and the stop token, rather than the context itself, because the loop goes on after
 * start has returned. When a store cannot be opened, the service concerned does without it and the
 * gateway carries on.
 */
#include "gateway/assembly/services.hpp"

#include "gateway/assembly/chat_bots.hpp"
#include "gateway/assembly/evolution_service.hpp"
#include "gateway/assembly/steps.hpp"
#include "gateway/learning/silence.hpp"

#include "agent/account_rotator.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/finalizer_service.hpp"
#include "gateway/bots/registry.hpp"
#include "gateway/chat/summarizer.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "gateway/dispatch/plan_executor.hpp"
#include "gateway/dispatch/sandbox_dispatch.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/federation/federation.hpp"
#include "stores/cost_telemetry.hpp"
#include "gateway/runner/runner_context.hpp"
#include "memory/wiki/janitor.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"
#include "redaction/gc.hpp"
#include "redaction/manager.hpp"

#include <algorithm>
#include <optional>

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view SERVICES_TARGET = "vellomar_gateway::assembly";
// As long as the stop waits for its loops: an engine that hangs does not hold the exit longer.
constexpr std::chrono::seconds SANDBOX_REMOVAL_WAIT{10};

// The redaction manager of config.toml's [redaction], with its vault collector, which runs for
// as long as the gateway does and is among the loops the stopping gateway waits for, so a pass
// under way ends before the process does. The manager logs how it came up (off, failed, enabled).
class RedactionService final : public GatewayService {
public:
    std::string_view name() const override { return "Redaction pipeline"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        auto open = [home = ctx.home, config = ctx.config] { return redaction::start(home, *config); };
        auto started = co_await core::on_blocking_pool(std::move(open));
        // Without a manager ctx.redaction stays null and no collector is spawned, so later steps
        // have to treat a null pointer there as redaction being off.
        if (!started.manager) co_return;
        manager_ = std::move(started.manager);
        ctx.redaction = manager_;
        // The closure takes its own handles on the vault and the audit, and the settings are
        // worked out here, once, from the manager's config. The loop therefore needs nothing from
        // this service object while it runs.
        auto collector = [vault = manager_->vault(), audit = manager_->audit(),
                          settings = redaction::GcSettings::for_gateway(manager_->config()), stop = ctx.stop] {
            return redaction::run_gc(vault, audit, settings, stop);
        };
        ctx.spawn("Redaction vault collector", std::move(collector));
    }

private:
    std::shared_ptr<redaction::RedactionManager> manager_;
};

// Opens the store inside the turn runner and spawns no loop. The result is only logged, so a
// failed open never stops the start sequence.
class CostTelemetryService final : public GatewayService {
public:
    std::string_view name() const override { return "Cost telemetry"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        std::expected<void, std::string> opened;
        // Nothing before the ready flag reads it: start work, which requests come before.
        co_await run_as_start_work([&opened, home = ctx.home, runner = ctx.runner] { opened = runner->telemetry.init(home); });
        if (!opened)
            log::emit(log::Level::Warn, SERVICES_TARGET, "Failed to initialize cost telemetry — continuing without it",
                      {{"error", opened.error()}});
    }
};

// The key is part of the stored data: under another name the time saved earlier would not be
// found, and the loop would start as if no pass had been recorded.
constexpr std::string_view LAST_JANITOR_RUN_KEY = "last_janitor_run_at";

// The loop's last-run time lives in the trust store's meta table, so a restart does not cause
// an extra pass.
void keep_last_run_in(WikiJanitorOps& ops, const std::shared_ptr<memory::wiki::WikiTrustStore>& store) {
    // Both callbacks hold the store by shared pointer, so it lives as long as the operations do.
    // Store errors are turned into text here, which keeps the loop free of the store's own error
    // type.
    ops.read_last_run = [store]() -> std::expected<std::optional<std::string>, std::string> {
        auto value = store->meta_get(LAST_JANITOR_RUN_KEY);
        if (!value) return std::unexpected(value.error().to_string());
        return *value;
    };
    ops.write_last_run = [store](const std::string& at) -> std::expected<void, std::string> {
        if (auto written = store->meta_set(LAST_JANITOR_RUN_KEY, at); !written)
            return std::unexpected(written.error().to_string());
        return {};
    };
}

// Start runs in a fixed order: open and seed the store, publish it in the slot, spawn the janitor,
// then read the federation settings and start the pusher. The pusher takes the store from the
// slot, so it cannot come before the set-up.
class WikiTrustService final : public GatewayService {
public:
    WikiTrustService(WikiJanitorFactory janitor, Duration janitor_period)
        : janitor_(std::move(janitor)), janitor_period_(janitor_period) {}
    std::string_view name() const override { return "Wiki trust store"; }

    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        // The work uses `this` and a reference into the slot from a pool thread. The closure keeps
        // the slot and the config alive through their shared pointers, while the service object
        // itself must outlive the await below.
        auto set_up = [this, home = ctx.home, config = ctx.config, slot = ctx.trust] { return set_up_store(*slot, home, *config); };
        auto janitor = co_await core::on_blocking_pool(std::move(set_up));
        // No operations means that no store was opened. Leaving here skips the janitor and the
        // federation pusher together, as both work on that store.
        if (!janitor) co_return;
        auto body = [agents = ctx.home / "agents", ops = std::move(*janitor), period = janitor_period_, stop = ctx.stop] {
            return wiki_janitor_loop(agents, ops, period, stop);
        };
        ctx.spawn("wiki janitor", std::move(body));
        // A sealed secret means reading the key file: off the I/O threads.
        auto read_federation = [home = ctx.home, config = ctx.config] { return federation::FederationConfig::from_toml(*config, home); };
        auto federation_config = co_await core::on_blocking_pool(std::move(read_federation));
        start_federation_pusher(ctx, std::move(federation_config));
    }

private:
    // Opens the gateway's store into its slot; gives the janitor loop's operations when there is a store.
    std::optional<WikiJanitorOps> set_up_store(memory::wiki::TrustStoreSlot& slot, const std::filesystem::path& home,
                                               const core::tree::Node& config) const {
        namespace wiki = memory::wiki;
        const auto path = home / "wiki_trust.db";
        std::error_code ec;
        // Asked before the store is opened, since opening may create the file; asked afterwards, a
        // new database would look like an old one and miss its seeding. The error_code form keeps
        // a failed lookup from throwing.
        const bool first_open = !std::filesystem::exists(std::filesystem::status(path, ec));
        const auto settings = wiki::TrustStoreConfig::from_toml(config);
        // A negative setting is raised to 0 before the cast, because converting -1 directly to an
        // unsigned size would give the largest possible value instead of a small limit. So -1
        // becomes 0, and 500 stays 500.
        wiki::set_max_active_conversations(static_cast<std::size_t>(std::max<std::int64_t>(settings.max_active_conversations, 0)));
        // Published only once it is seeded: the federation route and the turns see it from then on,
        // so a peer's push never lands before the pages' own front matter.
        const auto held = slot.get();
        using Opened = decltype(wiki::WikiTrustStore::open_with_config(path, settings));
        // A store already in the slot is reused instead of opening the database a second time. It
        // is wrapped in the same result type as a fresh open, so the code below handles both cases
        // alike; the decltype above only names that type and opens nothing.
        auto store = held ? Opened(held) : wiki::WikiTrustStore::open_with_config(path, settings);
        if (!store) {
            log::emit(log::Level::Warn, SERVICES_TARGET, "Wiki trust store init failed — trust feedback disabled",
                      {{"path", path.string()}, {"error", store.error().to_string()}});
            // The slot has not been touched at this point, so readers of it keep finding no store.
            return std::nullopt;
        }
        log::emit(log::Level::Info, SERVICES_TARGET, "Wiki trust store initialized",
                  {{"path", path.string()},
                   {"cap", fmt::format("{}", settings.per_conversation_cap)},
                   {"archive_threshold", fmt::format("{}", settings.archive_threshold)},
                   {"daily_limit", std::to_string(settings.daily_signal_limit)}});
        // Seeding needs both a new database and an agents directory. On a later start the file
        // exists already, and the front matter is not read over the trust values gathered since.
        // If seeding fails, the store is still published and used.
        if (first_open && std::filesystem::exists(home / "agents", ec)) {
            if (auto seeded = (*store)->bootstrap_from_wiki(home / "agents"))
                log::emit(log::Level::Info, SERVICES_TARGET, "Wiki trust store bootstrapped from frontmatter",
                          {{"inserted", std::to_string(seeded->inserted)}, {"skipped", std::to_string(seeded->skipped)}});
            else
                log::emit(log::Level::Warn, SERVICES_TARGET, "Wiki trust bootstrap failed", {{"error", seeded.error().to_string()}});
        }
        // A held store came from this slot, so only a newly opened one has to be put in.
        if (!held) slot.set(*store);
        WikiJanitorOps ops;
        if (janitor_) ops = janitor_(*store, config);
        else log::debug(SERVICES_TARGET, "Wiki janitor work is not part of this build; its loop only keeps time");
        // Must follow the factory call: that assignment replaces the whole ops object and would
        // wipe out the two last-run callbacks. Without a factory they are the only callbacks set.
        keep_last_run_in(ops, *store);
        return ops;
    }

    // Pushes this installation's trust changes to the configured peers, every interval_hours (the
    // first push one interval after the start). Runs only with at least one peer kept.
    static void start_federation_pusher(ServiceContext& ctx, federation::FederationConfig config) {
        // Read from the slot, so the pusher shares the one store that the set-up published instead
        // of opening its own.
        auto store = ctx.trust->get();
        if (!store || !config.enabled) return;
        log::emit(log::Level::Info, SERVICES_TARGET, "wiki trust federation pusher enabled",
                  {{"peers", std::to_string(config.peers.size())}, {"interval_hours", std::to_string(config.interval_hours)}});
        // Taken while `config` is still whole, since the capture below moves it away. With
        // interval_hours at 6, pushes fall due 6, 12 and 18 hours after the start.
        const Duration period = std::chrono::hours(config.interval_hours);
        auto body = [store, config = std::move(config), period, stop = ctx.stop, metrics = ctx.metrics] {
            // This lambda is itself a coroutine, and its captures live in the closure object, not
            // in the coroutine's frame. The closure therefore has to outlive each cycle it starts.
            // A failed cycle is logged and swallowed, so the next one still gets its turn.
            auto cycle = [store, config, metrics]() -> boost::asio::awaitable<void> {
                federation::PushOptions options;
                options.metrics = metrics;
                if (auto r = co_await federation::run_federation_cycle(config, store, options); !r)
                    log::emit(log::Level::Warn, SERVICES_TARGET, "wiki trust federation cycle failed", {{"error", r.error().to_string()}});
            };
            return run_on_grid(period, period, stop, std::move(cycle));
        };
        ctx.spawn("wiki trust federation pusher", std::move(body));
    }

    WikiJanitorFactory janitor_;
    Duration janitor_period_;
};

// Holds nothing but the timing. The loop gets its own copy of it, along with a share in the runner
// whose cost store it checks.
class AdaptiveRoutingService final : public GatewayService {
public:
    explicit AdaptiveRoutingService(AdaptiveRoutingTiming timing) : timing_(timing) {}
    std::string_view name() const override { return "Adaptive routing loop"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        auto body = [home = ctx.home, runner = ctx.runner, timing = timing_, stop = ctx.stop] {
            return adaptive_routing_loop(home, runner, timing, stop);
        };
        ctx.spawn("adaptive routing", std::move(body));
        co_return;
    }

private:
    AdaptiveRoutingTiming timing_;
};

class HealthProbeService final : public GatewayService {
public:
    std::string_view name() const override { return "Account health probe"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        // Read once at the start and copied into the loop, so the running probe keeps this
        // interval.
        const auto interval = model::health_check_interval_secs(*ctx.config);
        // The runner is captured as a shared pointer because the probe works on the rotators that
        // belong to it.
        auto body = [home = ctx.home, interval, stop = ctx.stop, runner = ctx.runner] {
            return model::run_health_probe(home, interval, stop, runner->rotators);
        };
        ctx.spawn("account health probe", std::move(body));
        log::emit(log::Level::Info, SERVICES_TARGET, "Account health probe started", {{"interval_secs", std::to_string(interval)}});
        co_return;
    }
};

// Builds the wiki text for one turn within `budget`. With a prompt context, the injected pages are
// also recorded in the tracker under the agent, turn and session ids, so that later feedback can
// be tied to them; without one there is no turn to credit, and the plain text is built.
std::expected<std::string, std::string> inject_turn_wiki(const std::filesystem::path& wiki_dir, std::size_t budget,
                                           const std::optional<runner::PromptContext>& context,
                                           const std::shared_ptr<memory::wiki::CitationTracker>& tracker,
                                           const memory::wiki::TrustStoreSlot& trust) {
    // The slot is read on each call, so a trust store published after the hook was installed is
    // used from the next turn on.
    const auto wiki = memory::wiki::WikiStore(wiki_dir).with_trust(trust.get());
    auto text = context ? wiki.build_injection_context_with_citations(
                              budget, {context->agent_id, context->turn_id, context->session_id, tracker})
                        : wiki.build_injection_context(budget);
    if (!text) return std::unexpected(text.error().to_string());
    // `*text` names an object inside the result, so without the explicit move the whole injected
    // text would be copied.
    return std::move(*text);
}

// Connects three users of one citation tracker: the prompt hook that records citations, the
// metrics that report on them, and the loop that clears old ones. All three share ownership of it.
class TurnWikiService final : public GatewayService {
public:
    explicit TurnWikiService(Duration citation_gc_period) : citation_gc_period_(citation_gc_period) {}
    std::string_view name() const override { return "Turn wiki injection"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        auto tracker = ctx.citations;
        // Captures the slot and not the store in it, which leaves the choice of store to the
        // moment of the turn.
        ctx.runner->prompt.set_wiki_injection([tracker, trust = ctx.trust](const std::filesystem::path& wiki_dir, std::size_t budget,
                                                                           const std::optional<runner::PromptContext>& context) {
            return inject_turn_wiki(wiki_dir, budget, context, tracker, *trust);
        });
        auto& metrics = *ctx.metrics;
        // Starts from the readings already installed and changes just two of them before putting
        // the set back. Building a fresh set here would drop what other components had registered.
        auto live = metrics.live_readings();
        live.wiki_trust_evictions = [tracker] { return tracker->eviction_count(); };
        live.wiki_trust_active_conversations = [tracker] { return static_cast<std::uint64_t>(tracker->conv_count()); };
        metrics.set_live_readings(std::move(live));
        // Citations of turns whose feedback never comes would otherwise stay until evicted.
        auto body = [tracker, period = citation_gc_period_, stop = ctx.stop] {
            auto pass = [tracker]() -> boost::asio::awaitable<void> {
                tracker->gc();
                co_return;
            };
            // The first argument delays the first pass by a full period, as there is nothing old
            // to clear right after the start. With a period of 300 seconds, passes fall due at
            // 300, 600 and 900 seconds.
            return run_on_grid(period, period, stop, std::move(pass));
        };
        ctx.spawn("citation clean-up", std::move(body));
        co_return;
    }

private:
    Duration citation_gc_period_;
};

// Keeps the bullet summaries of long conversations in sessions.db, one pass per interval.
class SummarizerService final : public GatewayService {
public:
    explicit SummarizerService(Duration interval) : interval_(interval) {}
    std::string_view name() const override { return "Session summarizer"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        // Summaries are read from and kept in the session store, so without it there is no work to
        // do. The step still completes, and the start sequence goes on.
        if (!ctx.sessions) {
            log::warn(SERVICES_TARGET, "Session summarizer not started: the session store is not open");
            co_return;
        }
        auto body = [sessions = ctx.sessions, home = ctx.home, stop = ctx.stop, runner = ctx.runner,
                     interval = std::chrono::duration_cast<std::chrono::milliseconds>(interval_)] {
            model::CallOptions options;
            // A bare pointer that owns nothing: the `runner` captured by this closure is what
            // keeps the object behind it alive.
            options.runner = runner.get();
            return chat::run_summarizer(sessions, home, interval, chat::SummarizerConfig{}, stop, options);
        };
        ctx.spawn("session summarizer", std::move(body));
    }

private:
    Duration interval_;
};

// The agent dispatcher over message_queue.db (or the bus file alone when the queue cannot be
// opened), running until the gateway stops.
class DispatcherService final : public GatewayService {
public:
    std::string_view name() const override { return "Agent dispatcher"; }
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        std::shared_ptr<stores::MessageQueue> queue = ctx.message_queue;
        // An earlier step may have opened the queue already. Reusing that handle keeps both users
        // on one queue object.
        if (!queue) {
            auto open = [home = ctx.home] { return stores::MessageQueue::open(home); };
            auto opened = co_await core::on_blocking_pool(std::move(open));
            // Stored in the context as well, so that a later service finds this queue instead of
            // opening another. On failure both stay null, and the dispatcher is built without a
            // queue.
            if (opened)
                queue = ctx.message_queue = std::move(*opened);
            else
                log::warn(SERVICES_TARGET, "Failed to open SQLite message queue: {} — falling back to JSONL only", opened.error());
        }
        dispatch::DispatchDeps deps;
        deps.queue = queue;
        // The registry cron and reminders look agents up in too, brought level before each bus turn.
        deps.registry = live_registry(ctx);
        deps.refresh_agents = refresh_of(ctx);
        deps.runner = ctx.runner.get();
        // The runner may be absent, and reading a member through a null pointer would be
        // undefined, hence the test. The `get()` above needs none, as it simply gives null.
        deps.stops = ctx.runner ? ctx.runner->running_turns : nullptr;
        add_evolution_to_dispatch(ctx, deps);
        // The executor is handed `deps` as filled so far, so the queue, registry, runner and
        // evolution parts have to be set before this line.
        deps.plans = std::make_shared<dispatch::TaskPlanExecutor>(ctx.executor, deps);
        // Sandbox-enabled agents' turns run in one-shot containers while the engine answers.
        deps.sandbox = dispatch::container_sandbox_runner(ctx.home);
        deps.chat_http = ctx.chat_http;
        // The last use of both locals, which are moved from here on. The queue goes in twice, once
        // inside `deps` and once on its own, and each is a separate share of the same object.
        auto dispatcher = std::make_shared<dispatch::AgentDispatcher>(ctx.home, std::move(deps), std::move(queue));
        // Sandboxed turns answer before their containers are removed: the stop waits for those
        // removals as it waits for the dispatcher.
        auto body = [dispatcher, runner = ctx.runner, stop = ctx.stop]() -> boost::asio::awaitable<void> {
            // The body does not use `runner`, but the capture is needed: the dispatcher's deps
            // carry only a bare pointer to it, so the closure has to keep the runner alive for as
            // long as the dispatcher runs.
            co_await dispatcher->run(stop);
            // Starts only after the dispatcher has returned, when it no longer launches turns that
            // could add removals. The wait blocks its thread for up to 10 seconds, so it runs on
            // the blocking pool and leaves the I/O threads free.
            co_await core::on_blocking_pool([] { return dispatch::wait_for_sandbox_removals(SANDBOX_REMOVAL_WAIT); });
        };
        ctx.spawn("agent dispatcher", std::move(body));
    }
};

}  // namespace

std::shared_ptr<GatewayService> cost_telemetry_service() { return std::make_shared<CostTelemetryService>(); }

std::shared_ptr<GatewayService> wiki_trust_service(WikiJanitorFactory janitor, Duration janitor_period) {
    return std::make_shared<WikiTrustService>(std::move(janitor), janitor_period);
}

// Works in two stages: the clock is fixed now, while the store and config arrive when the trust
// service calls the returned function. The last-run callbacks are left unset here, because that
// service adds them.
WikiJanitorFactory wiki_janitor_factory(std::function<core::Timestamp()> clock) {
    return [clock](std::shared_ptr<memory::wiki::WikiTrustStore> store, const core::tree::Node& config) {
        // One janitor serves both callbacks, which share ownership of it and through it of the
        // store. It is const, so neither callback can change its settings for the other.
        auto janitor = std::make_shared<const memory::wiki::WikiJanitor>(std::move(store), memory::wiki::JanitorConfig::from_toml(config), clock);
        WikiJanitorOps ops;
        ops.prune_retention = [janitor]() -> std::expected<std::array<std::uint64_t, 3>, std::string> {
            auto pruned = janitor->run_global_retention();
            if (!pruned) return std::unexpected(pruned.error().to_string());
            // The array has no field names, so the order is the contract with the loop: history
            // rows, rate rows, then conversation cap rows.
            return std::array<std::uint64_t, 3>{pruned->history, pruned->rate, pruned->conv_cap};
        };
        ops.run_once = [janitor](const std::filesystem::path& wiki, const std::string& agent) {
            const auto report = janitor->run_once(wiki, agent);
            // Again the position carries the meaning. A report with 2 corrected pages, 1 archived
            // page and 3 snapshots comes back as {2, 1, 3}.
            return std::array<std::uint64_t, 3>{report.corrected.size(), report.archived.size(), report.snapshots};
        };
        return ops;
    };
}

std::shared_ptr<GatewayService> adaptive_routing_service(AdaptiveRoutingTiming timing) {
    return std::make_shared<AdaptiveRoutingService>(timing);
}

std::shared_ptr<GatewayService> health_probe_service() { return std::make_shared<HealthProbeService>(); }

std::shared_ptr<GatewayService> turn_wiki_service(Duration citation_gc_period) {
    return std::make_shared<TurnWikiService>(citation_gc_period);
}

// Only builds the objects; nothing is opened or spawned until the start sequence calls their start
// methods. The order of the assignments matters in one place, where the chat bots are made from
// the half-filled bundle.
GatewayServices GatewayServices::this_build() {
    GatewayServices s;
    s.cost_telemetry = cost_telemetry_service();
    s.redaction = std::make_shared<RedactionService>();
    // Passing a factory is what gives the daily pass real work; with the default empty one it
    // would only record its time.
    s.wiki_trust = wiki_trust_service(wiki_janitor_factory());
    s.turn_wiki = turn_wiki_service();
    s.adaptive_routing = adaptive_routing_service();
    s.prediction = prediction_engine_state();
    // The heartbeat reports long-silent agents; the evolution loop's consumer turns them into runs.
    auto silence = std::make_shared<gateway::learning::SilenceChannel>();
    // The evolution loop and the heartbeat below must get the same channel object, or the silence
    // events would be sent where nobody is listening.
    s.evolution_loop = evolution_loop_service(silence);
    s.observation_finalizer = observation_finalizer_service();
    s.channels = bots::ChannelRegistry::this_build();
    // Each bot is made from the bundle as it stands here: the entries assigned above are set,
    // while the heartbeat, dispatcher and others below are still null.
    for (const auto& bot : chat_bots()) s.channels.add(bot.make(s));
    s.heartbeat = heartbeat_service(std::chrono::seconds(30), silence);
    s.cron_scheduler = cron_scheduler_service();
    s.task_board = task_board_service();
    s.health_probe = health_probe_service();
    s.dispatcher = std::make_shared<DispatcherService>();
    s.reminders = reminder_scheduler_service();
    s.summarizer = std::make_shared<SummarizerService>(chat::SUMMARIZER_INTERVAL);
    return s;
}

// The step of the start sequence for the dispatcher. A service's start returns no result, so a
// queue that could not be opened shows up only in the log and the step still reports success.
StepResult start_dispatcher(GatewayContext& ctx) {
    co_await ctx.services.dispatcher->start(ctx.services_ctx);
    // The two loops that run the agents' work: the cron scheduler (started
    // only with a turn runner) and the dispatcher.
    const int loops = ctx.services_ctx.runner ? 2 : 1;
    // Reports 2 with a turn runner and 1 without. The figure is derived from the runner's
    // presence, not counted from the tasks actually spawned, so it has to be kept in line with the
    // cron scheduler's own start condition.
    log::info(START_TARGET, "Agent dispatcher started ({} background tasks)", loops);
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
