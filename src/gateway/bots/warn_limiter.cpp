/*
 * Lets one warning per kind through each window and counts the rest, under a lock.
 */
#include "gateway/bots/warn_limiter.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::bots {

std::optional<std::string> WarnLimiter::pass(std::string_view kind, std::string text) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto& k = kinds_[std::string(kind)];
    if (now < k.quiet_until) {
        ++k.held;
        return std::nullopt;
    }
    if (k.held > 0) text += fmt::format(" ({} more like this held back)", k.held);
    // The window starts at the line let through, so held-back repeats never extend it.
    k = Kind{now + window_, 0};
    return text;
}

}  // namespace vellomar::gateway::bots
