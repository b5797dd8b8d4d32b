#include "agent/account_rotation.hpp"

#include "stores/cost_telemetry.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::agent {

std::optional<AccountFailure> account_failure(CallOutcome outcome) {
    switch (outcome) {
        case CallOutcome::Billing: return AccountFailure::Billing;
        case CallOutcome::RateLimit: return AccountFailure::RateLimited;
        default: break;
    }
    if (!blames_account(outcome)) return std::nullopt;
    return AccountFailure::Other;
}

std::uint64_t account_charge(AuthMethod method, const std::optional<core::TokenUsage>& usage, const std::optional<double>& cost_usd,
                             std::size_t prompt_bytes, std::size_t reply_bytes) {
    if (method != AuthMethod::ApiKey) return 0;
    if (usage || cost_usd) return stores::cents_from_millicents(stores::RunCost{usage, cost_usd, {}, {}}.millicents());
    return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(prompt_bytes) + reply_bytes) / 1000);
}

AccountRotation::AccountRotation(AccountRotator& rotator)
    : rotator_(rotator), limit_(std::max<std::size_t>(1, rotator.count())) {}

std::optional<AccountEnv> AccountRotation::next() {
    if (tried_.size() >= limit_) return std::nullopt;
    // A failed account that is still available must not be handed out again while others remain.
    auto account = rotator_.select(tried_);
    if (account) tried_.push_back(account->account_id);
    return account;
}

void AccountRotation::succeeded(const AccountEnv& account, std::uint64_t charge) { rotator_.on_success(account.account_id, charge); }

void report_failure(AccountRotator& rotator, std::string_view account_id, const ModelError& error) {
    const auto failure = account_failure(error.outcome);
    if (!failure) return;
    switch (*failure) {
        case AccountFailure::Billing: rotator.on_billing_exhausted(account_id); break;
        case AccountFailure::RateLimited: rotator.on_rate_limited(account_id, error.retry_after); break;
        case AccountFailure::Other: rotator.on_error(account_id); break;
    }
}

void AccountRotation::failed(const AccountEnv& account, const ModelError& error) {
    last_error_ = error;
    last_error_.api_key_auth = account.auth_method == AuthMethod::ApiKey;
    report_failure(rotator_, account.account_id, error);
}

namespace {

// "account 'main' is rate-limited, tried again at 14:03:12": what keeps the soonest account out,
// and when it is back where that is known.
std::string resting_words(const RestingAccount& rest, core::Timestamp now) {
    const auto at = [&] { return rest.until ? fmt::format(", tried again at {}", core::local_time_text(*rest.until, now)) : std::string(); };
    switch (rest.state) {
        case AccountState::RateLimited: return fmt::format("account '{}' is rate-limited{}", rest.id, at());
        case AccountState::OutOfCredit: return fmt::format("account '{}' is out of credit{}", rest.id, at());
        case AccountState::Unhealthy:
            // Only the health probe (or Reset on the Accounts page) brings it back.
            return rest.until ? fmt::format("account '{}' is unhealthy after {} failed calls{}", rest.id, rest.errors, at())
                              : fmt::format("account '{}' is unhealthy after {} failed calls; Reset it on the Accounts page", rest.id,
                                            rest.errors);
        case AccountState::BudgetSpent: return fmt::format("account '{}' has spent its monthly budget", rest.id);
        case AccountState::Expired: return fmt::format("the login of account '{}' has expired", rest.id);
        case AccountState::NoCredential:
        case AccountState::Available: break;
    }
    return fmt::format("account '{}' has no key or login to use", rest.id);
}

CallOutcome resting_outcome(AccountState state) {
    if (state == AccountState::RateLimited) return CallOutcome::RateLimit;
    if (state == AccountState::OutOfCredit) return CallOutcome::Billing;
    return CallOutcome::AccountsResting;
}

}  // namespace

ModelError AccountRotation::exhausted() const {
    // Whatever the last attempt said, the user needs to know when the model is tried again: the
    // soonest account back, when none is left to try.
    const auto rest = rotator_.soonest_back();
    const auto now = rotator_.now();
    std::optional<std::chrono::milliseconds> back;
    if (rest && rest->until && *rest->until > now) back = std::chrono::duration_cast<std::chrono::milliseconds>(*rest->until - now);
    if (last_error_.text.empty()) {
        // No attempt ran: every account is out, or each was passed over.
        if (!rest) return ModelError{"All accounts exhausted: no account was available to try", CallOutcome::NoAccounts};
        ModelError out{fmt::format("All accounts exhausted. Last error: {}", resting_words(*rest, now)), resting_outcome(rest->state)};
        out.retry_after = back;
        return out;
    }
    auto out = last_error_.reworded(fmt::format("All accounts exhausted. Last error: {}", last_error_.text));
    if (rest && back && resting_outcome(rest->state) == out.outcome) {
        out.text += fmt::format(" ({})", resting_words(*rest, now));
        out.retry_after = back;
    }
    return out;
}

}  // namespace vellomar::agent
