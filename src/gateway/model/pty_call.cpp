// The terminal route of a reply: a one-shot `claude -p` in a pseudo-terminal for API-key
// accounts and no account, the pooled interactive session for OAuth accounts.
#include "cli_runtime/oneshot.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "core/async.hpp"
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

// The one-shot run's command with its owner-only prompt file (kept until the child has exited),
// or why there is none. Blocking: the file guard's install and the prompt file.
struct PreparedPty {
    cli_runtime::OneshotInvocation invocation;
    std::optional<PromptFile> prompt_file;
};

std::expected<PreparedPty, ModelError> prepare_pty(const detail::RunRequest& run) {
    const auto& options = run.options;
    auto program = detail::locate_claude(options);
    if (!program) return std::unexpected(ModelError(std::string("claude CLI not found in PATH"), CallOutcome::BinaryMissing));
    if (run.agent_dir) {
        if (auto error = detail::install_hook(*run.agent_dir, options)) {
            log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET,
                      "spawn_claude_cli_pty_with_env: agent-file-guard install failed — refusing to spawn",
                      {{"agent_dir", run.agent_dir->string()}, {"error", *error}});
            return std::unexpected(ModelError(fmt::format("claude CLI PTY spawn error: agent-file-guard hook: {}", *error), CallOutcome::Transport));
        }
    }
    auto prompt_file = detail::system_prompt_file(run, "claude CLI PTY spawn error");
    if (!prompt_file) return std::unexpected(ModelError(std::move(prompt_file.error()), CallOutcome::Transport));
    const auto caps = run.caps.value_or(core::CapabilitiesConfig{});
    PreparedPty prepared{cli_runtime::OneshotInvocation(*program), std::move(*prompt_file)};
    auto& invocation = prepared.invocation;
    // The prompt (the whole conversation) goes on standard input, never the command line, where
    // every local user can read it; the terminal stays the program's output.
    invocation.args = agent::claude_args(run.route, detail::args_request(run, caps, prepared.prompt_file));
    invocation.input = run.prompt;
    if (run.agent_dir) invocation.cwd = *run.agent_dir;
    invocation.timeout = options.hard_timeout;
    invocation.stop = options.stop;
    EnvMap& env = invocation.env;
    // An account's emptied variable is not passed on.
    env = reply_child_env(run.account_env, caps, run.home);
    std::erase_if(env, [](const auto& kv) { return kv.second.empty(); });
    detail::add_turn_env(run.ctx, env);
    env["CLAUDECODE"] = "";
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
        return std::unexpected(
            ModelError(fmt::format("Empty response from claude CLI PTY ({})", parsed->diagnostics.render(0, "")), outcome));
    }
    return ClaudeReply{std::string(text), parsed->usage, parsed->cost_usd};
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
    prepared->prompt_file.reset();
    if (request.options.stop.stop_requested())
        co_return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (!out) co_return std::unexpected(ModelError(fmt::format("claude CLI PTY spawn error: {}", out.error().message()), CallOutcome::Transport));
    co_return co_await core::on_blocking_pool([&] { return read_pty_output(request, out->output); });
}

boost::asio::awaitable<ModelResult> invoke_pty_branch(ModelRequest run, std::optional<std::string> new_message) {
    if (env_vars_indicate_oauth(run.account_env)) {
        const auto account_id = account_id_from_env_vars(run.account_env);
        const std::string agent_id = agent_id_of(run.agent_dir, run.ctx);
        // The id may hold the first bytes of a token: logs carry its tag only.
        log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "channel_reply: routing OAuth invoke through interactive PTY pool",
                  {{"agent_id", agent_id}, {"account_tag", account_id ? account_log_tag(*account_id) : "default"}, {"model", run.model}});
        cli_runtime::PooledInvoke request(agent_id, new_message ? *new_message : run.prompt, run.options.hard_timeout);
        if (new_message) request.with_history = std::move(run.prompt);
        request.cli_kind = cli_runtime::CliKind::Claude;
        request.bare_mode = false;
        request.account_id = account_id;
        request.model = run.model;
        // One pooled conversation per chat, started with the agent's tool limits and the chat's
        // own variables.
        request.chat_session = run.ctx.session_id;
        request.reply_channel = run.ctx.reply_channel;
        request.disallowed_tools = run.caps.value_or(core::CapabilitiesConfig{}).denied_program_tools();
        // The session is the agent: its prompt as the print route gives it, and its chat's stop.
        request.system_prompt = std::move(run.system_prompt);
        request.stop = run.options.stop;
        // A new session runs under the account the walk chose, as a print child would.
        request.account_env = run.account_env;
        auto runtime = run.options.runner ? std::atomic_load(&run.options.runner->pty) : nullptr;
        if (!runtime) co_return std::unexpected(ModelError{"PTY pool unavailable: no PTY runtime in this process", CallOutcome::Transport});
        auto answer = co_await runtime->acquire_and_invoke_for_account_with_model(std::move(request));
        if (!answer) co_return std::unexpected(pooled_model_error(answer.error()));
        co_return ClaudeReply{std::move(*answer), std::nullopt, std::nullopt};
    }
    log::emit(log::Level::Info, CHANNEL_REPLY_TARGET, "channel_reply: routing API-key invoke through `-p` PTY one-shot");
    run.resume_session.reset();
    co_return co_await spawn_claude_cli_pty_with_env(std::move(run));
}

boost::asio::awaitable<TextResult> call_claude_cli_pty_rotated(ModelRequest request) {
    request.resume_session.reset();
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
