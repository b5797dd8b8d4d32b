#include "gateway/assembly/loops.hpp"

#include "core/async.hpp"
#include "gateway/assembly/steps.hpp"
#include "core/log.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/runner_context.hpp"
#include "memory/decay.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::assembly {

namespace {
constexpr std::string_view LOOPS_TARGET = "vellomar_gateway::assembly";
}

boost::asio::awaitable<void> run_on_grid(Duration first_delay, Duration period, std::stop_token stop,
                                         std::function<boost::asio::awaitable<void>()> pass) {
    if (first_delay > Duration::zero()) co_await core::sleep_for(first_delay, stop);
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        co_await pass();
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next > now) co_await core::sleep_for(next - now, stop);
    }
}

boost::asio::awaitable<void> session_cleanup_loop(std::shared_ptr<chat::SessionManager> sessions,
                                                  SessionCleanupTiming timing, std::stop_token stop) {
    auto pass = [sessions, timing]() -> boost::asio::awaitable<void> {
        auto work = [sessions, timing] { return sessions->cleanup_inactive(timing.max_age_hours); };
        auto deleted = co_await core::on_blocking_pool(std::move(work));
        if (!deleted) log::warn(LOOPS_TARGET, "Session cleanup error: {}", deleted.error().to_string());
        else if (*deleted > 0) log::info(LOOPS_TARGET, "Cleaned up {} inactive sessions", *deleted);
    };
    co_await run_on_grid(Duration::zero(), timing.period, stop, std::move(pass));
}

boost::asio::awaitable<void> memory_decay_loop(std::filesystem::path home, MemoryDecayTiming timing,
                                               std::stop_token stop) {
    auto pass = [db = home / "memory.db"]() -> boost::asio::awaitable<void> {
        // Awaited rather than left running: the gateway's stop then never cuts a decay pass
        // short, and two passes never overlap.
        auto work = [db] {
            auto engine = memory::SqliteMemoryEngine::open(db);
            if (!engine) {
                log::warn(LOOPS_TARGET, "Memory decay: failed to open memory.db: {}", engine.error().to_string());
                return;
            }
            (void)memory::run_decay(**engine, memory::DecayConfig{});
        };
        co_await core::on_blocking_pool(std::move(work));
    };
    co_await run_on_grid(timing.first_delay, timing.period, stop, std::move(pass));
}

}  // namespace vellomar::gateway::assembly

namespace vellomar::gateway::assembly {

namespace {
std::string count_text(std::uint64_t n) { return std::to_string(n); }
}  // namespace

Duration janitor_first_delay(const std::optional<std::string>& last_run, core::Timestamp now, Duration period) {
    if (!last_run) return Duration::zero();
    const auto at = core::parse_rfc3339(*last_run);
    if (!at) return Duration::zero();
    auto elapsed = std::chrono::duration_cast<Duration>(now - *at);
    if (elapsed < Duration::zero()) elapsed = period;
    return elapsed >= period ? Duration::zero() : period - elapsed;
}

void run_wiki_janitor_pass(const std::filesystem::path& agents_dir, const WikiJanitorOps& ops) {
    std::error_code ec;
    std::filesystem::directory_iterator it(agents_dir, ec);
    if (ec) {
        log::emit(log::Level::Warn, LOOPS_TARGET, "wiki janitor: agents dir unreadable",
                  {{"path", agents_dir.string()}, {"error", ec.message()}});
        return;
    }
    // A build without the janitor's work has neither operation: the pass then only keeps time.
    if (ops.prune_retention) {
        if (auto pruned = ops.prune_retention(); pruned)
            log::emit(log::Level::Info, LOOPS_TARGET, "wiki trust retention pruned",
                      {{"history_pruned", count_text((*pruned)[0])},
                       {"rate_pruned", count_text((*pruned)[1])},
                       {"conv_cap_pruned", count_text((*pruned)[2])}});
        else
            log::emit(log::Level::Warn, LOOPS_TARGET, "wiki trust retention pruning failed", {{"error", pruned.error()}});
    }
    if (!ops.run_once) return;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (!it->is_directory(sec)) continue;
        const auto agent = it->path().filename().string();
        const auto wiki = it->path() / "wiki";
        if (!std::filesystem::exists(wiki, sec)) continue;
        (void)memory::wiki::sweep_stale_temps(wiki);
        const auto report = ops.run_once(wiki, agent);
        if (report[0] > 0 || report[1] > 0 || report[2] > 0)
            log::emit(log::Level::Info, LOOPS_TARGET, "wiki janitor pass produced changes",
                      {{"agent", agent},
                       {"corrected", count_text(report[0])},
                       {"archived", count_text(report[1])},
                       {"snapshots", count_text(report[2])}});
    }
}

boost::asio::awaitable<void> wiki_janitor_loop(std::filesystem::path agents_dir, WikiJanitorOps ops, Duration period,
                                               std::stop_token stop) {
    // The last-run time lives in the trust store: SQLite work, like the pass, off the I/O threads.
    auto stored = co_await core::on_blocking_pool([&ops] { return ops.read_last_run(); });
    const auto first = janitor_first_delay(stored ? *stored : std::nullopt, core::now_utc(), period);
    if (first > Duration::zero()) co_await core::sleep_for(first, stop);
    while (!stop.stop_requested()) {
        auto pass = [&agents_dir, &ops] {
            run_wiki_janitor_pass(agents_dir, ops);
            return ops.write_last_run(core::to_rfc3339(core::now_utc()));
        };
        if (auto written = co_await core::on_blocking_pool(std::move(pass)); !written)
            log::emit(log::Level::Warn, LOOPS_TARGET, "failed to persist janitor last-run timestamp",
                      {{"error", written.error()}});
        co_await core::sleep_for(period, stop);
    }
}

}  // namespace vellomar::gateway::assembly

namespace vellomar::gateway::assembly {

void adaptive_routing_pass(const std::filesystem::path& home, runner::RunnerContext& runner) {
    auto telemetry = runner.telemetry.get();
    // Start-up logged why the store is missing; a pass tries again, quietly.
    if (!telemetry) {
        (void)runner.telemetry.init(home);
        telemetry = runner.telemetry.get();
    }
    if (telemetry) (void)stores::adaptive_routing_check(*telemetry, runner.adaptive);
}

boost::asio::awaitable<void> adaptive_routing_loop(std::filesystem::path home, std::shared_ptr<runner::RunnerContext> runner,
                                                   AdaptiveRoutingTiming timing, std::stop_token stop) {
    auto pass = [home, runner]() -> boost::asio::awaitable<void> {
        auto check = [&home, &runner] { adaptive_routing_pass(home, *runner); };
        co_await core::on_blocking_pool(std::move(check));
    };
    co_await run_on_grid(timing.first_delay, timing.period, stop, std::move(pass));
}

StepResult start_memory_decay(GatewayContext& ctx) {
    ctx.services_ctx.spawn("memory decay", [home = ctx.params.home, timing = ctx.params.timing.memory_decay,
                                            stop = ctx.stop] { return memory_decay_loop(home, timing, stop); });
    co_return ok();
}

}  // namespace vellomar::gateway::assembly
