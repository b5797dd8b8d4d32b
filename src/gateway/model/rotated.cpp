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

boost::asio::awaitable<TextResult> rotate_cli_spawn(std::shared_ptr<agent::AccountRotator> rotator, std::size_t prompt_bytes,
                                                    AttemptFn attempt, std::shared_ptr<RunReport> run_seen) {
    model::RotationNotices notices;
    notices.before = [](const agent::AccountEnv& account, std::size_t i) {
        log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "Channel CLI attempt",
                  {{"account", account.account_id}, {"attempt", std::to_string(i)}});
        return true;
    };
    notices.failed = [](const agent::AccountEnv& account, std::optional<agent::AccountFailure> failure, const ModelError& error) {
        if (!failure) {
            log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Model call failed — not the account's doing",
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
    // The run reports the model's usage and cost through `run_seen`, so the loop charges from it.
    auto run = [&](const agent::AccountEnv& account, std::size_t) -> boost::asio::awaitable<model::AttemptResult> {
        if (run_seen) *run_seen = RunReport{account.account_id, std::nullopt, std::nullopt};
        EnvMap env = account.env;
        auto outcome = co_await attempt(std::move(env));
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (!run_seen) co_return model::ClaudeReply{std::move(*outcome), std::nullopt, std::nullopt};
        co_return model::ClaudeReply{std::move(*outcome), run_seen->usage, run_seen->cost_usd};
    };
    co_return co_await model::rotate_accounts(*rotator, prompt_bytes, run, std::move(notices));
}

boost::asio::awaitable<TextResult> call_claude_cli_rotated(std::optional<std::filesystem::path> agent_dir,
                                                           std::optional<std::string> session_id, std::string prompt,
                                                           std::string model, std::string system_prompt, std::filesystem::path home,
                                                           std::vector<ConversationTurn> history, ProgressCallback progress,
                                                           std::optional<core::CapabilitiesConfig> caps, TurnContext ctx,
                                                           CallOptions options) {
    (void)session_id;  // every attempt starts a new conversation and carries the history itself
    auto rotator = co_await detail::rotator_of(options, home);
    if (!rotator) {
        log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Rotator unavailable — falling back to non-rotated CLI path",
                  {{"error", rotator.error()}});
    } else if ((*rotator)->count() > 0) {
        options.run_seen = std::make_shared<RunReport>();
        auto attempt = [&](EnvMap env) -> boost::asio::awaitable<TextResult> {
            std::optional<std::string> no_resume;
            co_return co_await spawn_claude_cli_with_env(agent_dir, std::move(no_resume), full_prompt(history, prompt), model,
                                                         system_prompt, home, progress, caps, std::move(env), ctx, options);
        };
        co_return co_await rotate_cli_spawn(*rotator, prompt.size(), attempt, options.run_seen);
    }
    co_return co_await call_claude_cli(full_prompt(history, prompt), std::move(model), std::move(system_prompt), std::move(home),
                                       std::move(agent_dir), std::move(progress), std::move(caps), std::move(ctx),
                                       std::move(options));
}

boost::asio::awaitable<TextResult> call_claude_cli_public(std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, CallOptions options) {
    if (model != "claude-haiku-4-5" && model != "claude-haiku-4-5-20250307")
        co_return std::unexpected(fmt::format("Model '{}' not allowed for evolution calls", model));
    if (options.route.empty()) options.route = "evolution";
    std::vector<ConversationTurn> no_history;
    std::optional<std::filesystem::path> no_agent_dir;
    std::optional<std::string> no_session;
    std::optional<core::CapabilitiesConfig> no_caps;
    ProgressCallback no_progress;
    TurnContext no_turn;
    co_return co_await call_claude_cli_rotated(std::move(no_agent_dir), std::move(no_session), std::move(prompt), std::move(model),
                                               std::move(system_prompt), std::move(home), std::move(no_history),
                                               std::move(no_progress), std::move(no_caps), std::move(no_turn), std::move(options));
}

}  // namespace vellomar::gateway::model
