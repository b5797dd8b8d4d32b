/*
 * Keeps a table of the turns in progress, so that a halt can stop those it covers and refuse new
 * ones. begin enters a turn in the table, then asks the failsafe for its levels, and the Turn it
 * hands back takes the entry out when destroyed. halted, called by the failsafe, picks the entries
 * whose scopes match and fires their stop sources. run_dispatched_turn ties the two together
 * around one coroutine. The table has its own mutex and each entry another for its stop reason.
 */
#include "gateway/runner/dispatched_turns.hpp"

#include "core/log.hpp"
#include "security/failsafe.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::gateway::runner {

namespace {

constexpr std::string_view DISPATCHED_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

std::string stopped_chat_text(std::string_view scope) { return fmt::format("Stopped: chat {} was halted", scope); }

std::string refused_chat_text(std::string_view scope) {
    return fmt::format("Refused: chat {} is halted; nothing runs for it until !RESUME", scope);
}

void DispatchedTurns::Held::stop(std::string reason) {
    {
        std::lock_guard lock(mu);
        // The first halt's reason stays, so a chat halt followed by a global one still reports the
        // chat.
        if (!why) why = std::move(reason);
    }
    // Fired after the reason is stored and mu released: stop callbacks run on this thread, and one
    // that calls stopped() must find the reason and be able to lock.
    source.request_stop();
}

DispatchedTurns::Turn::~Turn() {
    if (auto owner = owner_.lock()) owner->end(id_);
}

std::stop_token DispatchedTurns::Turn::token() const { return held_->source.get_token(); }

std::optional<std::string> DispatchedTurns::Turn::stopped() const {
    std::lock_guard lock(held_->mu);
    return held_->why;
}

void DispatchedTurns::follow(std::shared_ptr<security::FailsafeManager> failsafe) {
    if (!failsafe) return;
    // A weak pointer, because this object keeps the failsafe in failsafe_ and a shared one in its
    // callback would make a cycle.
    failsafe->on_halt([weak = weak_from_this()](const std::string& scope) {
        if (auto self = weak.lock()) self->halted(scope);
    });
    std::lock_guard lock(mu_);
    failsafe_ = std::move(failsafe);
}

std::expected<std::unique_ptr<DispatchedTurns::Turn>, std::string> DispatchedTurns::begin(std::vector<std::string> scopes) {
    // Leaves the scopes sorted and unique, as the binary search in halted needs: {"b", "", "a",
    // "b"} becomes {"a", "b"}. A turn left with none is reached by a global halt only.
    std::erase(scopes, std::string());
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
    auto held = std::make_shared<Held>();
    held->scopes = std::move(scopes);
    std::uint64_t id = 0;
    std::shared_ptr<security::FailsafeManager> failsafe;
    {
        std::lock_guard lock(mu_);
        id = ++next_;
        turns_.emplace(id, held);
        failsafe = failsafe_;
    }
    // Held before the levels are read: a halt between the two either shows in the levels or
    // finds the turn and ends it.
    auto turn = std::make_unique<Turn>(weak_from_this(), id, held);
    if (!failsafe) return turn;
    // Returning an error here or below destroys `turn`, which removes its entry through end();
    // that takes mu_, so the lock above must be released by now.
    if (failsafe->get_level(security::GLOBAL_SCOPE) == security::FailsafeLevel::L4) return std::unexpected(std::string(REFUSED_ALL_TEXT));
    for (const auto& scope : held->scopes)
        if (failsafe->get_level(scope) == security::FailsafeLevel::L4) return std::unexpected(refused_chat_text(scope));
    return turn;
}

std::size_t DispatchedTurns::running() const {
    std::lock_guard lock(mu_);
    return turns_.size();
}

void DispatchedTurns::halted(const std::string& scope) {
    const bool all = scope == security::GLOBAL_SCOPE;
    std::vector<std::shared_ptr<Held>> reached;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, held] : turns_)
            if (all || std::ranges::binary_search(held->scopes, scope)) reached.push_back(held);
    }
    if (reached.empty()) return;
    // Outside the lock: stopping runs the turns' stop callbacks, which may end a turn here.
    const auto why = all ? std::string(STOPPED_ALL_TEXT) : stopped_chat_text(scope);
    for (const auto& held : reached) held->stop(why);
    log::emit(log::Level::Warn, DISPATCHED_TARGET, "Halt ends the dispatched turns it reaches",
              {{"scope", scope}, {"turns", std::to_string(reached.size())}});
}

void DispatchedTurns::end(std::uint64_t id) {
    std::lock_guard lock(mu_);
    turns_.erase(id);
}

boost::asio::awaitable<model::TextResult> run_dispatched_turn(std::shared_ptr<DispatchedTurns> turns, std::vector<std::string> scopes,
                                                              HeldTurn turn) {
    if (!turns) co_return co_await turn(std::stop_token());
    auto held = turns->begin(std::move(scopes));
    if (!held) co_return std::unexpected(model::ModelError(std::move(held.error()), model::CallOutcome::Stopped));
    auto result = co_await turn((*held)->token());
    // Asked after the turn returns, so even a finished result is replaced when a halt arrived
    // before this check.
    if (auto why = (*held)->stopped()) co_return std::unexpected(model::ModelError(std::move(*why), model::CallOutcome::Stopped));
    co_return result;
}

}  // namespace vellomar::gateway::runner
