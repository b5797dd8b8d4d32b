#include "agent/account_rotation.hpp"

#include "agent/streaming_call.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::agent {

AccountFailure classify_account_failure(std::string_view error) {
    if (is_billing_error(error)) return AccountFailure::Billing;
    if (is_rate_limit_error(error)) return AccountFailure::RateLimited;
    return AccountFailure::Other;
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

void AccountRotation::failed(const AccountEnv& account, AccountFailure failure, std::string error) {
    last_error_ = std::move(error);
    switch (failure) {
        case AccountFailure::Billing: rotator_.on_billing_exhausted(account.account_id); break;
        case AccountFailure::RateLimited: rotator_.on_rate_limited(account.account_id); break;
        case AccountFailure::Other: rotator_.on_error(account.account_id); break;
    }
}

std::string AccountRotation::exhausted() const { return fmt::format("All accounts exhausted. Last error: {}", last_error_); }

}  // namespace vellomar::agent
