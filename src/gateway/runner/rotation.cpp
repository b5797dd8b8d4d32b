// A `claude` turn under the installation's model accounts (the one rotation loop of
// gateway/model), its usage recorded.
#include "gateway/runner/claude_runner.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/print_route.hpp"
#include "gateway/model/pty_route.hpp"
#include "gateway/model/rotation.hpp"
#include "gateway/runner/runner_context.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::runner {

namespace {

constexpr std::string_view ROTATION_TARGET = "vellomar_gateway::claude_runner";

using model::CallOptions;
using model::CallOutcome;
using model::EnvMap;
using model::ModelError;
using model::TurnContext;

}  // namespace

// Sets up the stop token and limits once, then hands call_over_accounts an `attempt` to run per
// account and the notices to consult. The request is copied into each attempt and never moved
// from, since a later account needs it whole.
boost::asio::awaitable<model::ModelResult> call_with_rotation(RotationRequest req, TurnContext ctx, RunnerContext& runner,
                                                      CallOptions options) {
    // Only warns; the call goes ahead whatever the estimate.
    if (auto [near, estimate] = stores::check_price_cliff(req.system_prompt, req.prompt); near)
        log::emit(log::Level::Warn, ROTATION_TARGET, "WARNING: Estimated input tokens near 200K price cliff — pricing will double",
                  {{"agent_id", req.agent_id}, {"estimated_tokens", std::to_string(estimate)}});

    // The gateway's stop ends a dispatched child as it ends every other, and so does the turn's
    // own; either one ends it.
    if (!options.stop.stop_possible()) options.stop = runner.stop;
    // Declared before the two callbacks that refer to it, so it is destroyed after them. A
    // callback made on a token that has already fired runs at once, so an earlier stop is not
    // lost.
    std::stop_source either;
    std::stop_callback on_gateway_stop(options.stop, [&either] { either.request_stop(); });
    std::stop_callback on_turn_stop(ctx.stop, [&either] { either.request_stop(); });
    // Replaced only now that on_gateway_stop is hooked to the earlier token; done sooner, `either`
    // would listen to itself and miss that stop. When the turn has no token of its own, the
    // earlier one is enough and stays.
    if (ctx.stop.stop_possible()) options.stop = either.get_token();

    // The pooled route finds the process's PTY runtime in the runner.
    if (req.pooled) {
        // Overrides whatever limit the caller passed, while a runner the caller set is kept.
        options.hard_timeout = model::PTY_INVOKE_TIME_LIMIT;
        if (options.runner == nullptr) options.runner = &runner;
    }

    // One run awaited on the event loop; the account walk books what it used.
    auto run = [&](const EnvMap& env, bool bare) -> boost::asio::awaitable<model::AttemptResult> {
        // A copy per attempt, because it is moved into the request below and the next account
        // needs `ctx` unchanged.
        TurnContext run_ctx = ctx;
        run_ctx.bare_mode = bare;
        model::ModelRequest request{.prompt = req.prompt,
                                    .model = req.model,
                                    .system_prompt = req.system_prompt,
                                    .home = req.home,
                                    .caps = req.caps,
                                    .account_env = env,
                                    .ctx = std::move(run_ctx),
                                    .options = options,
                                    .route = agent::ClaudeRoute::Dispatcher,
                                    .work_dir = req.work_dir};
        request.agent_dir = req.agent_dir;
        if (req.pooled) {
            request.pooled_prompt = req.pooled;
            // The same request goes down either route; a pooled turn differs by carrying
            // pooled_prompt and leaving here, before the print call.
            co_return co_await model::invoke_pty_branch(std::move(request));
        }
        auto reply = co_await model::call_claude_with_env(std::move(request));
        co_return reply;
    };

    model::RotationNotices notices;
    // Asked before an account is tried; false passes over it without running anything. With bare
    // mode on, an OAuth account is passed over and an API-key account goes on to its attempt.
    notices.before = [&](const agent::AccountEnv& account, std::size_t attempt) {
        if (req.bare_mode && account.auth_method == agent::AuthMethod::OAuth) {
            log::emit(log::Level::Warn, ROTATION_TARGET,
                      "skipping OAuth account — agent requested cli_bare_mode which requires ANTHROPIC_API_KEY auth",
                      {{"account", account.account_id}});
            return false;
        }
        log::emit(log::Level::Info, ROTATION_TARGET, "Trying account",
                  {{"account", account.account_id},
                   {"method", std::string(agent::debug_name(account.auth_method))},
                   {"attempt", std::to_string(attempt)},
                   {"bare_mode", req.bare_mode ? "true" : "false"}});
        return true;
    };
    notices.failed = [](const agent::AccountEnv& account, std::optional<agent::AccountFailure> failure, const ModelError& error) {
        // No failure kind means the error is not blamed on the account. A stopped call is an
        // expected end and logs at Debug; other outcomes log as warnings.
        if (!failure) {
            log::emit(error.outcome == agent::CallOutcome::Stopped ? log::Level::Debug : log::Level::Warn, ROTATION_TARGET, "Model call failed — not the account's doing",
                      {{"account", account.account_id}, {"outcome", std::string(agent::debug_name(error.outcome))}, {"error", error.text}});
            return;
        }
        // A billing failure gets this line and the general one below, so it shows twice in the
        // log.
        if (failure == agent::AccountFailure::Billing)
            log::emit(log::Level::Warn, ROTATION_TARGET, "Account billing exhausted — 24h cooldown",
                      {{"account", account.account_id}, {"error", error.text}});
        log::emit(log::Level::Warn, ROTATION_TARGET, "Account failed, trying next", {{"account", account.account_id}, {"error", error.text}});
    };
    // Decides what happens when the rotator has no accounts: an error ends the call, while nullopt
    // lets it run on the process's own environment. Bare mode must end here, since that
    // environment is not known to hold an API key.
    notices.without_accounts = [&req]() -> std::optional<ModelError> {
        if (req.bare_mode)
            return ModelError{fmt::format(
                                  "agent {} has `[prompt] cli_bare_mode = true` but no accounts are configured in the rotator. Add an API-key "
                                  "account or remove the bare_mode flag.",
                                  req.agent_id),
                              CallOutcome::NoAccounts};
        log::emit(log::Level::Info, ROTATION_TARGET, "No rotator accounts — using ambient env fallback", {{"agent_id", req.agent_id}});
        return std::nullopt;
    };
    auto attempt = [&](const agent::AccountEnv& account, std::size_t) -> boost::asio::awaitable<model::AttemptResult> {
        // Lives in this coroutine's frame, which `run` needs as it takes the map by reference and
        // is awaited before the frame ends.
        EnvMap env(account.env.begin(), account.env.end());
        co_return co_await run(env, req.bare_mode);
    };
    // What the cost record is filed under. prompt_bytes counts the message alone, in bytes and
    // without the system prompt, so "né" counts as 3 in UTF-8.
    const model::Booking booking{.agent_id = req.agent_id,
                                 .model = req.model,
                                 .type = req.request_type,
                                 .route = agent::ClaudeRoute::Dispatcher,
                                 .prompt_bytes = req.prompt.size()};
    // Awaited here rather than returned as a task: `attempt`, the notices and the stop callbacks
    // refer to locals of this frame, which must last until the final account is done.
    co_return co_await model::call_over_accounts(&runner, req.home, booking, attempt, std::move(notices));
}

}  // namespace vellomar::gateway::runner
