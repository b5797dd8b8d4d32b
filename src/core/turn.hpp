// One at a time among coroutines: a second taker waits (polling briefly) until the first's turn
// ends. The dashboard's bot edits and the llamafile manager's starts take turns this way.
#pragma once

#include "core/async.hpp"

#include <atomic>
#include <chrono>
#include <utility>

namespace vellomar::core {

// Held for as long as the turn lasts; ending it, however the holder ends, lets the next in.
class Turn {
public:
    static boost::asio::awaitable<Turn> take(std::atomic<bool>& flag) {
        while (flag.exchange(true)) co_await sleep_for(std::chrono::milliseconds(2), std::stop_token{});
        co_return Turn(flag);
    }
    Turn(Turn&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (flag_) flag_->store(false);
    }

private:
    explicit Turn(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

}  // namespace vellomar::core
