// The gateway's look-up of the accounts around the one account walk (agent/account_walk.hpp), and
// the booking of what it answered.
#include "gateway/model/rotation.hpp"

#include "gateway/model/cli_call.hpp"
#include "gateway/model/model_context.hpp"
#include "core/async.hpp"

#include <algorithm>

namespace vellomar::gateway::model {

// No ledger and a failed query both give an empty map, so a caller cannot tell them from a month
// without spending.
std::map<std::string, std::uint64_t, std::less<>> ledger_month_spend_cents(const stores::TelemetrySlot& telemetry) {
    std::map<std::string, std::uint64_t, std::less<>> cents;
    auto ledger = telemetry.get();
    if (!ledger) return cents;
    auto spent = ledger->month_cost_by_account();
    if (!spent) return cents;
    for (const auto& [account, millicents] : *spent) cents.emplace(account, stores::cents_from_millicents(millicents));
    return cents;
}

// Only the error's text survives: its outcome and any bill still on it are dropped, so booking has
// to happen before this.
boost::asio::awaitable<std::expected<std::string, std::string>> text_only(boost::asio::awaitable<TextResult> call) {
    auto result = co_await std::move(call);
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return std::move(*result);
}


// Either figure alone is enough to book a run; with neither, or without an agent id, context or
// ledger, nothing is recorded. An empty account id stands for a run without an account. Callers
// here run this on the blocking pool.
void book_run(ModelContext* context, const Booking& booking, const std::optional<core::TokenUsage>& usage,
              const std::optional<double>& cost_usd, const std::string& account_id) {
    if ((!usage && !cost_usd) || booking.agent_id.empty() || context == nullptr) return;
    auto telemetry = context->telemetry.get();
    if (!telemetry) return;
    telemetry->record(booking.agent_id, booking.type, booking.model,
                      stores::RunCost{usage, cost_usd, account_id,
                                      booking.booked_as.empty() ? std::string(agent::route_name(booking.route)) : booking.booked_as});
}

namespace {

// A failed attempt's bill, booked under the account it ran on; the error then carries none, so
// no caller further up books it again.
boost::asio::awaitable<void> book_failure(ModelContext* context, const Booking& booking, ModelError& error, const std::string& account_id) {
    // The figures must be booked before the two resets below, which keep the same bill from being
    // counted again.
    if (error.billed()) co_await core::on_blocking_pool([&] { book_run(context, booking, error.usage, error.cost_usd, account_id); });
    error.usage.reset();
    error.cost_usd.reset();
}

}  // namespace

// For attempts made outside the walk, which books its own. A successful reply keeps its figures
// after booking, while a failure loses them.
boost::asio::awaitable<void> book_attempt(ModelContext* context, const Booking& booking, ModelResult& result, const std::string& account_id) {
    if (result) co_await core::on_blocking_pool([&] { book_run(context, booking, result->usage, result->cost_usd, account_id); });
    else co_await book_failure(context, booking, result.error(), account_id);
}

boost::asio::awaitable<AttemptResult> rotate_accounts(ModelContext* context, agent::AccountRotator& rotator, Booking booking,
                                                      AccountAttempt attempt, RotationNotices notices) {
    // The caller's other callbacks are carried over, but `unanswered` and `answered` are replaced
    // below, so setting them in the notices has no effect. Both refer to the booking held by this
    // coroutine, which stays alive because the walk is awaited here.
    agent::WalkNotices walk = std::move(notices);
    walk.unanswered = [context, &booking](const agent::AccountEnv& account, ModelError& error) -> boost::asio::awaitable<void> {
        co_await book_failure(context, booking, error, account.account_id);
    };
    walk.answered = [context, &booking](const agent::AccountEnv& account, const ClaudeReply& reply) -> boost::asio::awaitable<void> {
        co_await core::on_blocking_pool([&] { book_run(context, booking, reply.usage, reply.cost_usd, account.account_id); });
    };
    co_return co_await agent::walk_accounts(rotator, booking.prompt_bytes, std::move(attempt), std::move(walk));
}

// Ends in one of three ways: a refusal, one attempt without an account, or a walk over the
// accounts. The callbacks in the notices decide between the first two when there is no rotator or
// it has no accounts.
boost::asio::awaitable<AttemptResult> call_over_accounts(ModelContext* context, std::filesystem::path home, Booking booking,
                                                         AccountAttempt attempt, RotationNotices notices) {
    // The empty AccountEnv is the sign of a run without an account; call_over_key_accounts
    // recognises it by its empty id and variables.
    auto ambient = [&]() -> boost::asio::awaitable<AttemptResult> {
        auto reply = co_await attempt(agent::AccountEnv{}, 0);
        co_await book_attempt(context, booking, reply, std::string());
        if (reply) co_return reply;
        // Without an account the child ran on the installation's key when there is one, else
        // on `claude`'s own login: a refusal is mended where that credential lives.
        if (reply.error().outcome == CallOutcome::Authentication) reply.error().api_key_auth = (co_await api_key_if_any(home)).has_value();
        co_return reply;
    };
    // This starting error is what the caller sees when there is no context to ask for a rotator.
    std::expected<std::shared_ptr<agent::AccountRotator>, std::string> rotator = std::unexpected(std::string("no account rotator in this process"));
    if (context != nullptr) rotator = co_await context->rotators.get(home);
    if (!rotator) {
        // A missing callback counts as a refusal, so going on without accounts has to be chosen
        // explicitly.
        if (!notices.unavailable || !notices.unavailable(rotator.error()))
            co_return std::unexpected(ModelError{std::move(rotator.error()), CallOutcome::NoAccounts});
        co_return co_await ambient();
    }
    // Here the default is the reverse: without a callback, or when it returns no error, the call
    // goes ahead without an account.
    if ((*rotator)->count() == 0) {
        if (notices.without_accounts)
            if (auto refused = notices.without_accounts()) co_return std::unexpected(std::move(*refused));
        co_return co_await ambient();
    }
    // The local shared pointer keeps the rotator alive for the whole walk, which takes it by
    // reference.
    co_return co_await rotate_accounts(context, **rotator, std::move(booking), std::move(attempt), std::move(notices));
}

namespace {

// The keys of the configured API-key accounts, and whether any is configured.
struct KeyAccounts {
    std::vector<std::string> keys;
    // Set even when the account's key cannot be read, so `any` may be true while `keys` is empty.
    bool any = false;
};

KeyAccounts key_accounts(const agent::AccountRotator* rotator) {
    KeyAccounts found;
    if (rotator == nullptr) return found;
    for (const auto& status : rotator->status()) {
        if (status.auth_method != "apikey") continue;
        found.any = true;
        if (auto env = rotator->env_for(status.id))
            if (auto key = env->env.find("ANTHROPIC_API_KEY"); key != env->env.end() && !key->second.empty()) found.keys.push_back(key->second);
    }
    return found;
}

}  // namespace

// Walks the accounts with API-key ones alone, then may try the installation's key once more after
// them. `no_key` is the answer when there was no key to ask with.
boost::asio::awaitable<AttemptResult> call_over_key_accounts(ModelContext* context, std::filesystem::path home, Booking booking,
                                                             KeyAttempt attempt, ModelError no_key, RotationNotices notices) {
    // Both are written by the lambdas during the walk and read after it: `offered` counts the
    // accounts let through, `ambient` tells that the installation's key was already looked up.
    std::size_t offered = 0;
    bool ambient = false;
    auto by_account = [&](const agent::AccountEnv& account, std::size_t) -> boost::asio::awaitable<ModelResult> {
        if (account.account_id.empty() && account.env.empty()) {
            // No account to walk: the installation's key, or none.
            ambient = true;
            auto key = co_await api_key_if_any(home);
            // Copied, not moved, since `no_key` may be needed again by a later account or after
            // the walk.
            if (!key) co_return std::unexpected(no_key);
            co_return co_await attempt(std::move(*key));
        }
        auto given = account.env.find("ANTHROPIC_API_KEY");
        if (given == account.env.end() || given->second.empty()) co_return std::unexpected(no_key);
        co_return co_await attempt(given->second);
    };
    auto before = std::move(notices.before);
    // The caller's check runs first, and an account it turns down is not counted as offered. Login
    // accounts are turned down next, as they have no key for the attempt.
    notices.before = [&offered, before = std::move(before)](const agent::AccountEnv& account, std::size_t i) {
        if (before && !before(account, i)) return false;
        if (account.auth_method != agent::AuthMethod::ApiKey) return false;
        ++offered;
        return true;
    };
    // The booking is copied because the extra attempt below is booked with it too.
    auto walked = co_await call_over_accounts(context, home, booking, by_account, std::move(notices));
    if (walked || ambient) co_return walked;
    const auto& error = walked.error();
    // Only a refusal of the keys themselves (a rate limit, no credit, a bad key) is mended by
    // another key: a stop, an overloaded service, an empty answer or a command that cannot be
    // made here would fare no better under it.
    const auto keys_refused = [](CallOutcome outcome) {
        return outcome == CallOutcome::RateLimit || outcome == CallOutcome::Billing || outcome == CallOutcome::Authentication ||
               outcome == CallOutcome::AccountsResting;
    };
    // With two keys offered, a rate limit goes on to the installation's key and a stop returns at
    // once. With none offered, because there are only logins, any error that is not local goes on.
    if (error.local || (offered > 0 && !keys_refused(error.outcome))) co_return walked;
    std::shared_ptr<agent::AccountRotator> rotator;
    if (context != nullptr)
        if (auto got = co_await context->rotators.get(home)) rotator = std::move(*got);
    // A null rotator is fine here and gives no keys and no key accounts.
    const auto accounts = co_await core::on_blocking_pool([&] { return key_accounts(rotator.get()); });
    auto key = co_await api_key_if_any(home);
    if (!key) {
        // Only logins: the route had no key to be asked with at all.
        if (!accounts.any) co_return std::unexpected(std::move(no_key));
        // Key accounts exist, so the walk's own error says more than `no_key` would.
        co_return walked;
    }
    // An installation key that an account also holds would only repeat that account's credential,
    // so the walk's error stands.
    if (std::find(accounts.keys.begin(), accounts.keys.end(), *key) != accounts.keys.end()) co_return walked;
    auto reply = co_await attempt(std::move(*key));
    // This attempt ran outside the walk, so it is booked here, under no account.
    co_await book_attempt(context, booking, reply, std::string());
    if (!reply && reply.error().outcome == CallOutcome::Authentication) reply.error().api_key_auth = true;
    co_return reply;
}

// Makes no model call. An account's non-empty key is enough; otherwise, as when there are only
// logins or no rotator, the installation's key decides.
boost::asio::awaitable<bool> has_key_to_offer(ModelContext* context, std::filesystem::path home) {
    std::shared_ptr<agent::AccountRotator> rotator;
    if (context != nullptr)
        if (auto got = co_await context->rotators.get(home)) rotator = std::move(*got);
    const auto accounts = co_await core::on_blocking_pool([&] { return key_accounts(rotator.get()); });
    if (!accounts.keys.empty()) co_return true;
    co_return (co_await api_key_if_any(home)).has_value();
}

}  // namespace vellomar::gateway::model
