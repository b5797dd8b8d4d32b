/*
 * Keeps a table of the model runs in progress and ends those that a halt, a direct stop or the
 * gateway's shutdown reaches. A run enters the table through hold and leaves it when its Turn is
 * destroyed, so the caller must keep the Turn for as long as the run lasts. Table and Turn share
 * one Held, whose stop source carries the signal and whose text carries the reason. Two locks are
 * in play: mu_ guards the table and the failsafe pointer, and each Held's mu guards its reason.
 * Neither is held while a stop is requested, because stop callbacks run inside that request.
 */
#include "gateway/runner/running_turns.hpp"

#include "core/log.hpp"
#include "security/failsafe.hpp"
#include "security/halts.hpp"

#include <algorithm>

namespace vellomar::gateway::runner {

namespace {

constexpr std::string_view RUNNING_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

bool RunningTurns::Held::stop(std::string reason) {
    {
        // The reason is stored before the stop is requested, so a callback woken by the stop
        // already finds it in stopped(). The first reason stays: a chat halt followed by a global
        // halt still reads as the chat halt.
        std::lock_guard lock(mu);
        if (!why) why = std::move(reason);
    }
    // Runs the stop callbacks on this thread, after mu is released, since one that calls stopped()
    // would lock mu again. It yields true just for the first request, which is what the callers'
    // counts rely on.
    return source.request_stop();
}

RunningTurns::Turn::~Turn() {
    // The weak pointer lets a Turn outlive the table; then there is no entry left to remove.
    if (auto owner = owner_.lock()) owner->end(id_);
}

std::stop_token RunningTurns::Turn::token() const { return held_->source.get_token(); }

std::optional<std::string> RunningTurns::Turn::stopped() const {
    std::lock_guard lock(held_->mu);
    return held_->why;
}

void RunningTurns::follow(std::shared_ptr<security::FailsafeManager> failsafe) {
    if (!failsafe) return;
    {
        std::lock_guard lock(mu_);
        // Following the same manager twice must not register a second callback, or each halt would
        // be handled and logged twice.
        if (failsafe_ == failsafe) return;
        failsafe_ = failsafe;
    }
    // The callback holds a weak pointer because failsafe_ keeps the manager alive: a strong one
    // stored there would close a cycle and neither object would be freed.
    failsafe->on_halt([weak = weak_from_this()](const std::string& scope) {
        if (auto self = weak.lock()) self->halted(scope);
    });
}

std::unique_ptr<RunningTurns::Turn> RunningTurns::hold(std::vector<std::string> scopes, bool chat) {
    // Leaves the scopes sorted, unique and non-empty, so {"b", "", "a", "b"} becomes {"a", "b"}.
    // The binary searches in stop, halted and running depend on this order, and the scopes are not
    // changed afterwards, so they can be read without the Held's lock.
    std::erase(scopes, std::string());
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
    auto held = std::make_shared<Held>();
    held->scopes = std::move(scopes);
    held->chat = chat;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        id = ++next_;
        turns_.emplace(id, held);
    }
    return std::make_unique<Turn>(weak_from_this(), id, std::move(held));
}

std::expected<std::unique_ptr<RunningTurns::Turn>, std::string> RunningTurns::begin(std::vector<std::string> scopes) {
    // Held before the levels are read: a halt between the two either shows in the levels or
    // finds the run and ends it.
    auto turn = hold(std::move(scopes), false);
    // On refusal the local Turn is destroyed on return, which takes the entry out of the table
    // again.
    if (auto why = refusal(turn->held_->scopes)) return std::unexpected(std::move(*why));
    return turn;
}

std::unique_ptr<RunningTurns::Turn> RunningTurns::hold_chat(std::string scope) { return hold({std::move(scope)}, true); }

std::optional<std::string> RunningTurns::refusal(const std::vector<std::string>& scopes) const {
    std::shared_ptr<security::FailsafeManager> failsafe;
    {
        // Copies the pointer so that the levels are read without mu_. Level L4 alone counts as a
        // halt here; with no failsafe followed, nothing is refused.
        std::lock_guard lock(mu_);
        failsafe = failsafe_;
    }
    if (!failsafe) return std::nullopt;
    return security::halt_refusal([&](std::string_view scope) { return failsafe->get_level(scope) == security::FailsafeLevel::L4; },
                                  scopes);
}

std::size_t RunningTurns::stop(std::string_view scope) {
    // Shared pointers are collected under the lock and stopped after it: a stop callback may
    // destroy a Turn, whose destructor calls end and locks mu_. The copies also keep each Held
    // alive meanwhile.
    std::vector<std::shared_ptr<Held>> reached;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, held] : turns_)
            if (std::ranges::binary_search(held->scopes, scope)) reached.push_back(held);
    }
    std::size_t n = 0;
    for (const auto& held : reached)
        if (held->stop(security::stopped_chat_text(scope))) ++n;
    return n;
}

