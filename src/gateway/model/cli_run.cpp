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
    auto start = co_await core::on_blocking_pool([&run] { return prepare_print_command(run); });
    if (!start) co_return std::unexpected(std::move(start.error()));
    PrintChild child{.command = std::move(start->command),
                     .options = run.options,
                     .reading = agent::run_reading(run.route),
                     .progress = run.progress,
                     .debug_log = start->debug_log,
                     .log_target = CHANNEL_REPLY_TARGET};
    co_return co_await run_print_child(std::move(child));
}

// The background questions after a reply run this much below a reply's child in CPU priority:
// the next reply's child, which somebody waits on, is never queued behind them.
constexpr int BACKGROUND_PRIORITY_STEP = 10;

// One run of the lightweight call under one account, in a scratch folder of its own; the walk
// books and charges it. `background`: nobody waits on the answer.
asio::awaitable<AttemptResult> lightweight_attempt(const ModelRequest& request, const agent::AccountEnv& account, bool background) {
    auto one = request;
    one.account_env = account.env;
    auto prepared = co_await core::on_blocking_pool([&one] { return prepare_print_command(one); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // Read only for the program's refusals; the limit keeps a chatty child from filling memory.
    prepared->command.stderr_capture_limit = 8192;
    if (background) prepared->command.lower_priority_by = BACKGROUND_PRIORITY_STEP;
    PrintChild child{.command = std::move(prepared->command),
                     .options = request.options,
                     .reading = agent::run_reading(request.route),
                     .log_target = CHANNEL_REPLY_TARGET};
    auto answer = co_await run_print_child(std::move(child));
    // The scratch folder goes with whatever the run left in it: off the event loop.
    co_await core::on_blocking_pool([&prepared] { prepared->made.scratch.reset(); });
    co_return answer;
}

}  // namespace

boost::asio::awaitable<ModelResult> spawn_claude_cli_with_env(ModelRequest request) { co_return co_await run_fresh(std::move(request)); }

boost::asio::awaitable<TextResult> test_account(ModelContext& context, std::filesystem::path home, std::string account_id,
                                                CallOptions options) {
    auto rotator = co_await context.rotators.get(home);
    if (!rotator) co_return std::unexpected(ModelError(std::move(rotator.error()), CallOutcome::NoAccounts));
    auto account = (*rotator)->env_for(account_id);
    if (!account) co_return std::unexpected(ModelError(fmt::format("Account not found: {}", account_id), CallOutcome::NoAccounts));
    options.runner = &context;
    ModelRequest request{.prompt = "Reply with the single word OK.",
                         .model = std::string(LIGHTWEIGHT_MODEL),
                         .home = std::move(home),
                         .options = std::move(options),
                         .route = agent::ClaudeRoute::Lightweight};
    auto reply = co_await lightweight_attempt(request, *account, false);
    // Paid like any request: booked under the account as the installation's own spend, apart
    // from every agent's.
    const Booking booking{.agent_id = std::string(ACCOUNTS_TEST_AGENT),
                          .model = request.model,
                          .route = agent::ClaudeRoute::Lightweight,
                          .booked_as = "accounts_test",
                          .prompt_bytes = request.prompt.size()};
    co_await book_attempt(&context, booking, reply, account_id);
    if (!reply) {
        agent::report_failure(**rotator, account_id, reply.error());
        co_return std::unexpected(std::move(reply.error()));
    }
    (*rotator)->on_success(account_id, agent::account_charge(account->auth_method, reply->usage, reply->cost_usd, request.prompt.size(),
                                                             reply->text.size()));
    co_return std::move(reply->text);
}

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
    auto attempt = [&request](const agent::AccountEnv& account, std::size_t) { return lightweight_attempt(request, account, true); };
    auto reply = co_await call_over_accounts(request.options.runner, request.home, std::move(booking), attempt, std::move(notices));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->text);
}

}  // namespace vellomar::gateway::model
