// Fixed-window attempt counters per key for the gateway's entry points: WebSocket upgrades per
// address, logins per client address and e-mail text and, looser, per client address across
// e-mails, token refreshes per address. Memory only.
#pragma once

#include "core/mono_clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellomar::gateway::server {

using core::MonoClock;

class RateLimiter {
public:
    struct Settings {
        std::chrono::seconds window;
        std::uint32_t limit;
        // The most keys kept: past it the oldest windows go first (ended ones before any other).
        std::size_t max_keys;
    };
    static constexpr Settings WS{std::chrono::seconds(60), 30, 1000};
    static constexpr Settings LOGIN{std::chrono::seconds(900), 5, 10000};
    // Failed sign-ins from one address whatever e-mails they name: enough for an office behind
    // one address where several people mistype, few enough that cycling e-mails gets nowhere.
    static constexpr Settings LOGIN_ADDRESS{std::chrono::seconds(900), 30, 10000};
    static constexpr Settings REFRESH{std::chrono::seconds(300), 10, 10000};

    explicit RateLimiter(Settings settings, MonoClock clock = {});

    // True when the attempt may proceed. Refused attempts count too but do not extend the window.
    bool check(std::string_view key);
    // Forgets the key's attempts: a successful sign-in clears its count.
    void clear(std::string_view key);
    // Takes back one attempt that never got to be one (a sign-in turned away as busy).
    void uncount(std::string_view key);
    std::size_t size() const;

private:
    struct Window;
    using Order = std::list<std::unordered_map<std::string, Window>::iterator>;
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::uint32_t count = 0;
        Order::iterator place;  // in order_
    };
    void erase(std::unordered_map<std::string, Window>::iterator it);

    Settings settings_;
    MonoClock clock_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Window> map_;
    Order order_;  // the keys by the start of their window, oldest first
};

// The address a sign-in is counted under: an IPv4 address as it is (also when written v4-mapped),
// an IPv6 address by its /64 ("2001:db8:1:2::/64"), the block one subscriber is given, so that
// stepping through a block is one address. Text that is no address is its own key.
std::string login_address_key(std::string_view ip);

}  // namespace vellomar::gateway::server
