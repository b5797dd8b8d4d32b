#include "gateway/assembly/loops.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/chat/session.hpp"
#include "memory/decay.hpp"
#include "memory/sqlite_memory_engine.hpp"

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
