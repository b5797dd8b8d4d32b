// The terminal route of a reply or a dispatched turn: a one-shot `claude -p` in a
// pseudo-terminal for API-key accounts and no account, the pooled interactive session for OAuth
// accounts, which is sent each turn's own context with its message and priced from its
// transcript.
#include "agent/agent_hook_installer.hpp"
#include "agent/claude_args.hpp"
#include "cli_runtime/oneshot.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "core/async.hpp"
#include "core/claude_locate.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/model/pty_route.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace {

using detail::CHANNEL_REPLY_TARGET;

// The one-shot run's command, made by the one command maker on the request's route, with its
// owner-only prompt file (kept until the child has exited), or why there is none. Blocking: the
// file guard's install and the prompt file.
struct PreparedPty {
    cli_runtime::OneshotInvocation invocation;
    agent::ClaudeCommand made;
};

std::expected<PreparedPty, ModelError> prepare_pty(const detail::RunRequest& run) {
    auto made = make_command(run);
    if (!made) return std::unexpected(std::move(made.error()));
    PreparedPty prepared{cli_runtime::OneshotInvocation(made->program), std::move(*made)};
    auto& invocation = prepared.invocation;
    // The prompt (the whole conversation) goes on standard input, never the command line, where
    // every local user can read it; the terminal stays the program's output.
    invocation.args = prepared.made.args;
    invocation.input = prepared.made.input;
    invocation.cwd = prepared.made.cwd;
    invocation.timeout = run.options.hard_timeout;
    invocation.stop = run.options.stop;
    // The environment every route's child gets, and the terminal's own.
    invocation.env = prepared.made.child_environment();
    invocation.env_clear = true;
    invocation.env["NO_COLOR"] = "1";
    invocation.env["TERM"] = "xterm-256color";
    return prepared;
}

// The answer the terminal's whole output holds, with its usage and cost.
ModelResult read_pty_output(const detail::RunRequest&, const std::string& output) {
    auto parsed = parse_claude_stream_json_complete(output);
    if (!parsed) return std::unexpected(parsed.error());
    const auto text = core::utf8::trim(parsed->text);
    if (text.empty()) {
        // The terminal carries standard error too: a refusal comes on it before any stream.
        const auto outcome = output.find(agent::ROOT_REFUSAL) != std::string::npos ? CallOutcome::RefusedAsRoot : CallOutcome::EmptyResponse;
        ModelError empty(fmt::format("Empty response from claude CLI PTY ({})", parsed->diagnostics.render(0, "")), outcome);
        // The program asks the model again for an empty answer: both requests were paid for.
        empty.usage = parsed->usage;
        empty.cost_usd = parsed->cost_usd;
        return std::unexpected(std::move(empty));
    }
    return ClaudeReply{std::string(text), parsed->usage, parsed->cost_usd};
}

// What a pooled session is typed for a turn: this turn's own context, then its message. The
// session keeps every earlier turn's block in its conversation, so the block says whose it is.
std::string with_turn_context(const std::optional<PooledPrompt>& prompt, std::string message) {
    if (!prompt) return message;
    const auto context = core::utf8::trim(prompt->turn);
    if (context.empty()) return message;
    return fmt::format("<turn_context>\nThe context of this message alone (it replaces that of any earlier message):\n\n{}\n</turn_context>\n\n{}",
                       context, message);
}

// The transcript says what each request used, never what it cost: the turn is priced request by
// request at the ledger's list price (the price step is a request's, never the sum's). No
// request, no figures.
ClaudeReply priced(std::string text, const std::vector<TokenUsage>& requests) {
    if (requests.empty()) return ClaudeReply{std::move(text), std::nullopt, std::nullopt};
    TokenUsage total;
    std::uint64_t millicents = 0;
    for (const auto& used : requests) {
        total.input_tokens += used.input_tokens;
        total.cache_read_input_tokens += used.cache_read_input_tokens;
        total.cache_creation_input_tokens += used.cache_creation_input_tokens;
        total.output_tokens += used.output_tokens;
        millicents += stores::estimated_cost_millicents(used);
    }
    return ClaudeReply{std::move(text), total, stores::usd_from_millicents(millicents)};
}

// A failed turn carries what its requests were billed (an empty answer asked again, a turn
// stopped or cut off after some requests), priced as an answer is, for the walk to book once.
ModelError priced_failure(const cli_runtime::PooledFailure& failure) {
    auto error = pooled_model_error(failure);
    auto bill = priced({}, failure.usage);
    error.usage = bill.usage;
    error.cost_usd = bill.cost_usd;
    return error;
}

std::string agent_id_of(const std::optional<std::filesystem::path>& agent_dir, const TurnContext& ctx) {
    if (ctx.agent_id && !ctx.agent_id->empty()) return *ctx.agent_id;
    if (!agent_dir) return "default";
    auto name = core::utf8_lossy(agent_dir->lexically_normal().filename().native());
    if (name.empty()) name = core::utf8_lossy(agent_dir->lexically_normal().parent_path().filename().native());
    return name.empty() ? std::string("default") : name;
}

}  // namespace

