/*
 * Keeps two in-memory tables, session controls by key and update origins by reply session, each
 * behind its own mutex in an Impl held by shared_ptr. Look-ups return copies, so a caller uses the
 * result after the lock is released. A session entry stays until it is unregistered or replaced;
 * an origin goes when the last copy of the handle from bind is dropped.
 */
#include "core/computer_use_registry.hpp"

#include <fmt/core.h>

#include <map>
#include <mutex>

namespace vellomar::core::computer_use {

struct SessionRegistry::Impl {
    struct Entry {
        ControlHandle control;
        std::string chat;
    };
    mutable std::mutex mu;
    // The transparent comparator lets find take a string_view without building a std::string.
    std::map<std::string, Entry, std::less<>> entries;
};

std::shared_ptr<SessionRegistry::Impl> SessionRegistry::make_impl() { return std::make_shared<Impl>(); }

std::expected<void, std::string> SessionRegistry::register_session(std::string key, ControlHandle control, std::string chat) {
    std::lock_guard lock(impl_->mu);
    // A replacement does not need a free place.
    if (!impl_->entries.contains(key) && impl_->entries.size() >= MAX_CONCURRENT_SESSIONS)
        return std::unexpected(fmt::format("Maximum concurrent sessions ({}) reached", MAX_CONCURRENT_SESSIONS));
    // Replacing an entry drops the table's reference to the old control and sets no flag on it; a
    // holder of the old handle keeps that object.
    impl_->entries[std::move(key)] = Impl::Entry{std::move(control), std::move(chat)};
    return {};
}

void SessionRegistry::unregister_session(std::string_view key) {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->entries.find(key); it != impl_->entries.end()) impl_->entries.erase(it);
}

std::vector<std::string> SessionRegistry::list_sessions() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> keys;
    keys.reserve(impl_->entries.size());
    for (const auto& [key, entry] : impl_->entries) keys.push_back(key);
    return keys;
}

ControlHandle SessionRegistry::get_session_control(std::string_view key) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->entries.find(key);
    return it == impl_->entries.end() ? nullptr : it->second.control;
}

std::vector<ControlHandle> SessionRegistry::sessions_of_chat(std::string_view chat) const {
    std::lock_guard lock(impl_->mu);
    std::vector<ControlHandle> out;
    // Sessions registered without a chat store an empty string, so an empty argument would
    // otherwise match all of them.
    if (chat.empty()) return out;
    for (const auto& [key, entry] : impl_->entries)
        if (entry.chat == chat) out.push_back(entry.control);
    return out;
}

std::size_t SessionRegistry::size() const {
    std::lock_guard lock(impl_->mu);
    return impl_->entries.size();
}

SessionRegistry& session_registry() {
    static auto* registry = new SessionRegistry();
    return *registry;
}

struct UpdateOrigins::Impl {
    mutable std::mutex mu;
    std::uint64_t next = 0;
    // Two bots may answer in one session at once; the later binding is found first.
    std::map<std::string, std::map<std::uint64_t, UpdateOrigin>, std::less<>> bound;
};

std::shared_ptr<UpdateOrigins::Impl> UpdateOrigins::make_impl() { return std::make_shared<Impl>(); }

std::shared_ptr<void> UpdateOrigins::bind(std::string session, UpdateOrigin origin) {
    if (session.empty()) return nullptr;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(impl_->mu);
        id = ++impl_->next;
        impl_->bound[session].emplace(id, std::move(origin));
    }
    // The pointer is null, yet the deleter runs when the last copy goes, so a live handle still
    // tests false. Capturing impl_ keeps the table alive until then.
    return std::shared_ptr<void>(nullptr, [impl = impl_, session = std::move(session), id](void*) {
        std::lock_guard lock(impl->mu);
        auto it = impl->bound.find(session);
        if (it == impl->bound.end()) return;
        it->second.erase(id);
        if (it->second.empty()) impl->bound.erase(it);
    });
}

std::optional<UpdateOrigin> UpdateOrigins::find(std::string_view session) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->bound.find(session);
    if (it == impl_->bound.end() || it->second.empty()) return std::nullopt;
    // Ids only grow, so the last key is the latest binding: with 3 and 5 bound, 5 is given, and
    // after its release 3 again.
    return it->second.rbegin()->second;
}

UpdateOrigins& update_origins() {
    static auto* origins = new UpdateOrigins();
    return *origins;
}

}  // namespace vellomar::core::computer_use
