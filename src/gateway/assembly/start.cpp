#include "gateway/assembly/start.hpp"

#include "core/async.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "gateway/assembly/context.hpp"
#include "gateway/assembly/steps.hpp"
#include "gateway/assembly/chat_bots.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "core/metrics.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/trust_store.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "net/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace vellomar::gateway::assembly {

namespace {

void spawn_loop(const boost::asio::any_io_executor& ex, const std::shared_ptr<LoopSet>& loops, std::string_view name,
                std::function<boost::asio::awaitable<void>()> body) {
    loops->running.fetch_add(1);
    auto task = [loops, name = std::string(name), body = std::move(body)]() -> boost::asio::awaitable<void> {
        try {
            co_await body();
        } catch (const std::exception& e) {
            log::error(START_TARGET, "{} ended with an error: {}", name, e.what());
        }
        loops->running.fetch_sub(1);
    };
    boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

boost::asio::awaitable<void> wait_loops(std::shared_ptr<LoopSet> loops, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (loops->running.load() > 0 && std::chrono::steady_clock::now() < until)
        co_await core::sleep_for(std::chrono::milliseconds(10), std::stop_token{});
    if (const int left = loops->running.load(); left > 0)
        log::warn(START_TARGET, "{} background task(s) still busy at shutdown", left);
}

}  // namespace

GatewayStep service_step(std::string name, std::shared_ptr<GatewayService> GatewayServices::*member) {
    return {std::move(name), [member](GatewayContext& ctx) -> StepResult {
                co_await (ctx.services.*member)->start(ctx.services_ctx);
                co_return ok();
            }};
}

// Loops spawned from here on are waited for (bounded) when the gateway stops.
StepResult start_background(GatewayContext& ctx) {
    auto spawn = [ex = ctx.executor, loops = ctx.loops](std::string_view name,
                                                        std::function<boost::asio::awaitable<void>()> body) {
        spawn_loop(ex, loops, name, std::move(body));
    };
    ctx.services_ctx.executor = ctx.executor;
    ctx.services_ctx.home = ctx.params.home;
    ctx.services_ctx.stop = ctx.stop;
    ctx.services_ctx.config = ctx.config;
    ctx.services_ctx.runner = ctx.runner;
    ctx.services_ctx.spawn = spawn;
    ctx.services_ctx.version = ctx.params.version;
    ctx.services_ctx.chat_http = ctx.chat_http;
    ctx.services_ctx.metrics = ctx.metrics;
    ctx.services_ctx.citations = ctx.citations;
    ctx.services_ctx.trust = ctx.trust;
    // Set before the lanes start: the task board's lane publishes its stores through it, and a
    // lane that finished before a later step set it would have published nothing.
    ctx.services_ctx.dashboard = std::shared_ptr<server::FamilyRecords>(ctx.state, &ctx.state->families);
    co_return ok();
}

boost::asio::awaitable<void> stop_background(GatewayContext& ctx) {
    ctx.stop_source->request_stop();
    co_await wait_loops(ctx.loops, ctx.params.timing.loop_drain);
}

GatewayContext::GatewayContext()
    : runner(std::make_shared<runner::RunnerContext>()),
      metrics(std::make_shared<core::MetricsRegistry>()),
      citations(memory::wiki::CitationTracker::for_turns()),
      trust(std::make_shared<memory::wiki::TrustStoreSlot>()),
      confirmations(std::make_shared<channels::ConfirmationRegistry>()) {}
GatewayContext::~GatewayContext() = default;

namespace {

// One lane's steps, run in their order beside the table's.
struct LaneRun {
    std::string name;
    std::atomic<bool> done{false};
    // Rung once `done` is set, so the join sleeps until then instead of polling.
    core::Doorbell finished;
    core::Result<void> result;
};

struct StartedSteps {
    std::mutex mutex;
    std::vector<std::size_t> order;

