// The in-memory registry that joins the two SSE routes of the HTTP transport: each connection id
// maps to the channel of its open event stream and the most recent events pushed to it. An entry
// goes when its stream closes or has been idle too long, so the store stays bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellomar::mcp {

// One stream's queue of texts to send: bounded, dropping the oldest when a slow reader falls
// behind, closed by either side.
class StreamChannel {
public:
    static constexpr std::size_t CAPACITY = 256;

    // False when the channel is closed (nobody will read it).
    bool send(std::string text);
    // The next text, waiting up to `wait`; none on time-out or once closed and drained.
    std::optional<std::string> receive(std::chrono::milliseconds wait);
    void close();
    bool closed() const;
    // Called (outside the lock) after each send and on close, to wake an asynchronous reader.
    void set_notify(std::function<void()> notify);

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> texts_;
    bool closed_ = false;
    std::function<void()> notify_;
};

struct SseEvent {
    std::string id;     // "evt_<n>"
    std::string event;  // "tool_progress" or "tool_result"
    std::string data;
};

// A requested connection id must not be able to end the `id:` line of an event early.
bool is_valid_conn_id(std::string_view conn_id);

class SseEventStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MAX_EVENTS = 1024;
    // An entry whose stream has not been written for this long is dropped by `sweep`.
    static constexpr std::chrono::minutes IDLE_LIMIT{60};

    // The id the connection was registered under: the requested one, or a fresh UUID when it
    // belongs to another owner. A previous entry of the same owner is replaced and its stream ends.
    std::string register_connection(std::string requested, std::string owner, std::shared_ptr<StreamChannel> channel,
                                    Clock::time_point now = Clock::now());
    // The new event's id, or none when no such connection belongs to the caller.
    std::optional<std::string> push_event(std::string_view conn_id, std::string_view caller, std::string event,
                                          std::string data, Clock::time_point now = Clock::now());
    // Called when a stream ends: drops the entry if it still holds that stream's channel.
    void remove(std::string_view conn_id, const std::shared_ptr<StreamChannel>& channel);
    // Drops entries idle past IDLE_LIMIT, closing their streams; gives how many went.
    std::size_t sweep(Clock::time_point now = Clock::now());

    std::size_t size() const;
    // The queued events of a connection, oldest first (tests).
    std::deque<SseEvent> events(std::string_view conn_id) const;

private:
    struct Entry {
        std::deque<SseEvent> events;
        Clock::time_point last_activity;
        std::shared_ptr<StreamChannel> channel;
        std::string owner;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> connections_;
    std::uint64_t next_id_ = 0;
};

}  // namespace vellomar::mcp
