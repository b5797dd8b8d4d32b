#include "gateway/server/broadcast.hpp"

namespace vellomar::gateway::server {

Broadcast::Subscription::~Subscription() {
    if (auto c = channel_.lock()) c->unsubscribe(id_);
}

std::unique_ptr<Broadcast::Subscription> Broadcast::subscribe(Sink sink) {
    std::lock_guard lock(mu_);
    sinks_.emplace_back(++next_, std::make_shared<Sink>(std::move(sink)));
    return std::make_unique<Subscription>(weak_from_this(), next_);
}

void Broadcast::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(sinks_, [id](const auto& s) { return s.first == id; });
}

void Broadcast::publish(const std::string& text) {
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(mu_);
        sinks.reserve(sinks_.size());
        for (auto& [id, s] : sinks_) sinks.push_back(s);
    }
    for (auto& s : sinks) (*s)(text);
}

std::size_t Broadcast::subscriber_count() const {
    std::lock_guard lock(mu_);
    return sinks_.size();
}

}  // namespace vellomar::gateway::server
