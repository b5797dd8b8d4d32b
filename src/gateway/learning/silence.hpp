// The hand-off from the heartbeat's silence breaker to whoever decides on a forced reflection.
// Bounded: at most one event waits per agent and a repeat while it waits is dropped, so an absent
// or slow receiver never makes the heartbeat hold more than one event per agent it knows.
#pragma once

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vellomar::gateway::learning {

struct SilenceEvent {
    std::string agent_id;
    double silent_hours = 0.0;  // whole minutes of silence / 60, unrounded
    core::Timestamp detected_at;
};

class SilenceChannel {
public:
    // False once the receiving side has closed the channel; the event is then dropped.
    bool send(SilenceEvent event) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        for (const auto& waiting : queue_) {
            if (waiting.agent_id == event.agent_id) {
                log::debug("vellomar_gateway::heartbeat", "Silence event for {} dropped: one is already waiting",
                           event.agent_id);
                return true;
            }
        }
        queue_.push_back(std::move(event));
        ready_.notify_one();
        arrived_.ring();
        return true;
    }

    // Rung by every send, so a receiver that sleeps between looks wakes for it at once.
    const core::Doorbell& arrived() const { return arrived_; }

    // The oldest waiting event, without waiting.
    std::optional<SilenceEvent> try_receive() {
        std::lock_guard lock(mu_);
        return pop();
    }

    // Blocking: the next event, or none once the channel is closed and drained. For a receiver
    // running on the blocking pool or a thread of its own.
    std::optional<SilenceEvent> receive() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return pop();
    }

    // The receiver is gone: later sends fail and waiting receives end.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        ready_.notify_all();
    }

    std::size_t pending() const {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

private:
    std::optional<SilenceEvent> pop() {
        if (queue_.empty()) return std::nullopt;
        auto e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }

    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<SilenceEvent> queue_;
    bool closed_ = false;
    core::Doorbell arrived_;
};

}  // namespace vellomar::gateway::learning
