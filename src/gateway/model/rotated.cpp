// The reply over the rotated model accounts, and the guarded entry of background jobs.
#include "core/log.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/model/rotation.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace {

using detail::CHANNEL_REPLY_TARGET;

// Without earlier turns the prompt goes out unchanged, with no conversation wrapping around it.
std::string full_prompt(const std::vector<ConversationTurn>& history, const std::string& prompt) {
    return history.empty() ? prompt : format_history_as_prompt(history, prompt);
}

}  // namespace

namespace {

// These callbacks only log. The `unavailable` one is added by reply_over_accounts, and
// `without_accounts` stays unset, so an installation with no accounts goes straight to one attempt
// without an account.
model::RotationNotices reply_notices() {
    model::RotationNotices notices;
    notices.before = [](const agent::AccountEnv& account, std::size_t i) {
        log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "Channel CLI attempt",
                  {{"account", account.account_id}, {"attempt", std::to_string(i)}});
        // True lets the walk try this account; reply accounts are never filtered here.
        return true;
    };
    notices.failed = [](const agent::AccountEnv& account, std::optional<agent::AccountFailure> failure, const ModelError& error) {
        // No account failure means the error is not held against the account. A stop was asked
        // for, so it is logged at debug level; the rest of this kind are warnings and name their
        // outcome.
        if (!failure) {
            log::emit(error.outcome == agent::CallOutcome::Stopped ? log::Level::Debug : log::Level::Warn, CHANNEL_REPLY_TARGET, "Model call failed — not the account's doing",
                      {{"account", account.account_id}, {"outcome", std::string(agent::debug_name(error.outcome))}, {"error", error.text}});
            return;
        }
        // The case picks the log text alone: nothing here sets a cooldown.
        switch (*failure) {
            case agent::AccountFailure::Billing:
                log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Account billing exhausted — 24h cooldown",
                          {{"account", account.account_id}, {"error", error.text}});
                break;
            case agent::AccountFailure::RateLimited:
                log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Account rate-limited — cooldown",
                          {{"account", account.account_id}, {"error", error.text}});
                break;
            case agent::AccountFailure::Other:
                log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Account CLI attempt failed",
                          {{"account", account.account_id}, {"error", error.text}});
                break;
        }
    };
    return notices;
}

// The turn's own agent id wins, and the options' id stands in when it is absent or empty. If both
// are empty, book_run records nothing for the call.
Booking reply_booking(const ModelRequest& request, std::size_t prompt_bytes) {
    return Booking{.agent_id = request.ctx.agent_id && !request.ctx.agent_id->empty() ? *request.ctx.agent_id : request.options.agent_id,
                   .model = request.model,
                   .type = stores::RequestType::Chat,
                   .route = request.route,
                   .booked_as = request.options.route,
                   .prompt_bytes = prompt_bytes};
}

}  // namespace

// The request is held by reference, so the caller must await this while its own request is still
// alive, as call_claude_cli_rotated does.
boost::asio::awaitable<ModelResult> reply_over_accounts(ModelRequest& request, std::size_t prompt_bytes, std::string_view unavailable_log,
                                                       AttemptFn attempt) {
    auto notices = reply_notices();
    // True here makes call_over_accounts go on with a single attempt without an account; without
    // it the reply would fail with NoAccounts.
    notices.unavailable = [unavailable_log](const std::string& error) {
        log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, std::string(unavailable_log), {{"error", error}});
        return true;
    };
    auto on_account = [attempt = std::move(attempt)](const agent::AccountEnv& account, std::size_t) { return attempt(account.env); };
    co_return co_await model::call_over_accounts(request.options.runner, request.home, reply_booking(request, prompt_bytes),
                                                 std::move(on_account), std::move(notices));
}

boost::asio::awaitable<ModelResult> call_claude_cli_rotated(ModelRequest request) {
    // Every attempt starts a new conversation and carries the history itself.
    const std::size_t prompt_bytes = request.prompt.size();
    // The size was taken before this line, so it counts the new message alone: a 40-byte message
    // after 3,000 bytes of history is booked as 40.
    request.prompt = full_prompt(request.history, request.prompt);
    // Cleared only after the merge has read it, so that no attempt's copy carries the conversation
    // twice.
    request.history.clear();
    // Each attempt works on its own copy, because the spawn consumes what it is given and the next
    // account needs the request intact.
    auto attempt = [&request](EnvMap env) -> boost::asio::awaitable<ModelResult> {
        auto one = request;
        one.account_env = std::move(env);
        co_return co_await spawn_claude_cli_with_env(std::move(one));
    };
    co_return co_await reply_over_accounts(request, prompt_bytes, "Rotator unavailable — falling back to non-rotated CLI path", attempt);
}

}  // namespace vellomar::gateway::model
