// The account-rotation loop of every gateway model call over `claude`: the agent library's walk
// over the accounts (one attempt per configured account until one answers, never an account
// this call has already tried, each failure classified and reported to the rotator) around an
// awaited attempt, a success charged from the usage the model reported. Callers word their own
// log lines from what the loop tells them.
#pragma once

#include "agent/account_rotation.hpp"
#include "agent/account_rotator.hpp"
#include "gateway/model/print_route.hpp"
#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

// What a successful run costs the account that made it, in the accounts' US cents: nothing for
// OAuth; else the ledger's figure for the run (its own cost, else the estimate from its usage)
// converted, or (prompt + reply bytes) / 1000, at least 1, without either.
std::uint64_t account_charge(agent::AuthMethod method, const std::optional<TokenUsage>& usage, const std::optional<double>& cost_usd,
                             std::size_t prompt_bytes, std::size_t reply_bytes);

// One attempt under one account (its `attempt`-th of this call): the reply and its usage.
using AttemptResult = std::expected<ClaudeReply, ModelError>;
using AccountAttempt = std::function<boost::asio::awaitable<AttemptResult>(const agent::AccountEnv& account, std::size_t attempt)>;

// What the loop tells its caller; each may be empty.
struct RotationNotices {
    // Before an attempt; false passes over the account (it stays tried, the rotator is not told).
    std::function<bool(const agent::AccountEnv& account, std::size_t attempt)> before;
    // After a failed attempt, before the rotator is told.
    // `failure` is empty when the outcome is not the account's doing.
    std::function<void(const agent::AccountEnv& account, std::optional<agent::AccountFailure> failure, const ModelError& error)> failed;
    // The rotator could not be had: true runs the call once under the ambient login; empty or
    // false ends it with that error.
    std::function<bool(const std::string& error)> unavailable;
    // No account is configured: an error ends the call; empty or none runs it once under the
    // ambient login.
    std::function<std::optional<ModelError>()> without_accounts;
};

// At most max(1, accounts) attempts; "All accounts exhausted. Last error: {}" when none answered.
// An outcome that is not the account's doing (a stop, a refusal for running as root) ends the
// loop at once: every other account would fail the same way.
boost::asio::awaitable<TextResult> rotate_accounts(agent::AccountRotator& rotator, std::size_t prompt_bytes, AccountAttempt attempt,
                                                   RotationNotices notices = {});

struct ModelContext;

// Every route's look-up of the installation's accounts: the process's rotator for `home` (none
// without a context), then the loop over its accounts, or one attempt under the ambient login
// (an empty account, attempt 0) as the notices decide when there is no rotator or no account.
boost::asio::awaitable<TextResult> call_over_accounts(ModelContext* context, std::filesystem::path home, std::size_t prompt_bytes,
                                                      AccountAttempt attempt, RotationNotices notices = {});

}  // namespace vellomar::gateway::model
