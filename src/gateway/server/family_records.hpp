// What the dashboard's method families read beyond the server's own state: one small record per
// family, declared beside the family (`handlers/<family>_deps.hpp`) and made by whoever builds the
// state (the assembly at its steps, handlers::fill_state's defaults, a test). The records are kept
// by their type, so a family's record changes, and a family is added, without an edit to AppState,
// whose header every route and connection reads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::server {

class FamilyRecords {
public:
    // In place of the record of that type, if there was one. The start's steps put records while
    // others read them; what a record's owner publishes once it serves goes into the record's own
    // atomic members.
    template <class R>
    void put(std::shared_ptr<R> record) {
        put_erased(tag<R>(), std::shared_ptr<void>(std::move(record)));
    }

    // The record of type R, or null.
    template <class R>
    std::shared_ptr<R> find() const {
        return std::static_pointer_cast<R>(find_erased(tag<R>()));
    }

    // The record of type R. A state built without it is a fault of its builder: the request fails
    // (the method table answers an internal error naming R::NAME) rather than a handler make it.
    template <class R>
    R& get() const {
        return *static_cast<R*>(get_erased(tag<R>(), R::NAME));
    }

private:
    using Tag = const void*;
    // One address per record type, the same in every file that names it.
    template <class R>
    static Tag tag() {
        static constexpr char id = 0;
        return &id;
    }
    void put_erased(Tag tag, std::shared_ptr<void> record);
    std::shared_ptr<void> find_erased(Tag tag) const;
    void* get_erased(Tag tag, std::string_view name) const;

    // A dozen records: a scan beats a map.
    mutable std::shared_mutex mu_;
    std::vector<std::pair<Tag, std::shared_ptr<void>>> records_;
    std::vector<std::shared_ptr<void>> replaced_;
};

}  // namespace vellomar::gateway::server