    void add(std::size_t i) {
        std::lock_guard lock(mutex);
        order.push_back(i);
    }
};

// Whether `step` waits for the lane of that name.
bool joins(const GatewayStep& step, std::string_view lane) {
    return step.waits_for_lanes || std::find(step.joins.begin(), step.joins.end(), lane) != step.joins.end();
}

// Waits for the lanes `step` joins (every lane when it is none) and drops them from `lanes`.
boost::asio::awaitable<core::Result<void>> join_lanes(std::vector<std::shared_ptr<LaneRun>>& lanes,
                                                      const GatewayStep* step = nullptr) {
    core::Result<void> result;
    for (const auto& lane : lanes) {
        if (step && !joins(*step, lane->name)) continue;
        // A ring before the sleep is kept for it, so the wait cannot miss the lane's end.
        while (!lane->done.load(std::memory_order_acquire))
            co_await core::sleep_for(std::chrono::hours(1), std::stop_token{}, lane->finished);
        if (result && !lane->result) result = lane->result;
    }
    std::erase_if(lanes, [step](const auto& lane) { return !step || joins(*step, lane->name); });
    co_return result;
}

}  // namespace

boost::asio::awaitable<core::Result<void>> run_steps(const std::vector<GatewayStep>& steps, GatewayContext& ctx) {
    const auto executor = co_await boost::asio::this_coro::executor;
    StartedSteps started;
    std::vector<std::shared_ptr<LaneRun>> lanes;
    std::set<std::string, std::less<>> running_lanes;
    core::Result<void> result;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        if (!step.lane.empty()) {
            if (!running_lanes.insert(step.lane).second) continue;  // already in its lane's run
            std::vector<std::size_t> mine;
            for (std::size_t j = i; j < steps.size() && !joins(steps[j], step.lane); ++j)
                if (steps[j].lane == step.lane) mine.push_back(j);
            auto run = std::make_shared<LaneRun>();
            run->name = step.lane;
            lanes.push_back(run);
            // The lanes are joined before this returns, so the table and the context outlive them.
            auto task = [&steps, &ctx, &started, mine = std::move(mine), run]() -> boost::asio::awaitable<void> {
                for (const auto j : mine) {
                    log::debug(START_TARGET, "Starting: {}", steps[j].name);
                    started.add(j);
                    try {
                        run->result = co_await steps[j].start(ctx);
                    } catch (const std::exception& e) {
                        run->result = fatal(fmt::format("{} ended with an error: {}", steps[j].name, e.what()));
                    }
                    if (!run->result) break;
                }
                run->done.store(true, std::memory_order_release);
                run->finished.ring();
            };
            boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
            continue;
        }
        if (step.waits_for_lanes || !step.joins.empty()) {
            std::erase_if(running_lanes, [&step](const std::string& lane) { return joins(step, lane); });
            result = co_await join_lanes(lanes, &step);
            if (!result) break;
        }
        log::debug(START_TARGET, "Starting: {}", step.name);
        started.add(i);
        result = co_await step.start(ctx);
        if (!result) break;
    }
    if (auto joined = co_await join_lanes(lanes); result && !joined) result = joined;
    for (auto at = started.order.rbegin(); at != started.order.rend(); ++at) {
        const auto& step = steps[*at];
        if (!step.stop) continue;
        log::debug(START_TARGET, "Stopping: {}", step.name);
        co_await step.stop(ctx);
    }
    co_return result;
}

// The board's step, after which its calls go on whether its stores opened or not.
static StepResult open_task_board(GatewayContext& ctx) {
    co_await ctx.services.task_board->start(ctx.services_ctx);
    if (ctx.state->board_opening) ctx.state->board_opening->reach();
    co_return ok();
}

// A step that runs beside the table's order, in its lane (see GatewayStep::lane).
static GatewayStep in_lane(std::string lane, GatewayStep step) {
    step.lane = std::move(lane);
    return step;
}

