// What a dashboard restart of a channel's bots needs on every service: edits that take turns, and
// a bounded wait for the stopped bots to end before new ones start on the same tokens.
#pragma once

#include "core/async.hpp"

#include <atomic>
#include <chrono>
#include <utility>

namespace vellomar::gateway::channels {

// One dashboard edit at a time: a second waits for the first to finish.
class EditTurn {
public:
    static boost::asio::awaitable<EditTurn> take(std::atomic<bool>& flag) {
        while (flag.exchange(true)) co_await core::sleep_for(std::chrono::milliseconds(2), std::stop_token{});
        co_return EditTurn(flag);
    }
    EditTurn(EditTurn&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    EditTurn& operator=(EditTurn&&) = delete;
    ~EditTurn() {
        if (flag_) flag_->store(false);
    }

private:
    explicit EditTurn(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

// Waits until `ended()` holds or `limit` has passed; true when it held. Stopped bots end within
// microseconds, so the wait looks often rather than sleeping for long.
template <class Ended>
boost::asio::awaitable<bool> wait_until_ended(Ended ended, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ended()) co_return true;
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await core::sleep_for(std::chrono::microseconds(200), std::stop_token{});
    }
}

}  // namespace vellomar::gateway::channels
