#include "gateway/server/rate_limit.hpp"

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
    if (map_.size() > settings_.prune_size) {
        std::erase_if(map_, [&](const auto& kv) { return whole_seconds(kv.second.start, now) >= settings_.prune_age.count(); });
    }
    auto [it, inserted] = map_.try_emplace(std::string(key), Window{now, 0});
    auto& w = it->second;
    if (whole_seconds(w.start, now) <= settings_.window.count()) {
        if (w.count < UINT32_MAX) ++w.count;
        return w.count <= settings_.limit;
    }
    w.start = now;
    w.count = 1;
    return true;
}

void RateLimiter::clear(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(std::string(key)); it != map_.end()) map_.erase(it);
}

void RateLimiter::uncount(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(std::string(key)); it != map_.end() && it->second.count > 0) --it->second.count;
}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

}  // namespace vellomar::gateway::server
