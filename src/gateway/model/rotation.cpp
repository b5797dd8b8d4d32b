// The account-rotation loop every model call over `claude` goes through.
#include "gateway/model/rotation.hpp"

#include "gateway/model/llm_fallback.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace vellomar::gateway::model {

std::uint64_t account_charge(agent::AuthMethod method, const std::optional<TokenUsage>& usage, std::size_t prompt_bytes,
                             std::size_t reply_bytes) {
    if (method != agent::AuthMethod::ApiKey) return 0;
    if (usage) return usage->estimated_cost_millicents();
    return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(prompt_bytes) + reply_bytes) / 1000);
}

AccountFailure classify_account_failure(std::string_view error) {
    if (is_billing_error(error)) return AccountFailure::Billing;
    if (is_rate_limit_error(error)) return AccountFailure::RateLimited;
    return AccountFailure::Other;
}

boost::asio::awaitable<TextResult> rotate_accounts(agent::AccountRotator& rotator, std::size_t prompt_bytes, AccountAttempt attempt,
                                                   RotationNotices notices) {
    const std::size_t limit = std::max<std::size_t>(1, rotator.count());
    std::string last_error;
    // Accounts this call has used up: a failed account that is still available must not be
    // handed out again while others remain.
    std::vector<std::string> tried;
    for (std::size_t i = 0; i < limit; ++i) {
        auto account = rotator.select(tried);
        if (!account) break;
        tried.push_back(account->account_id);
        if (notices.before && !notices.before(*account, i)) continue;
        auto reply = co_await attempt(*account, i);
        if (reply) {
            rotator.on_success(account->account_id, account_charge(account->auth_method, reply->usage, prompt_bytes, reply->text.size()));
            co_return std::move(reply->text);
        }
        last_error = std::move(reply.error());
        const auto failure = classify_account_failure(last_error);
        if (notices.failed) notices.failed(*account, failure, last_error);
        switch (failure) {
            case AccountFailure::Billing: rotator.on_billing_exhausted(account->account_id); break;
            case AccountFailure::RateLimited: rotator.on_rate_limited(account->account_id); break;
            case AccountFailure::Other: rotator.on_error(account->account_id); break;
        }
    }
    co_return std::unexpected(fmt::format("All accounts exhausted. Last error: {}", last_error));
}

}  // namespace vellomar::gateway::model
