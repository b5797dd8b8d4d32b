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

void AccountRotation::failed(const AccountEnv& account, const ModelError& error) {
    last_error_ = error;
    last_error_.api_key_auth = account.auth_method == AuthMethod::ApiKey;
    const auto failure = account_failure(error.outcome);
    if (!failure) return;
    switch (*failure) {
        case AccountFailure::Billing: rotator_.on_billing_exhausted(account.account_id); break;
        case AccountFailure::RateLimited: rotator_.on_rate_limited(account.account_id); break;
        case AccountFailure::Other: rotator_.on_error(account.account_id); break;
    }
}

ModelError AccountRotation::exhausted() const {
    // No attempt ran (every account cooling down, or passed over): nothing to quote.
    if (last_error_.text.empty())
        return ModelError{"All accounts exhausted: no account was available to try", CallOutcome::NoAccounts};
    return last_error_.reworded(fmt::format("All accounts exhausted. Last error: {}", last_error_.text));
}

}  // namespace vellomar::agent
