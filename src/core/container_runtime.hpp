// What every container runtime offers (Docker, Apple's `container` tool, and the backend that
// picks one of them); the program-execution tool drives a sandbox run through it: create, start,
// read the logs within its time limit, stop on a time-out, remove.
#pragma once

#include "core/agent_config/container_config.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vellomar::core {

class ContainerRuntime {
public:
    virtual ~ContainerRuntime() = default;

    // Gives the new container's identifier. A runtime for which creating also starts the
    // container treats start() as a no-op that succeeds.
    virtual boost::asio::awaitable<Result<std::string>> create(ContainerConfig config) = 0;
    virtual boost::asio::awaitable<Result<void>> start(std::string id) = 0;
    // A runtime without a grace period ignores the timeout; callers pass 5 seconds.
    virtual boost::asio::awaitable<Result<void>> stop(std::string id, std::chrono::milliseconds timeout) = 0;
    virtual boost::asio::awaitable<Result<void>> remove(std::string id) = 0;
    // The container's output as text.
    virtual boost::asio::awaitable<Result<std::string>> logs(std::string id) = 0;
};

}  // namespace vellomar::core
