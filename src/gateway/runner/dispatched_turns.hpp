// The turns that run outside the chats (delegated and bus messages, plan steps, cron runs,
// reminder callbacks), held while they run so that the stop words and the failsafe's halt reach
// them as they reach a chat's own turn. Each is held under the chats it belongs to (the session
// it was started from, the chat it answers into): a halt of one of those chats ends it, a halt of
// every agent ends them all, and while a halt holds, a turn it covers does not start. These turns
// run with Write, Edit and Bash allowed, and nobody watches them as a chat watches its own.
#pragma once

#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {
class FailsafeManager;
}

namespace vellomar::gateway::runner {

class DispatchedTurns : public std::enable_shared_from_this<DispatchedTurns> {
    struct Held;

public:
    // Held by a turn while it runs; its token ends the turn's child.
    class Turn {
    public:
        Turn(std::weak_ptr<DispatchedTurns> owner, std::uint64_t id, std::shared_ptr<Held> held)
            : owner_(std::move(owner)), id_(id), held_(std::move(held)) {}
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        std::stop_token token() const;
        // Why a halt ended the turn, as its message records it; none while nothing did.
        std::optional<std::string> stopped() const;

    private:
        std::weak_ptr<DispatchedTurns> owner_;
        std::uint64_t id_;
        std::shared_ptr<Held> held_;
    };

    static std::shared_ptr<DispatchedTurns> create() { return std::shared_ptr<DispatchedTurns>(new DispatchedTurns); }

    // From now on the failsafe's halts end the turns they reach, and its levels keep new ones
    // from starting. Before this nothing is halted.
    void follow(std::shared_ptr<security::FailsafeManager> failsafe);

    // The turn, held under `scopes` (empty ones are ignored), or why it may not start.
    std::expected<std::unique_ptr<Turn>, std::string> begin(std::vector<std::string> scopes);

    std::size_t running() const;

private:
    struct Held {
        std::vector<std::string> scopes;
        std::stop_source source;
        std::mutex mu;
        std::optional<std::string> why;
        void stop(std::string reason);
    };

    DispatchedTurns() = default;
    void halted(const std::string& scope);
    void end(std::uint64_t id);

    mutable std::mutex mu_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Held>> turns_;
    std::shared_ptr<security::FailsafeManager> failsafe_;
};

// Runs `turn` with the token that ends it, held under `scopes` (no `turns`: not held, no token).
// While a halt holds it does not run and the refusal is its error; once a halt has ended it, the
// halt's reason is its error whatever the turn gave back. Both errors are Stopped.
using HeldTurn = std::function<boost::asio::awaitable<model::TextResult>(std::stop_token stop)>;
boost::asio::awaitable<model::TextResult> run_dispatched_turn(std::shared_ptr<DispatchedTurns> turns, std::vector<std::string> scopes,
                                                              HeldTurn turn);

// What a stopped or refused turn's message records.
inline constexpr std::string_view STOPPED_ALL_TEXT = "Stopped: all agents were halted (emergency stop)";
inline constexpr std::string_view REFUSED_ALL_TEXT =
    "Refused: all agents are halted (emergency stop); nothing runs until an administrator sends !RESUME";
std::string stopped_chat_text(std::string_view scope);
std::string refused_chat_text(std::string_view scope);

}  // namespace vellomar::gateway::runner