boost::asio::awaitable<ModelResult> spawn_claude_cli_pty_with_env(ModelRequest request) {
    // The terminal is read whole at the end: there is nothing to report meanwhile.
    request.progress = nullptr;
    auto prepared = co_await core::on_blocking_pool([&request] { return prepare_pty(request); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The program's run is awaited on the event loop: it holds no thread while it works.
    auto out = co_await cli_runtime::oneshot_pty_invoke(std::move(prepared->invocation));
    prepared->made.prompt_file.reset();
    if (request.options.stop.stop_requested())
        co_return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (!out) co_return std::unexpected(ModelError(fmt::format("claude CLI PTY spawn error: {}", out.error().message()), CallOutcome::Transport));
    co_return co_await core::on_blocking_pool([&] { return read_pty_output(request, out->output); });
}

boost::asio::awaitable<ModelResult> invoke_pty_branch(ModelRequest run, std::optional<std::string> new_message) {
    if (env_vars_indicate_oauth(run.account_env)) {
        // A pooled session runs in the agent's folder, its guard installed when it starts (the
        // maker's, on the session's row). A live session outlasts that: when the row guards it,
        // each turn is refused while its agent's settings could not carry the guard or switch it
        // off.
        if (agent::route_child(agent::ClaudeRoute::PooledSession).file_guard && run.agent_dir) {
            auto check = [&] { return agent::guard_problem(*run.agent_dir, run.account_env); };
            if (auto problem = co_await core::on_blocking_pool(std::move(check))) {
                // Nothing an account did: no other account's session would be guarded either.
                ModelError error(fmt::format("claude CLI PTY spawn error: agent-file-guard hook: {}", *problem), CallOutcome::Transport);
                error.local = true;
                co_return std::unexpected(std::move(error));
            }
        }
        const auto account_id = account_id_from_env_vars(run.account_env);
        const std::string agent_id = agent_id_of(run.agent_dir, run.ctx);
        // The id may hold the first bytes of a token: logs carry its tag only.
        log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "channel_reply: routing OAuth invoke through interactive PTY pool",
                  {{"agent_id", agent_id}, {"account_tag", account_id ? account_log_tag(*account_id) : "default"}, {"model", run.model}});
        cli_runtime::PooledInvoke request(agent_id, with_turn_context(run.pooled_prompt, new_message ? *new_message : run.prompt),
                                          run.options.hard_timeout);
        if (new_message) request.with_history = with_turn_context(run.pooled_prompt, std::move(run.prompt));
        request.cli_kind = cli_runtime::CliKind::Claude;
        request.bare_mode = false;
        request.account_id = account_id;
        request.model = run.model;
        // One pooled conversation per chat, started with the agent's tool limits and the chat's
        // own variables. A session keeps the variables it started with: a turn's delegation
        // variables, and a reply channel its chat does not imply (a cron task's), key it too.
        request.chat_session = run.ctx.session_id;
        if (run.ctx.delegation_env) request.turn_env = *run.ctx.delegation_env;
        if (run.ctx.reply_channel && run.ctx.reply_channel != run.ctx.session_id) request.turn_env["VELLOMAR_REPLY_CHANNEL"] = *run.ctx.reply_channel;
        else request.reply_channel = run.ctx.reply_channel;
        request.disallowed_tools = run.caps.value_or(core::CapabilitiesConfig{}).denied_program_tools();
        // The session is the agent: its prompt as the print route gives it (what of it changes
        // from turn to turn goes with each message instead), and its chat's stop.
        request.system_prompt = run.pooled_prompt ? std::move(run.pooled_prompt->session) : std::move(run.system_prompt);
        request.stop = run.options.stop;
        // A new session runs under the account the walk chose, as a print child would.
        request.account_env = run.account_env;
        auto runtime = run.options.runner ? std::atomic_load(&run.options.runner->pty) : nullptr;
        if (!runtime) co_return std::unexpected(ModelError{"PTY pool unavailable: no PTY runtime in this process", CallOutcome::Transport});
        auto answer = co_await runtime->acquire_and_invoke_for_account_with_model(std::move(request));
        if (!answer) co_return std::unexpected(priced_failure(answer.error()));
        co_return priced(std::move(answer->text), answer->usage);
    }
    log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "channel_reply: routing API-key invoke through `-p` PTY one-shot");
    co_return co_await spawn_claude_cli_pty_with_env(std::move(run));
}

boost::asio::awaitable<ModelResult> call_claude_cli_pty_rotated(ModelRequest request) {
    const std::size_t prompt_bytes = request.prompt.size();
    const auto new_message = request.history.empty() ? std::nullopt : std::optional<std::string>(request.prompt);
    if (!request.history.empty()) request.prompt = format_history_as_prompt(request.history, request.prompt);
    request.history.clear();
    auto attempt = [&](EnvMap env) -> boost::asio::awaitable<ModelResult> {
        auto one = request;
        one.account_env = std::move(env);
        co_return co_await invoke_pty_branch(std::move(one), new_message);
    };
    co_return co_await reply_over_accounts(request, prompt_bytes, "PTY: rotator unavailable — falling back to PTY direct (no rotation)",
                                           attempt);
}

}  // namespace vellomar::gateway::model
