#include "gateway/bots/telegram/bot_context.hpp"

#include "core/metrics.hpp"

namespace vellomar::gateway::bots::telegram {

void StatusBoard::set(const std::string& label, bool connected, std::optional<std::string> error) {
    {
        std::lock_guard lock(mu_);
        states_[label] = State{connected, error};
    }
    // Only this bot's entry: the other channels publish theirs into the same list.
    if (metrics_) metrics_->update_channel_status(label, connected);
    if (publish_) publish_(label, connected, error);
}

void StatusBoard::forget(const std::string& label) {
    std::lock_guard lock(mu_);
    states_.erase(label);
}

std::map<std::string, StatusBoard::State> StatusBoard::snapshot() const {
    std::lock_guard lock(mu_);
    return states_;
}

}  // namespace vellomar::gateway::bots::telegram
