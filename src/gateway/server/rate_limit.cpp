/*
 * Admits or refuses attempts by counting them per key, in a window that opens with the key's first
 * attempt. map_ finds a key's window, while order_ lists the same entries by window start, so
 * eviction needs no search; the two must change together under mu_. login_address_key only shapes
 * the text a sign-in is counted under.
 */
#include "gateway/server/rate_limit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vellomar::gateway::server {

namespace {

// Whole seconds from a to b, 0 when the clock reads earlier.
std::int64_t whole_seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    if (b < a) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

}  // namespace

RateLimiter::RateLimiter(Settings settings, MonoClock clock) : settings_(settings), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool RateLimiter::check(std::string_view key) {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    auto [it, inserted] = map_.try_emplace(std::string(key), Window{now, 0, {}});
    auto& w = it->second;
    if (inserted) {
        // Bounded by count, whatever the keys: the oldest windows go first, so the ended ones
        // before any that still counts.
        while (!order_.empty() && map_.size() > settings_.max_keys) erase(order_.front());
        w.place = order_.insert(order_.end(), it);
    }
    // Whole seconds are compared with <=, so with a 60 s window an attempt after 60.9 s still
    // counts (60 <= 60) and one after 61 s opens a new window.
    if (!inserted && whole_seconds(w.start, now) <= settings_.window.count()) {
        // Saturates, since wrapping to 0 would admit a key already over its limit.
        if (w.count < UINT32_MAX) ++w.count;
        return w.count <= settings_.limit;
    }
    w.start = now;
    w.count = 1;
    // A restarted window is the newest, so its node moves to the back; w.place stays valid.
    order_.splice(order_.end(), order_, w.place);
    return true;
}

void RateLimiter::erase(std::unordered_map<std::string, Window>::iterator it) {
    order_.erase(it->second.place);
    map_.erase(it);
}

void RateLimiter::clear(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(std::string(key)); it != map_.end()) erase(it);
}

void RateLimiter::uncount(std::string_view key) {
    std::lock_guard lock(mu_);
    // The window keeps its start; the zero check stops the unsigned count from wrapping.
    if (auto it = map_.find(std::string(key)); it != map_.end() && it->second.count > 0) --it->second.count;
}

std::string login_address_key(std::string_view ip) {
    const std::string text(ip);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    char out[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) + "/64" : text;
}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

}  // namespace vellomar::gateway::server
