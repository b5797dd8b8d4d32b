/*
 * Decides whether a socket may open under its token's generation and closes a user's sockets when
 * that generation moves. Admission, change and release share one map under one mutex; the map
 * holds raw Hold pointers, while the shared_ptr given to the socket owns the hold. An entry
 * outlives its last hold, so a generation once seen stays known.
 */
#include "auth/access.hpp"

#include <algorithm>
#include <utility>

namespace vellomar::auth {

// The body runs before the members are destroyed, and release waits for the lock, so the pointers
// changed() reads under that lock are still alive. The weak owner lets a hold outlive the
// registry.
AccessRegistry::Hold::~Hold() {
    if (auto owner = owner_.lock()) owner->release(*this);
}

std::shared_ptr<AccessRegistry::Hold> AccessRegistry::admit(std::string user_id, std::uint64_t token_generation,
                                                            std::uint64_t stored, std::function<void()> end) {
    std::lock_guard lock(mu_);
    auto& entry = users_[user_id];
    // The caller's row may have been read just before a change: with 5 seen here and 4 stored, a
    // token of 4 is refused.
    entry.generation = std::max(entry.generation, stored);
    if (token_generation != entry.generation) return nullptr;
    std::shared_ptr<Hold> hold(new Hold(weak_from_this(), std::move(user_id), next_id_++, std::move(end)));
    entry.holds.push_back(hold.get());
    return hold;
}

std::size_t AccessRegistry::changed(std::string_view user_id, std::uint64_t generation, std::uint64_t spare) {
    std::vector<std::function<void()>> ends;
    {
        std::lock_guard lock(mu_);
        auto& entry = users_[std::string(user_id)];
        entry.generation = std::max(entry.generation, generation);
        for (auto* hold : entry.holds) {
            if (spare != 0 && hold->id_ == spare) continue;
            // A hold that an earlier change revoked is passed over, so its end is taken and
            // counted once.
            if (hold->revoked_.exchange(true, std::memory_order_acq_rel)) continue;
            ends.push_back(std::exchange(hold->end_, {}));
        }
    }
    // Outside the lock: whatever a close lets go of may give back a hold of its own.
    for (auto& end : ends)
        if (end) end();
    return ends.size();
}

std::uint64_t AccessRegistry::generation(std::string_view user_id, std::uint64_t stored) const {
    std::lock_guard lock(mu_);
    auto it = users_.find(std::string(user_id));
    return it == users_.end() ? stored : std::max(it->second.generation, stored);
}

std::size_t AccessRegistry::open_sockets(std::string_view user_id) const {
    std::lock_guard lock(mu_);
    auto it = users_.find(std::string(user_id));
    return it == users_.end() ? 0 : it->second.holds.size();
}

void AccessRegistry::release(const Hold& hold) {
    std::lock_guard lock(mu_);
    auto it = users_.find(hold.user_id_);
    if (it == users_.end()) return;
    std::erase(it->second.holds, &hold);
}

}  // namespace vellomar::auth
