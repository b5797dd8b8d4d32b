// The account-rotation loop every model call over `claude` goes through.
#include "gateway/model/rotation.hpp"

#include "gateway/model/cli_call.hpp"
#include "gateway/model/model_context.hpp"

#include <algorithm>

namespace vellomar::gateway::model {

std::map<std::string, std::uint64_t, std::less<>> ledger_month_spend_cents(const stores::TelemetrySlot& telemetry) {
    std::map<std::string, std::uint64_t, std::less<>> cents;
    auto ledger = telemetry.get();
    if (!ledger) return cents;
    auto spent = ledger->month_cost_by_account();
    if (!spent) return cents;
    for (const auto& [account, millicents] : *spent) cents.emplace(account, stores::cents_from_millicents(millicents));
    return cents;
}

boost::asio::awaitable<std::expected<std::string, std::string>> text_only(boost::asio::awaitable<TextResult> call) {
    auto result = co_await std::move(call);
    if (!result) co_return std::unexpected(std::string(result.error().text()));
    co_return std::move(*result);
}

std::uint64_t account_charge(agent::AuthMethod method, const std::optional<TokenUsage>& usage, const std::optional<double>& cost_usd,
                             std::size_t prompt_bytes, std::size_t reply_bytes) {
    if (method != agent::AuthMethod::ApiKey) return 0;
    if (usage || cost_usd) return stores::cents_from_millicents(stores::RunCost{usage, cost_usd, {}, {}}.millicents());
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
            rotation.succeeded(*account, account_charge(account->auth_method, reply->usage, reply->cost_usd, prompt_bytes, reply->text.size()));
            co_return std::move(reply->text);
        }
        const auto failure = agent::account_failure(reply.error().outcome);
        if (notices.failed) notices.failed(*account, failure, reply.error());
        rotation.failed(*account, reply.error());
        if (!failure) break;
    }
    co_return std::unexpected(rotation.exhausted());
}

boost::asio::awaitable<TextResult> call_over_accounts(ModelContext* context, std::filesystem::path home, std::size_t prompt_bytes,
                                                      AccountAttempt attempt, RotationNotices notices) {
    auto ambient = [&attempt]() -> boost::asio::awaitable<TextResult> {
        auto reply = co_await attempt(agent::AccountEnv{}, 0);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return std::move(reply->text);
    };
    std::expected<std::shared_ptr<agent::AccountRotator>, std::string> rotator = std::unexpected(std::string("no account rotator in this process"));
    if (context != nullptr) rotator = co_await context->rotators.get(std::move(home));
    if (!rotator) {
        if (!notices.unavailable || !notices.unavailable(rotator.error())) co_return std::unexpected(std::move(rotator.error()));
        co_return co_await ambient();
    }
    if ((*rotator)->count() == 0) {
        if (notices.without_accounts)
            if (auto refused = notices.without_accounts()) co_return std::unexpected(std::move(*refused));
        co_return co_await ambient();
    }
    co_return co_await rotate_accounts(**rotator, prompt_bytes, std::move(attempt), std::move(notices));
}

}  // namespace vellomar::gateway::model
