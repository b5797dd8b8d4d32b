#include "gateway/channels/discord/permits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace vellomar::gateway::discord {

namespace {

namespace asio = boost::asio;

// A channel of `count` slots is the semaphore: taking a permit puts a token in (waiting while all
// slots are full), giving it back takes one out, which lets the longest waiter in.
class ChannelPermits final : public HandlerPermits, public std::enable_shared_from_this<ChannelPermits> {
public:
    ChannelPermits(asio::any_io_executor ex, std::size_t count) : slots_(std::move(ex), count) {}

    asio::awaitable<Permit> acquire() override {
        auto self = shared_from_this();
        auto [ec] = co_await slots_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
        held_.fetch_add(1, std::memory_order_relaxed);
        co_return Permit(self);
    }

    std::size_t in_use() const override { return held_.load(std::memory_order_relaxed); }

protected:
    void release() override {
        held_.fetch_sub(1, std::memory_order_relaxed);
        slots_.try_receive([](boost::system::error_code) {});
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
    std::atomic<std::size_t> held_{0};
};

}  // namespace

HandlerPermits::Permit& HandlerPermits::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

HandlerPermits::Permit::~Permit() {
    if (owner_) owner_->release();
}

std::shared_ptr<HandlerPermits> HandlerPermits::make(asio::any_io_executor ex, std::size_t count) {
    return std::make_shared<ChannelPermits>(std::move(ex), count);
}

}  // namespace vellomar::gateway::discord
