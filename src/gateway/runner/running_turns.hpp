// Every model run of the gateway's agents held while it runs, so that a halt reaches it: a chat's
// own reply turn, and the runs outside the chats (delegated and bus messages, plan steps, cron
// runs, reminder callbacks, the heartbeat's proactive check). Each is held under the chats it
// belongs to (the chat it answers, the session it was started from, the chat it reports into): a
// halt of one of those chats ends it, a halt of every agent ends them all, and while a halt
// holds, a run outside the chats that it covers does not start. The failsafe's halt is the only
// stop a stop word or an escalation makes: whatever is held here follows it, so a new kind of run
// is stopped by being held, not by a stop site that knows of it.
#pragma once

#include "gateway/model/claude_reply.hpp"
#include "security/halts.hpp"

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

class RunningTurns : public std::enable_shared_from_this<RunningTurns> {
    struct Held;

public:
    // Held by a run while it runs; its token ends the run's child.
    class Turn {
    public:
        Turn(std::weak_ptr<RunningTurns> owner, std::uint64_t id, std::shared_ptr<Held> held)
            : owner_(std::move(owner)), id_(id), held_(std::move(held)) {}
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        std::stop_token token() const;
        // Why the run was ended, as its message records it; none while nothing ended it.
        std::optional<std::string> stopped() const;

    private:
        friend class RunningTurns;
        std::weak_ptr<RunningTurns> owner_;
        std::uint64_t id_;
        std::shared_ptr<Held> held_;
    };

    static std::shared_ptr<RunningTurns> create() { return std::shared_ptr<RunningTurns>(new RunningTurns); }

    // From now on the failsafe's halts end the runs they reach, and its levels keep new runs
    // outside the chats from starting. Before this nothing is halted.
    void follow(std::shared_ptr<security::FailsafeManager> failsafe);

    // A run outside the chats, held under `scopes` (empty ones are ignored), or why it may not
    // start.
    std::expected<std::unique_ptr<Turn>, std::string> begin(std::vector<std::string> scopes);
    // A chat's own turn, held under its chat. Never refused: the chat's gates answer a halted
    // chat, its resume word included.
    std::unique_ptr<Turn> hold_chat(std::string scope);
    // Why a run held under `scopes` may not start now; none while no halt covers it.
    std::optional<std::string> refusal(const std::vector<std::string>& scopes) const;

    // Ends the runs held under `scope` without a halt; the number it ended.
    std::size_t stop(std::string_view scope);
    // Ends the chats' own turns (the gateway stops; the other runs end with its stop token); the
    // number of chats whose turns it ended: a chat's one turn may hold more than one entry (the
    // web chat watches its turn beside the pipeline's own).
    std::size_t stop_chats();

    std::size_t running() const;
    std::size_t running(std::string_view scope) const;

private:
    struct Held {
        std::vector<std::string> scopes;
        bool chat = false;
        std::stop_source source;
        std::mutex mu;
        std::optional<std::string> why;
        // True when this ended it.
        bool stop(std::string reason);
    };

    RunningTurns() = default;
    std::unique_ptr<Turn> hold(std::vector<std::string> scopes, bool chat);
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
using HeldTurn = std::function<boost::asio::awaitable<model::ModelResult>(std::stop_token stop)>;
boost::asio::awaitable<model::ModelResult> run_dispatched_turn(std::shared_ptr<RunningTurns> turns, std::vector<std::string> scopes,
                                                              HeldTurn turn);

// What a stopped or refused run's message records.
using security::REFUSED_ALL_TEXT;
using security::refused_chat_text;
using security::STOPPED_ALL_TEXT;
using security::stopped_chat_text;

}  // namespace vellomar::gateway::runner
