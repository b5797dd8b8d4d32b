// The permits that bound how many Discord message and interaction handlers run at once, shared
// by every bot of one gateway. A handler holds its permit for its whole run; further handlers
// wait for one, and the gateway read loops never do.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vellomar::gateway::discord {

inline constexpr std::size_t HANDLER_PERMITS = 10;

class HandlerPermits {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<HandlerPermits> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept;
        ~Permit();

    private:
        std::shared_ptr<HandlerPermits> owner_;
    };

    static std::shared_ptr<HandlerPermits> make(boost::asio::any_io_executor ex, std::size_t count = HANDLER_PERMITS);
    virtual ~HandlerPermits() = default;

    // Waits as long as it takes.
    virtual boost::asio::awaitable<Permit> acquire() = 0;
    virtual std::size_t in_use() const = 0;

protected:
    virtual void release() = 0;
};

}  // namespace vellomar::gateway::discord
