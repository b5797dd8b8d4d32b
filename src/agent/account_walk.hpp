// The one account walk of every model call, whatever route runs it (the gateway's print child,
// its pooled session, the one-shot terminal run, the container sandbox, the Messages API, the
// SDK module, and the terminal chat): one awaited attempt per configured account until one
// answers (agent/account_rotation.hpp), each failure told to the caller (who books what it was
// billed), then classified and reported to the rotator, an answer told to the caller (who books
// it) and charged to its account, once.
#pragma once

#include "agent/account_rotation.hpp"
#include "agent/account_rotator.hpp"
#include "agent/call_outcome.hpp"
#include "core/token_usage.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vellomar::agent {

// What every route gives the walk: the answer with the model's usage and the run's cost.
struct ClaudeReply {
    std::string text;
    std::optional<core::TokenUsage> usage;
    // In US dollars: the run's own total_cost_usd, else its usage at the ledger's list price; 0
    // from a model that runs on this machine. None only where the route could not know it (a
    // service that reported neither): not known, rather than free.
    std::optional<double> cost_usd;
};

using ModelResult = std::expected<ClaudeReply, ModelError>;

// One attempt under one account (its `attempt`-th of this call).
using AccountAttempt = std::function<boost::asio::awaitable<ModelResult>(const AccountEnv& account, std::size_t attempt)>;

// What the walk tells its caller; each may be empty.
struct WalkNotices {
    // Before an attempt; false passes over the account (it stays tried, the rotator is not told).
    std::function<bool(const AccountEnv& account, std::size_t attempt)> before;
    // After a failed attempt, before anyone else is told of it: where the caller books what the
    // failed run was billed, clearing it from the error so nothing further up books it again.
    std::function<boost::asio::awaitable<void>(const AccountEnv& account, ModelError& error)> unanswered;
    // After a failed attempt, before the rotator is told; `failure` is empty when the outcome is
    // not the account's doing.
    std::function<void(const AccountEnv& account, std::optional<AccountFailure> failure, const ModelError& error)> failed;
    // An answer, before its account is charged: where the caller books it.
    std::function<boost::asio::awaitable<void>(const AccountEnv& account, const ClaudeReply& reply)> answered;
};

// At most max(1, accounts) attempts; "All accounts exhausted. Last error: {}" when none answered.
// An outcome that is not the account's doing (an overloaded service, a stop, a refusal for running
// as root, a command that could not be made here) ends the walk at once: every other account
// would fail the same way. `prompt_bytes` is the prompt's size, for the charge of a run that
// reported neither usage nor cost.
boost::asio::awaitable<ModelResult> walk_accounts(AccountRotator& rotator, std::size_t prompt_bytes, AccountAttempt attempt,
                                                  WalkNotices notices = {});

}  // namespace vellomar::agent
