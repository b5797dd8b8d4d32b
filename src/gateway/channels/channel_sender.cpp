/*
 * Parks coroutines that asked a question until a yes, a no, a replacement or a deadline ends them.
 * A wait builds a Waiter, lists it under its key and sleeps on the waiter's timer; an answer looks
 * the key up and wakes that timer through the waiter's strand. The map is shared under mu_, while
 * a waiter's timer and result belong to its strand, so no lock is held while a coroutine sleeps.
 * send_then_wait puts a sender's post in front of such a wait.
 */
#include "gateway/channels/channel_sender.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

std::string ChannelSendError::to_string() const { return "channel send error: " + message; }

// A waiter's timer and answer are touched only on its strand: the wait runs there, and an
// answer or a replacement from any thread is posted there.
struct ConfirmationRegistry::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::optional<bool> value;
    bool closed = false;
};

ConfirmationRegistry::ConfirmationRegistry(SteadyClock::duration second) : second_(second) {}
ConfirmationRegistry::~ConfirmationRegistry() = default;

// Only posts, so it may be called with mu_ held. The first close to run on the strand wins and
// later ones return early; the captured pointer keeps the waiter alive until then.
void ConfirmationRegistry::close(const std::shared_ptr<Waiter>& waiter, std::optional<bool> value) {
    asio::post(waiter->strand, [waiter, value] {
        if (waiter->closed) return;
        waiter->closed = true;
        waiter->value = value;
        waiter->timer.cancel();
    });
}

asio::awaitable<bool> ConfirmationRegistry::wait(std::string key, std::uint64_t timeout_secs) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex);
    // Far-off deadlines are capped to "never" rather than overflowing the clock.
    const auto now = SteadyClock::now();
    // Counts how many time-out seconds still fit on the clock; the floor of 1 avoids dividing by
    // zero. With 10,000 ticks left and second_ at 100 ticks, room is 100: a time-out of 99 gets a
    // real deadline, 100 gets the maximum.
    const auto room = (SteadyClock::time_point::max() - now).count() / std::max<SteadyClock::rep>(second_.count(), 1);
    const auto deadline = timeout_secs >= static_cast<std::uint64_t>(room)
                              ? SteadyClock::time_point::max()
                              : now + second_ * static_cast<SteadyClock::rep>(timeout_secs);
    {
        std::lock_guard lock(mu_);
        auto [it, inserted] = waiting_.try_emplace(key, waiter);
        if (!inserted) {
            if (auto earlier = it->second.lock()) close(earlier, std::nullopt);
            it->second = waiter;
        }
    }
    auto run = [](std::shared_ptr<Waiter> w, SteadyClock::time_point until) -> asio::awaitable<bool> {
        // A close may reach the strand before this coroutine does. Its cancel would then find no
        // pending wait and expires_at would arm the timer afresh, so the flag has to be checked
        // first.
        if (w->closed) co_return w->value.value_or(false);
        w->timer.expires_at(until);
        auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The timer can expire with its completion still queued when a close runs; ec is then
        // clear although an answer exists, so closed decides. Setting it here makes a later close
        // do nothing.
        if (!ec && !w->closed) {
            w->closed = true;
            co_return false;  // timed out
        }
        co_return w->value.value_or(false);
    };
    const bool answer = co_await asio::co_spawn(waiter->strand, run(waiter, deadline), asio::use_awaitable);
    {
        // Only this wait's own entry goes: a newer question under the key keeps waiting.
        std::lock_guard lock(mu_);
        if (auto it = waiting_.find(key); it != waiting_.end() && it->second.lock() == waiter) waiting_.erase(it);
    }
    co_return answer;
}

bool ConfirmationRegistry::answer(std::string_view key, bool yes) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(key);
        if (it == waiting_.end()) return false;
        waiter = it->second.lock();
        // The entry goes at once, so a second answer to the same question finds nothing and
        // returns false.
        waiting_.erase(it);
    }
    if (!waiter) return false;
    close(waiter, yes);
    return true;
}

std::size_t ConfirmationRegistry::pending() const {
    std::lock_guard lock(mu_);
    // An entry whose wait was destroyed before reaching its own erase stays in the map expired,
    // and is not counted.
    return static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

asio::awaitable<ConfirmResult> send_then_wait(const ChannelSender& sender, ConfirmationRegistry& registry, std::string key,
                                              std::string prompt, std::optional<std::string> image,
                                              std::uint64_t timeout_secs) {
    SendResult sent;
    if (image) sent = co_await sender.send_photo(std::move(*image), std::move(prompt));
    else sent = co_await sender.send_text(std::move(prompt));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return co_await registry.wait(std::move(key), timeout_secs);
}

asio::awaitable<PostResult> ChannelSender::send_media_reference(MediaKind, std::string) const {
    co_return std::unexpected(ChannelSendError{fmt::format("{} takes no media by reference", channel_type())});
}

asio::awaitable<SendResult> NullSender::send_text(std::string) const { co_return SendResult{}; }
asio::awaitable<SendResult> NullSender::send_photo(std::string, std::string) const { co_return SendResult{}; }
asio::awaitable<ConfirmResult> NullSender::request_confirmation(std::string, std::optional<std::string>, std::uint64_t) const {
    co_return false;
}

}  // namespace vellomar::gateway::channels
