// A map from text keys to values that keeps at most a bound of entries, the least recently used
// going first: what the gateway keeps per chat or per user, so that its memory follows the chats
// that are active rather than every chat it has ever met. An entry its owner says must be kept
// (a breaker in its cool-down) never goes, above the bound if need be. Not locked: its owner
// serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vellomar::core {

// How many chats (or users) the gateway keeps state for in memory when `[gateway]
// max_chat_states` of config.toml names no other bound.
inline constexpr std::size_t DEFAULT_MAX_CHAT_STATES = 1'000;

template <class V>
class LruMap {
public:
    explicit LruMap(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    std::size_t size() const { return map_.size(); }
    std::size_t bound() const { return bound_; }

    // The entry, made the most recent; none when absent.
    V* find(std::string_view key) {
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second.at);
        return &it->second.value;
    }
    // The entry, its place in the order left alone (a look that is no use of it).
    const V* peek(std::string_view key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second.value;
    }
    // The entry, made the most recent, or a new one `make()` builds; the least recently used
    // beyond the bound go, except those `keep(value)` holds on to: they stay, above the bound if
    // need be, until a later insert finds them let go.
    template <class Make, class Keep>
    V& get_or_insert(std::string_view key, Make&& make, Keep&& keep) {
        if (V* found = find(key)) return *found;
        auto it = map_.emplace(std::string(key), Entry{make(), {}}).first;
        order_.push_front(&it->first);
        it->second.at = order_.begin();
        // Each kept entry met is moved to the front, so one walk looks at every older entry at
        // most once and later inserts do not walk past the same kept ones again.
        for (std::size_t older = map_.size() - 1; map_.size() > bound_ && older > 0; --older) {
            // Found first: erasing by a key that lives in the node being erased is not safe.
            const auto last = map_.find(*order_.back());
            if (keep(std::as_const(last->second.value))) {
                order_.splice(order_.begin(), order_, std::prev(order_.end()));
                continue;
            }
            order_.pop_back();
            map_.erase(last);
        }
        return it->second.value;
    }
    template <class Make>
    V& get_or_insert(std::string_view key, Make&& make) {
        return get_or_insert(key, std::forward<Make>(make), [](const V&) { return false; });
    }

private:
    // Deliberately not noexcept: libstdc++ then keeps each key's hash in its node, so a lookup
    // among many keys compares hashes before it touches any key string.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Entry {
        V value;
        std::list<const std::string*>::iterator at;
    };

    std::size_t bound_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
    std::list<const std::string*> order_;  // the keys, most recently used first
};

}  // namespace vellomar::core
