// The reply over the rotated model accounts, and the guarded entry of background jobs.
#include "core/log.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/model/rotation.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace {

using detail::CHANNEL_REPLY_TARGET;

std::string full_prompt(const std::vector<ConversationTurn>& history, const std::string& prompt) {
    return history.empty() ? prompt : format_history_as_prompt(history, prompt);
}

}  // namespace

namespace {

model::RotationNotices reply_notices() {
    model::RotationNotices notices;
    notices.before = [](const agent::AccountEnv& account, std::size_t i) {
        log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "Channel CLI attempt",
                  {{"account", account.account_id}, {"attempt", std::to_string(i)}});
        return true;
    };
    notices.failed = [](const agent::AccountEnv& account, std::optional<agent::AccountFailure> failure, const ModelError& error) {
        if (!failure) {
            log::emit(error.outcome == agent::CallOutcome::Stopped ? log::Level::Debug : log::Level::Warn, CHANNEL_REPLY_TARGET, "Model call failed — not the account's doing",
                      {{"account", account.account_id}, {"outcome", std::string(agent::debug_name(error.outcome))}, {"error", error}});
            return;
        }
        switch (*failure) {
            case agent::AccountFailure::Billing:
                log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Account billing exhausted — 24h cooldown",
                          {{"account", account.account_id}, {"error", error}});
                break;
            case agent::AccountFailure::RateLimited:
                log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Account rate-limited — cooldown",
                          {{"account", account.account_id}, {"error", error}});
                break;
            case agent::AccountFailure::Other:
                log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Account CLI attempt failed",
                          {{"account", account.account_id}, {"error", error}});
                break;
        }
    };
    return notices;
}

// The run reports the model's usage and cost through `run_seen`, so the loop charges from it.
model::AccountAttempt reported_attempt(AttemptFn attempt, std::shared_ptr<RunReport> run_seen) {
    return [attempt = std::move(attempt), run_seen](const agent::AccountEnv& account,
                                                    std::size_t) -> boost::asio::awaitable<model::AttemptResult> {
        if (run_seen) *run_seen = RunReport{account.account_id, std::nullopt, std::nullopt};
        EnvMap env = account.env;
        auto outcome = co_await attempt(std::move(env));
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (!run_seen) co_return model::ClaudeReply{std::move(*outcome), std::nullopt, std::nullopt};
        co_return model::ClaudeReply{std::move(*outcome), run_seen->usage, run_seen->cost_usd};
    };
}

}  // namespace

boost::asio::awaitable<TextResult> rotate_cli_spawn(std::shared_ptr<agent::AccountRotator> rotator, std::size_t prompt_bytes,
                                                    AttemptFn attempt, std::shared_ptr<RunReport> run_seen) {
    co_return co_await model::rotate_accounts(*rotator, prompt_bytes, reported_attempt(std::move(attempt), std::move(run_seen)),
                                              reply_notices());
}

boost::asio::awaitable<TextResult> reply_over_accounts(ModelRequest& request, std::size_t prompt_bytes, std::string_view unavailable_log,
                                                       AttemptFn attempt) {
    request.options.run_seen = std::make_shared<RunReport>();
    auto notices = reply_notices();
    notices.unavailable = [unavailable_log](const std::string& error) {
        log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, std::string(unavailable_log), {{"error", error}});
        return true;
    };
    co_return co_await model::call_over_accounts(request.options.runner, request.home, prompt_bytes,
                                                 reported_attempt(std::move(attempt), request.options.run_seen), std::move(notices));
}

boost::asio::awaitable<TextResult> call_claude_cli_rotated(ModelRequest request) {
    // Every attempt starts a new conversation and carries the history itself.
    request.resume_session.reset();
    const std::size_t prompt_bytes = request.prompt.size();
    request.prompt = full_prompt(request.history, request.prompt);
    request.history.clear();
    auto attempt = [&request](EnvMap env) -> boost::asio::awaitable<TextResult> {
        auto one = request;
        one.account_env = std::move(env);
        co_return co_await spawn_claude_cli_with_env(std::move(one));
    };
    co_return co_await reply_over_accounts(request, prompt_bytes, "Rotator unavailable — falling back to non-rotated CLI path", attempt);
}

boost::asio::awaitable<TextResult> call_claude_cli_public(std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, CallOptions options) {
    if (model != "claude-haiku-4-5" && model != "claude-haiku-4-5-20250307")
        co_return std::unexpected(fmt::format("Model '{}' not allowed for evolution calls", model));
    if (options.route.empty()) options.route = "evolution";
    co_return co_await call_claude_cli_rotated(ModelRequest{.prompt = std::move(prompt),
                                                            .model = std::move(model),
                                                            .system_prompt = std::move(system_prompt),
                                                            .home = std::move(home),
                                                            .options = std::move(options)});
}

}  // namespace vellomar::gateway::model
