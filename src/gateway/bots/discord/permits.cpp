/*
 * Bounds how many handler jobs run at once by pushing each of them, under a key of its own, into
 * one ChatQueue that spawns them on the given executor; queue() hands out that same queue, so
 * whatever else is pushed there draws on the same permits.
 */
#include "gateway/bots/discord/permits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <string>

namespace vellomar::gateway::bots::discord {

namespace {

namespace asio = boost::asio;

// A job that needs no order of its own gets a queue key no channel has.
class QueuedPermits final : public HandlerPermits {
public:
    QueuedPermits(asio::any_io_executor ex, std::size_t count)
        : queue_(bots::ChatQueue::make(
              [ex = std::move(ex)](std::function<asio::awaitable<void>()> body) {
                  asio::co_spawn(ex, std::move(body), asio::detached);
              },
              count)) {}

    void submit(Job job) override {
        // Keys run #0, #1, #2 and so on, so no submitted job ever waits behind another for sharing
        // its key.
        auto key = "#" + std::to_string(next_.fetch_add(1));
        queue_->push(key, key, std::move(job));
    }
    std::size_t in_use() const override { return queue_->running(); }
    std::size_t waiting() const override { return queue_->waiting(); }
    std::shared_ptr<bots::ChatQueue> queue() const override { return queue_; }

private:
    std::shared_ptr<bots::ChatQueue> queue_;
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace

std::shared_ptr<HandlerPermits> HandlerPermits::make(asio::any_io_executor ex, std::size_t count) {
    return std::make_shared<QueuedPermits>(std::move(ex), count);
}

}  // namespace vellomar::gateway::bots::discord
