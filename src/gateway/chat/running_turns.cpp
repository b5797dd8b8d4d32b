#include "gateway/chat/running_turns.hpp"

namespace vellomar::gateway::chat {

RunningTurns::Entry::~Entry() {
    if (auto owner = owner_.lock()) owner->end(scope_, id_);
}

std::unique_ptr<RunningTurns::Entry> RunningTurns::begin(std::string scope) {
    std::stop_source source;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        id = ++next_;
        turns_.emplace(scope, std::pair{id, source});
    }
    return std::make_unique<Entry>(weak_from_this(), std::move(scope), id, std::move(source));
}

std::size_t RunningTurns::stop(std::string_view scope) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    auto [first, last] = turns_.equal_range(scope);
    for (auto it = first; it != last; ++it)
        if (it->second.second.request_stop()) ++n;
    return n;
}

std::size_t RunningTurns::stop_all() {
    std::lock_guard lock(mu_);
    std::size_t chats = 0;
    const std::string* last = nullptr;
    for (auto& [scope, turn] : turns_)
        if (turn.second.request_stop() && (!last || *last != scope)) {
            ++chats;
            last = &scope;
        }
    return chats;
}

std::size_t RunningTurns::running(std::string_view scope) const {
    std::lock_guard lock(mu_);
    return turns_.count(scope);
}

void RunningTurns::end(const std::string& scope, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto [first, last] = turns_.equal_range(scope);
    for (auto it = first; it != last; ++it)
        if (it->second.first == id) {
            turns_.erase(it);
            return;
        }
}

}  // namespace vellomar::gateway::chat