std::vector<GatewayStep> gateway_steps() {
    using S = GatewayServices;
    std::vector<GatewayStep> steps = {
        {"Listening socket", bind_socket, close_socket},
        {"Background tasks", start_background, stop_background},
        {"Store opening", open_stores, await_store_openings},
        {"Log channel", open_log_channel},
        {"Environment", set_up_environment},
        {"Users and tokens", open_users},
        // Nothing before the sign-in reads the key.
        {"Token key", open_token_key},
        // The dashboard's page and its sign-in work from here; the other routes wait for Ready.
        // Nothing but users.db and the token key comes before it: on two cores whatever else ran
        // beside them (files made, synced or read, threads started) delayed it.
        {"Sign-in", open_sign_in},
        // The rest of the home walked while the sign-in served: nothing after this writes to it
        // before the walk is over, and a refusal ends the start here.
        {"Home check", check_home},
        // A store of its own, which nothing before the ready flag reads, opening while the first
        // run's files reach the disk.
        in_lane("cost telemetry", service_step("Cost telemetry", &S::cost_telemetry)),
        // A first run's files reach the disk and are put in place beside the steps up to the
        // services that run turns; its agent is read for the registry while they are on their way.
        in_lane("first run", {"First-run set-up", run_first_run_setup}),
        // A new key signs before its file is in place: that file's sync goes on beside the steps.
        in_lane("token key", {"Token key file", place_token_key}),
        // The banner says the server is starting: once the token key is there and the first run's
        // files are in place, and not for a start that could not make them.
        in_lane("banner", {"Start banner", print_banner}),
        service_step("Redaction pipeline", &S::redaction),
        // Turns see the wiki from here.
        service_step("Turn wiki injection", &S::turn_wiki),
        {"Sessions", open_sessions},
        {"Event channel", open_event_channel},
        {"Agent registry", scan_agents},
        // The PTY pool publishes itself to the runner atomically; nothing beside it reads it.
        in_lane("pty", {"PTY runtime", start_pty_runtime, stop_pty_runtime}),
        {"Reply context", build_reply_context, close_reply_context},
        in_lane("cron", {"Cron store", open_cron_store}),
        in_lane("cron", service_step("Cron scheduler", &S::cron_scheduler)),
    };
    // Each chat bot in a lane of its own: their starts wait on the pool (tokens, settings) side by
    // side, and touch nothing of each other's.
    GatewayStep control{.name = "Channel control", .start = publish_channel_control, .stop = withdraw_channel_control};
    for (const auto& bot : chat_bots()) {
        steps.push_back(in_lane(std::string(bot.type), channel_step(bot.adapter)));
        control.joins.emplace_back(bot.type);
    }
    steps.push_back(std::move(control));
    steps.insert(steps.end(), {
        // The services that run turns work in the agents' directories.
        {.name = "First run in place", .start = first_run_joined, .joins = {"first run"}},
        {"Chat bots announced", announce_bots},
        service_step("Heartbeat scheduler", &S::heartbeat),
        service_step("Account health probe", &S::health_probe),
        {"Update checker", start_update_checker},
        // Every route serves from here; what follows opens while it serves.
        {.name = "Ready", .start = mark_ready, .waits_for_lanes = true},
        // The task board, the autopilot engine and the message queue they share (events.jsonl is
        // left alone): four new files on a new home, made while the first requests are served.
        // A board call and a turn's task section wait for them.
        in_lane("task board", {"Task board", open_task_board}),
        {"Held back until ready", sync_new_entries},
        {"Audit self-test", audit_self_test},
        {"Agent file guards", install_file_guards},
        service_step("Wiki trust store", &S::wiki_trust),
        {"Prediction engine", open_prediction},
        service_step("GVU evolution loop", &S::evolution_loop),
        service_step("Observation finalizer", &S::observation_finalizer),
        {"Reply learning", open_reply_learning},
        {"Memory decay", start_memory_decay},
        {"MCP paths", fix_mcp_paths},
        {.name = "Agent dispatcher", .start = start_dispatcher, .joins = {"task board"}},
        service_step("Reminder scheduler", &S::reminders),
        service_step("Session summarizer", &S::summarizer),
        {"Serving", serve},
    });
    return steps;
}

boost::asio::awaitable<core::Result<void>> start_gateway(StartParams p, GatewayServices services) {
    GatewayContext ctx;
    std::stop_source local_stop;
    ctx.stop_source = p.stop ? p.stop : &local_stop;
    ctx.stop = ctx.stop_source->get_token();
    // Every model call's child ends with the gateway, whichever route started it.
    ctx.runner->stop = ctx.stop;
    ctx.executor = co_await boost::asio::this_coro::executor;
    ctx.first_run_placed.emplace(ctx.stop);
    ctx.config = p.config ? p.config : std::make_shared<const core::tree::Node>(core::read_config_file(p.home));
    ctx.channels = std::move(services.channels);
    ctx.services = std::move(services);
    ctx.params = std::move(p);
    const auto steps = gateway_steps();
    auto result = co_await run_steps(steps, ctx);
    // A start that ended before its sign-in lets what waited for it (a first run's files) go on
    // and end before the context, which may wait for them, goes.
    if (auto openings = ctx.openings ? ctx.openings : ctx.params.openings) sign_in_reached(*openings);
    co_return result;
}

}  // namespace vellomar::gateway::assembly
