/*
 * Runs submitted jobs as coroutines on one executor with a ceiling on how many run side by side. A
 * submit either starts a runner or queues the job, and a runner drains the queue before it ends.
 */
#include "gateway/channels/discord/permits.hpp"

#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <mutex>

namespace vellomar::gateway::discord {

namespace {

namespace asio = boost::asio;

constexpr std::string_view DISCORD_PERMITS_TARGET = "vellomar_gateway::discord_handlers";

// At most `count` runners, each taking the waiting jobs one after another: a job that waits
// costs a queue entry, not a suspended task.
class QueuedPermits final : public HandlerPermits, public std::enable_shared_from_this<QueuedPermits> {
public:
    QueuedPermits(asio::any_io_executor ex, std::size_t count) : ex_(std::move(ex)), count_(count) {}

    void submit(Job job) override {
        {
            std::lock_guard lock(mu_);
            // With a count of 2, the third job is queued and taken by whichever runner finishes
            // first, while running_ stays at 2.
            if (running_ >= count_) {
                waiting_.push_back(std::move(job));
                return;
            }
            ++running_;
        }
        asio::co_spawn(ex_, run(shared_from_this(), std::move(job)), asio::detached);
    }

    std::size_t in_use() const override {
        std::lock_guard lock(mu_);
        return running_;
    }

    std::size_t waiting() const override {
        std::lock_guard lock(mu_);
        return waiting_.size();
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<QueuedPermits> self, Job job) {
        for (;;) {
            // An exception leaving the loop would skip the decrement below and lose a runner's
            // place for good.
            try {
                co_await job();
            } catch (const std::exception& e) {
                log::warn(DISCORD_PERMITS_TARGET, "Discord handler failed: {}", e.what());
            }
            // The empty check and the decrement share one lock: a submit between them would queue
            // a job that no runner comes back for. The lock ends with the loop body, before the
            // next co_await.
            std::lock_guard lock(self->mu_);
            if (self->waiting_.empty()) {
                --self->running_;
                co_return;
            }
            job = std::move(self->waiting_.front());
            self->waiting_.pop_front();
        }
    }

    asio::any_io_executor ex_;
    std::size_t count_;
    mutable std::mutex mu_;
    std::deque<Job> waiting_;
    std::size_t running_ = 0;
};

}  // namespace

std::shared_ptr<HandlerPermits> HandlerPermits::make(asio::any_io_executor ex, std::size_t count) {
    return std::make_shared<QueuedPermits>(std::move(ex), count);
}

}  // namespace vellomar::gateway::discord
