// The account-rotation loop every model call over `claude` goes through.
#include "gateway/model/rotation.hpp"

#include <algorithm>

namespace vellomar::gateway::model {

std::uint64_t account_charge(agent::AuthMethod method, const std::optional<TokenUsage>& usage, std::size_t prompt_bytes,
                             std::size_t reply_bytes) {
    if (method != agent::AuthMethod::ApiKey) return 0;
    if (usage) return usage->estimated_cost_millicents();
    return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(prompt_bytes) + reply_bytes) / 1000);
}

boost::asio::awaitable<TextResult> rotate_accounts(agent::AccountRotator& rotator, std::size_t prompt_bytes, AccountAttempt attempt,
                                                   RotationNotices notices) {
    agent::AccountRotation rotation(rotator);
    while (auto account = rotation.next()) {
        const auto i = rotation.attempts() - 1;
        if (notices.before && !notices.before(*account, i)) continue;
        auto reply = co_await attempt(*account, i);
        if (reply) {
            rotation.succeeded(*account, account_charge(account->auth_method, reply->usage, prompt_bytes, reply->text.size()));
            co_return std::move(reply->text);
        }
        const auto failure = agent::classify_account_failure(reply.error());
        if (notices.failed) notices.failed(*account, failure, reply.error());
        rotation.failed(*account, failure, std::move(reply.error()));
    }
    co_return std::unexpected(rotation.exhausted());
}

}  // namespace vellomar::gateway::model