std::size_t RunningTurns::stop_chats() {
    std::vector<std::shared_ptr<Held>> reached;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, held] : turns_)
            if (held->chat) reached.push_back(held);
    }
    // Chats are counted, not entries: two entries under "a" and one under "b" collect {"a", "a",
    // "b"} and give 2. Sorting comes first because unique drops just adjacent duplicates.
    std::vector<std::string> chats;
    for (const auto& held : reached)
        if (held->stop("Stopped: the gateway is stopping")) chats.insert(chats.end(), held->scopes.begin(), held->scopes.end());
    std::sort(chats.begin(), chats.end());
    return static_cast<std::size_t>(std::unique(chats.begin(), chats.end()) - chats.begin());
}

std::size_t RunningTurns::running() const {
    // Counts entries still held, so a run that was told to stop is included until its Turn is
    // destroyed.
    std::lock_guard lock(mu_);
    return turns_.size();
}

std::size_t RunningTurns::running(std::string_view scope) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::ranges::count_if(turns_, [&](const auto& entry) { return std::ranges::binary_search(entry.second->scopes, scope); }));
}

void RunningTurns::halted(const std::string& scope) {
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
    // A chat's turn ended by its chat's stop word is the word doing its work; a run nobody
    // watches, ended from elsewhere, is worth a warning.
    const auto chats = static_cast<std::size_t>(std::ranges::count_if(reached, [](const auto& held) { return held->chat; }));
    if (chats > 0)
        log::emit(log::Level::Info, RUNNING_TARGET, "Halt ends the chats' turns it reaches", {{"scope", scope}, {"turns", std::to_string(chats)}});
    if (chats < reached.size())
        log::emit(log::Level::Warn, RUNNING_TARGET, "Halt ends the dispatched turns it reaches",
                  {{"scope", scope}, {"turns", std::to_string(reached.size() - chats)}});
}

void RunningTurns::end(std::uint64_t id) {
    // The destroyed Turn still owns its Held at this point, so erasing the entry does not free the
    // stop source under the lock.
    std::lock_guard lock(mu_);
    turns_.erase(id);
}

boost::asio::awaitable<model::ModelResult> run_dispatched_turn(std::shared_ptr<RunningTurns> turns, std::vector<std::string> scopes,
                                                              HeldTurn turn) {
    // A default stop_token has no stop state, so this turn can never see a stop request through
    // it.
    if (!turns) co_return co_await turn(std::stop_token());
    auto held = turns->begin(std::move(scopes));
    if (!held) co_return std::unexpected(model::ModelError(std::move(held.error()), model::CallOutcome::Stopped));
    // The Turn in `held` lives in the coroutine frame, so the run stays reachable across the await
    // and is released even if the turn throws.
    auto result = co_await turn((*held)->token());
    if (auto why = (*held)->stopped()) co_return std::unexpected(model::ModelError(std::move(*why), model::CallOutcome::Stopped));
    co_return result;
}

}  // namespace vellomar::gateway::runner
