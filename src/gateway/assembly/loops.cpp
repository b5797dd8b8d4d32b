#include "gateway/assembly/loops.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/chat/session.hpp"
#include "memory/decay.hpp"
#include "memory/sqlite_memory_engine.hpp"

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

boost::asio::awaitable<void> session_cleanup_loop(std::shared_ptr<session::SessionManager> sessions,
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
    if (auto pruned = ops.prune_retention(); pruned)
        log::emit(log::Level::Info, LOOPS_TARGET, "wiki trust retention pruned",
                  {{"history_pruned", count_text((*pruned)[0])},
                   {"rate_pruned", count_text((*pruned)[1])},
                   {"conv_cap_pruned", count_text((*pruned)[2])}});
    else
        log::emit(log::Level::Warn, LOOPS_TARGET, "wiki trust retention pruning failed", {{"error", pruned.error()}});
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (!it->is_directory(sec)) continue;
        const auto agent = it->path().filename().string();
        const auto wiki = it->path() / "wiki";
        if (!std::filesystem::exists(wiki, sec)) continue;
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
    auto stored = ops.read_last_run();
    const auto first = janitor_first_delay(stored ? *stored : std::nullopt, core::now_utc(), period);
    if (first > Duration::zero()) co_await core::sleep_for(first, stop);
    while (!stop.stop_requested()) {
        auto pass = [&agents_dir, &ops] { run_wiki_janitor_pass(agents_dir, ops); };
        co_await core::on_blocking_pool(std::move(pass));
        if (auto written = ops.write_last_run(core::to_rfc3339(core::now_utc())); !written)
            log::emit(log::Level::Warn, LOOPS_TARGET, "failed to persist janitor last-run timestamp",
                      {{"error", written.error()}});
        co_await core::sleep_for(period, stop);
    }
}

std::vector<std::string> update_local_preference(std::set<std::string>& prefer_local,
                                                 const std::vector<AgentCacheSummary>& summaries) {
    std::vector<std::string> changes;
    for (const auto& s : summaries) {
        const double pct = s.avg_cache_efficiency * 100.0;
        if (s.avg_cache_efficiency < 0.3 && s.requests > 2) {
            if (prefer_local.insert(s.agent_id).second)
                changes.push_back(fmt::format("{}: cache_eff={:.0f}% → prefer_local ON", s.agent_id, pct));
        } else if (s.avg_cache_efficiency > 0.7) {
            if (prefer_local.erase(s.agent_id) > 0)
                changes.push_back(fmt::format("{}: cache_eff={:.0f}% → prefer_local OFF (cache healthy)", s.agent_id, pct));
        }
    }
    return changes;
}

}  // namespace vellomar::gateway::assembly

namespace vellomar::gateway::assembly {

boost::asio::awaitable<void> adaptive_routing_loop(AdaptiveRoutingOps ops, std::shared_ptr<std::set<std::string>> prefer_local,
                                                   std::shared_ptr<std::mutex> lock, AdaptiveRoutingTiming timing,
                                                   std::stop_token stop) {
    auto pass = [ops, prefer_local, lock]() -> boost::asio::awaitable<void> {
        auto summaries = co_await core::on_blocking_pool([&ops] { return ops.last_hour(); });
        if (!summaries) {
            log::emit(log::Level::Warn, LOOPS_TARGET, "Adaptive routing check failed", {{"error", summaries.error()}});
            co_return;
        }
        std::vector<std::string> changes;
        std::size_t active = 0;
        {
            std::lock_guard guard(*lock);
            changes = update_local_preference(*prefer_local, *summaries);
            active = prefer_local->size();
        }
        if (!changes.empty()) {
            std::string list = "[";
            for (std::size_t i = 0; i < changes.size(); ++i) list += (i ? ", \"" : "\"") + changes[i] + "\"";
            list += "]";
            log::emit(log::Level::Info, LOOPS_TARGET, "Adaptive routing update",
                      {{"changes", list}, {"active_overrides", std::to_string(active)}});
        }
        auto cleaned = co_await core::on_blocking_pool([&ops] { return ops.cleanup_older_than(30); });
        if (!cleaned)
            log::emit(log::Level::Warn, LOOPS_TARGET, "Telemetry cleanup failed", {{"error", cleaned.error()}});
        else if (*cleaned > 0)
            log::emit(log::Level::Info, LOOPS_TARGET, "Cleaned up old cost telemetry records",
                      {{"deleted", std::to_string(*cleaned)}, {"days", "30"}});
    };
    co_await run_on_grid(timing.first_delay, timing.period, stop, std::move(pass));
}

}  // namespace vellomar::gateway::assembly
