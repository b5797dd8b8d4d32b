// A many-subscriber channel of text messages: the gateway's event channel and its log channel.
// Publishing never waits: each subscriber's sink takes the message at once (a WebSocket sink
// queues it and drops it when its connection is too far behind).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellomar::gateway::server {

class Broadcast : public std::enable_shared_from_this<Broadcast> {
public:
    using Sink = std::function<void(const std::string&)>;

    // Ends the subscription when destroyed.
    class Subscription {
    public:
        Subscription(std::weak_ptr<Broadcast> channel, std::uint64_t id) : channel_(std::move(channel)), id_(id) {}
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        std::weak_ptr<Broadcast> channel_;
        std::uint64_t id_;
    };

    static std::shared_ptr<Broadcast> create() { return std::shared_ptr<Broadcast>(new Broadcast()); }

    // Messages published from now on reach the sink, on the publisher's thread.
    std::unique_ptr<Subscription> subscribe(Sink sink);
    void publish(const std::string& text);
    std::size_t subscriber_count() const;

private:
    Broadcast() = default;
    void unsubscribe(std::uint64_t id);

    mutable std::mutex mu_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Sink>>> sinks_;
    std::uint64_t next_ = 0;
};

}  // namespace vellomar::gateway::server
