// Who may still act on what they were given: each user's access generation (users.db's
// `access_generation`, moved on by every change of the user's role, status or password) as this
// process knows it, and the sockets open in each user's name. An access token names the generation
// it was issued at; a socket is admitted only while that is the user's, and a change ends every
// socket of the user but the one that made it. Memory only; the generation itself is stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellomar::auth {

class AccessRegistry : public std::enable_shared_from_this<AccessRegistry> {
public:
    // One open socket's standing, held by the socket for its life. `revoked()` is what a socket
    // asks before each request: one atomic load.
    class Hold {
    public:
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        bool revoked() const noexcept { return revoked_.load(std::memory_order_acquire); }
        // Names this socket as the session a change is made from (UserContext::session).
        std::uint64_t id() const noexcept { return id_; }
        const std::string& user_id() const noexcept { return user_id_; }

    private:
        friend class AccessRegistry;
        Hold(std::weak_ptr<AccessRegistry> owner, std::string user_id, std::uint64_t id, std::function<void()> end)
            : owner_(std::move(owner)), user_id_(std::move(user_id)), id_(id), end_(std::move(end)) {}
        std::weak_ptr<AccessRegistry> owner_;
        std::string user_id_;
        std::uint64_t id_;
        std::function<void()> end_;  // taken once, by the change that revokes the hold
        std::atomic<bool> revoked_{false};
    };

    static std::shared_ptr<AccessRegistry> create() { return std::shared_ptr<AccessRegistry>(new AccessRegistry()); }

    // Admits a socket of `user_id` whose token was issued at `token_generation`, when that is the
    // user's generation (`stored`: as the users row read for this admission says; the later of it
    // and what this process has seen counts). None: refused. `end` closes the socket; it is
    // called from the thread that makes a change, at most once, and must only ask for the close.
    std::shared_ptr<Hold> admit(std::string user_id, std::uint64_t token_generation, std::uint64_t stored,
                                std::function<void()> end);

    // The user's generation is now `generation` (a suspension moves it too). Every
    // socket of the user is revoked and ended, but the one of `spare` (a Hold id, 0: none), which
    // goes on. Returns how many sockets were ended.
    std::size_t changed(std::string_view user_id, std::uint64_t generation, std::uint64_t spare = 0);

    // The user's generation as this process knows it, the later of it and `stored`.
    std::uint64_t generation(std::string_view user_id, std::uint64_t stored) const;
    // Sockets open in `user_id`'s name.
    std::size_t open_sockets(std::string_view user_id) const;

private:
    AccessRegistry() = default;
    void release(const Hold& hold);

    struct UserEntry {
        std::uint64_t generation = 0;
        std::vector<Hold*> holds;
    };
    mutable std::mutex mu_;
    std::unordered_map<std::string, UserEntry> users_;
    std::uint64_t next_id_ = 1;
};

}  // namespace vellomar::auth
