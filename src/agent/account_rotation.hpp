// One model call's walk over the accounts: at most one attempt per configured account (at
// least one), never an account this call was already handed, each failure classified and
// reported to the rotator, a success charged. The blocking turn of the interactive session and
// the awaiting routes of the gateway each drive it around their own attempt:
//
//     AccountRotation rotation(rotator);
//     while (auto account = rotation.next()) { ...attempt...; succeeded or failed }
//     return rotation.exhausted();
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/call_outcome.hpp"
#include "core/token_usage.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

// What a failed attempt's error says about its account; the rotator is told the same.
enum class AccountFailure { Billing, RateLimited, Other };
// What a call's outcome says of its account; none when the account is not to blame.
std::optional<AccountFailure> account_failure(CallOutcome outcome);

// What a successful run costs the account that made it, in the accounts' US cents: nothing for
// OAuth; else the ledger's figure for the run (its own cost, else the estimate from its usage)
// converted, or (prompt + reply bytes) / 1000, at least 1, without either. Every route charges by
// it, the terminal chat's included.
std::uint64_t account_charge(AuthMethod method, const std::optional<core::TokenUsage>& usage, const std::optional<double>& cost_usd,
                             std::size_t prompt_bytes, std::size_t reply_bytes);

// Tells the rotator what a failed run's outcome says of the account that made it (a billing, a
// rate limit with the service's wait, another failure of its own); nothing when it is not to blame.
void report_failure(AccountRotator& rotator, std::string_view account_id, const ModelError& error);

class AccountRotation {
public:
    explicit AccountRotation(AccountRotator& rotator);

    // The next account to try, counted as tried from here on; none once every attempt is used
    // or no untried account is available.
    std::optional<AccountEnv> next();
    // How many accounts `next` has handed out; the one handed out last is attempt `attempts() - 1`.
    std::size_t attempts() const { return tried_.size(); }

    void succeeded(const AccountEnv& account, std::uint64_t charge);
    // Keeps the error as the call's last and tells the rotator what its outcome says of the
    // account; an error that is not the account's doing blames nobody.
    void failed(const AccountEnv& account, const ModelError& error);
    // Keeps the error as the call's last without blaming any account.
    void note_error(ModelError error) { last_error_ = std::move(error); }

    // "All accounts exhausted. Last error: {}", with the last error's outcome.
    ModelError exhausted() const;

private:
    AccountRotator& rotator_;
    std::size_t limit_;
    std::vector<std::string> tried_;
    ModelError last_error_;
};

}  // namespace vellomar::agent
