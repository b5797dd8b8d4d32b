// The gateway's orderly stop: on SIGINT or SIGTERM, write the learned prediction state and stop
// the managed worker, and only then let the HTTP server stop. Requests keep being served while
// it flushes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>

namespace vellomar::gateway::server {

// What the sequence stops, supplied by the start-up (the prediction engine and the worker
// supervisor live elsewhere).
struct ShutdownParts {
    std::function<boost::asio::awaitable<void>()> flush_user_models;                     // PredictionEngine::flush_all
    std::function<boost::asio::awaitable<void>(const std::filesystem::path&)> persist_metacognition;  // under its lock
    std::filesystem::path metacognition_path;
    // Absent without a managed worker.
    std::optional<std::function<boost::asio::awaitable<void>()>> worker_shutdown;
    // Waits for the stop signal; by default SIGINT or SIGTERM. A further signal while flushing
    // changes nothing.
    std::function<boost::asio::awaitable<void>()> wait_for_signal;
};

boost::asio::awaitable<void> shutdown_sequence(ShutdownParts parts);

// Completes at the first SIGINT or SIGTERM delivered to the process after the call.
boost::asio::awaitable<void> wait_for_stop_signal();

}  // namespace vellomar::gateway::server
