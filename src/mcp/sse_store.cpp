/*
 * Passes events from callers that push them to the stream that reads them, and keeps a bounded
 * history per connection. push_event checks the owner, sends the data through the connection's
 * StreamChannel and records the event; the reader takes it with receive. The store and each
 * channel have their own mutex, and the store's is taken first where both are held, so channel
 * code must not call into the store.
 */
#include "mcp/sse_store.hpp"

#include "core/log.hpp"
#include "core/uuid.hpp"

namespace vellomar::mcp {

namespace {
constexpr std::string_view SSE_STORE_TARGET = "vellomar_mcp::sse_store";
}

bool StreamChannel::send(std::string text) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // A full queue loses its oldest text: the 257th unread one pushes out the first, and send
        // still gives true.
        if (texts_.size() >= CAPACITY) texts_.pop_front();
        texts_.push_back(std::move(text));
        notify = notify_;
    }
    ready_.notify_one();
    // Called on a copy after the lock is released, so the callback may call receive without
    // deadlocking.
    if (notify) notify();
    return true;
}

std::optional<std::string> StreamChannel::receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !texts_.empty() || closed_; });
    // Tested instead of closed_, so texts queued before the close are still delivered.
    if (texts_.empty()) return std::nullopt;
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

void StreamChannel::close() {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        notify = notify_;
    }
    ready_.notify_all();
    if (notify) notify();
}

bool StreamChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void StreamChannel::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

bool is_valid_conn_id(std::string_view conn_id) {
    return conn_id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string SseEventStore::register_connection(std::string requested, std::string owner,
                                               std::shared_ptr<StreamChannel> channel, Clock::time_point now) {
    std::shared_ptr<StreamChannel> replaced;
    std::string conn_id;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(requested);
        // If one owner holds "c1", another asking for it gets a UUID, while the same owner takes
        // "c1" over with an empty history.
        conn_id = it != connections_.end() && it->second.owner != owner ? core::uuid_v4() : std::move(requested);
        auto& entry = connections_[conn_id];
        replaced = std::move(entry.channel);
        entry = Entry{{}, now, std::move(channel), std::move(owner)};
    }
    // The stream that read the replaced entry ends here.
    if (replaced) replaced->close();
    log::debug(SSE_STORE_TARGET, "SSE connection registered conn_id={}", conn_id);
    return conn_id;
}

std::optional<std::string> SseEventStore::push_event(std::string_view conn_id, std::string_view caller,
                                                     std::string event, std::string data, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Counted before the owner check and across all connections, so a refused push leaves a gap in
    // the ids.
    std::string id = fmt::format("evt_{}", ++next_id_);
    auto it = connections_.find(std::string(conn_id));
    if (it == connections_.end() || it->second.owner != caller) return std::nullopt;
    auto& entry = it->second;
    if (entry.events.size() >= MAX_EVENTS) entry.events.pop_front();
    // Must precede the next line, which moves data away.
    entry.channel->send(data);
    entry.events.push_back({id, std::move(event), std::move(data)});
    entry.last_activity = now;
    return id;
}

void SseEventStore::remove(std::string_view conn_id, const std::shared_ptr<StreamChannel>& channel) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(std::string(conn_id));
    // A replaced stream may end after its successor registered; comparing channels keeps it from
    // erasing the new entry.
    if (it != connections_.end() && it->second.channel == channel) connections_.erase(it);
}

std::size_t SseEventStore::sweep(Clock::time_point now) {
    std::vector<std::shared_ptr<StreamChannel>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Exactly 60 minutes idle still stays.
            if (now - it->second.last_activity > IDLE_LIMIT || it->second.channel->closed()) {
                idle.push_back(std::move(it->second.channel));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closed after the store's lock is released, since close runs the notify callback.
    for (auto& c : idle) c->close();
    return idle.size();
}

std::size_t SseEventStore::size() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::deque<SseEvent> SseEventStore::events(std::string_view conn_id) const {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(std::string(conn_id));
    return it == connections_.end() ? std::deque<SseEvent>{} : it->second.events;
}

}  // namespace vellomar::mcp
