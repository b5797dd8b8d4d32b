// What a dashboard restart of a channel's bots needs on every service: edits that take turns, and
// a bounded wait for the stopped bots to end before new ones start on the same tokens.
#pragma once

#include "core/async.hpp"
#include "core/turn.hpp"

#include <atomic>
#include <chrono>
#include <utility>

namespace vellomar::gateway::bots {

// One dashboard edit at a time: a second waits for the first to finish.
using EditTurn = core::Turn;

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

}  // namespace vellomar::gateway::bots
