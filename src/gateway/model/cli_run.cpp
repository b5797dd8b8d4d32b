// The fresh `claude` child of a reply, and the lightweight one-question call.
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/rotation.hpp"
#include "gateway/model/run_support.hpp"

#include <fmt/core.h>

#include <stop_token>

namespace vellomar::gateway::model {

namespace {

using detail::CHANNEL_REPLY_TARGET;

namespace asio = boost::asio;

asio::awaitable<ModelResult> run_fresh(detail::RunRequest run) {
    // Finding the program, the hook and the prompt's file touch the disk: on the blocking pool.
    auto start = co_await core::on_blocking_pool([&run] { return detail::prepare_run(run); });
    if (!start) co_return std::unexpected(std::move(start.error()));
    PrintChild child{.command = std::move(start->command),
                     .options = run.options,
                     .partial_answers = true,
                     .progress = run.progress,
                     .debug_log = start->debug_log,
                     .log_target = CHANNEL_REPLY_TARGET};
    co_return co_await run_print_child(std::move(child));
}

std::expected<core::Command, ModelError> lightweight_command_blocking(const ModelRequest& request, const EnvMap& account_env) {
    auto program = detail::locate_claude(request.options);
    if (!program) return std::unexpected(ModelError(std::string("claude CLI not found in PATH"), CallOutcome::BinaryMissing));
    auto command = core::async_command_for(*program);
    command.args = agent::claude_args(agent::ClaudeRoute::Lightweight, {.model = request.model});
    apply_account_env(command, account_env, request.home);
    command.remove_env("CLAUDECODE");
    command.input(request.prompt);
    // Read only for the program's refusals; the limit keeps a chatty child from filling memory.
    command.stderr_capture_limit = 8192;
    return command;
}

// One run of the lightweight call under one account; the walk books and charges it.
asio::awaitable<AttemptResult> lightweight_attempt(const ModelRequest& request, const agent::AccountEnv& account) {
    auto command = co_await core::on_blocking_pool([&] { return lightweight_command_blocking(request, account.env); });
    if (!command) co_return std::unexpected(std::move(command.error()));
    PrintChild child{.command = std::move(*command),
                     .options = request.options,
                     .partial_answers = true,
                     .verbatim = true,
                     .log_target = CHANNEL_REPLY_TARGET};
    co_return co_await run_print_child(std::move(child));
}

}  // namespace

boost::asio::awaitable<ModelResult> spawn_claude_cli_with_env(ModelRequest request) { co_return co_await run_fresh(std::move(request)); }

boost::asio::awaitable<TextResult> call_claude_cli_lightweight(ModelRequest request) {
    request.route = agent::ClaudeRoute::Lightweight;
    // The user's accounts, as for a reply: a key of config.toml, of [[accounts]] or of the
    // Accounts page serves the background questions too.
    RotationNotices notices;
    notices.unavailable = [](const std::string& error) {
        log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Rotator unavailable — lightweight call runs on the local login",
                  {{"error", error}});
        return true;
    };
    Booking booking{.agent_id = request.options.agent_id,
                    .model = request.model,
                    .type = stores::RequestType::Chat,
                    .route = agent::ClaudeRoute::Lightweight,
                    .booked_as = "lightweight",
                    .prompt_bytes = request.prompt.size()};
    auto attempt = [&request](const agent::AccountEnv& account, std::size_t) { return lightweight_attempt(request, account); };
    auto reply = co_await call_over_accounts(request.options.runner, request.home, std::move(booking), attempt, std::move(notices));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->text);
}

}  // namespace vellomar::gateway::model
