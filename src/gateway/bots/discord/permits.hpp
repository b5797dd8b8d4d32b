// The permits that bound how many Discord message and interaction handlers run at once, shared
// by every bot of one gateway. A handler holds its permit for its whole run; further handlers
// wait in arrival order (one channel's messages behind each other), and the gateway read loops
// never wait for any of them.
#pragma once

#include "gateway/bots/chat_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace vellomar::gateway::bots::discord {

inline constexpr std::size_t HANDLER_PERMITS = 10;

class HandlerPermits {
public:
    using Job = std::function<boost::asio::awaitable<void>()>;

    static std::shared_ptr<HandlerPermits> make(boost::asio::any_io_executor ex, std::size_t count = HANDLER_PERMITS);
    virtual ~HandlerPermits() = default;

    // Runs the job on the executor once a permit is free, holding it until the job returns; never
    // waits itself. A job that throws is logged and its permit passes on.
    virtual void submit(Job job) = 0;
    virtual std::size_t in_use() const = 0;
    virtual std::size_t waiting() const = 0;
    // The queue behind the permits, where a channel's messages wait in order under the same
    // limit.
    virtual std::shared_ptr<bots::ChatQueue> queue() const = 0;
};

}  // namespace vellomar::gateway::bots::discord
