/*
 * Waits for the stop signal, then awaits the two flushes and, last, the worker's stop. Each step
 * completes before the next one starts, and an absent callback is skipped. wait_for_stop_signal is
 * the wait used when the parts bring none.
 */
#include "gateway/server/shutdown.hpp"

#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <boost/asio/use_awaitable.hpp>

namespace vellomar::gateway::server {

namespace {
constexpr std::string_view SHUTDOWN_TARGET = "vellomar_gateway::server";
}

boost::asio::awaitable<void> wait_for_stop_signal() {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    // Without a listener the wait ends at once: the gateway then stops right after it started.
    if (ec) co_return;
    signals.add(SIGTERM, ec);
    // as_tuple hands the wait's error back as a value instead of throwing it.
    co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Taken by value, so the callbacks and the path live in the coroutine across its suspensions.
boost::asio::awaitable<void> shutdown_sequence(ShutdownParts parts) {
    if (parts.wait_for_signal) co_await parts.wait_for_signal();
    else co_await wait_for_stop_signal();
    log::info(SHUTDOWN_TARGET, "Shutdown signal received, flushing state...");
    if (parts.flush_user_models) co_await parts.flush_user_models();
    log::info(SHUTDOWN_TARGET, "Flushed all user models to disk");
    if (parts.persist_metacognition) co_await parts.persist_metacognition(parts.metacognition_path);
    log::info(SHUTDOWN_TARGET, "Prediction engine state flushed");
    if (parts.worker_shutdown) {
        log::info(SHUTDOWN_TARGET, "Shutting down worker supervisor...");
        co_await (*parts.worker_shutdown)();
        log::info(SHUTDOWN_TARGET, "Worker supervisor shut down");
    }
}

}  // namespace vellomar::gateway::server
